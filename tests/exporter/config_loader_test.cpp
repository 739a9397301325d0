/*
 * Checks the two readers of pellor.yaml: LoadCommonConfig, which overlays a Config and reports
 * problems only through the log, and Unpack, which fills the scrape settings and also returns an
 * error. The fixture points the process-wide logger at an in-memory output and owns the one path
 * at which the tables place their files. Each table row places its file, clears the log, loads
 * into known starting values, then compares the values and the exact sequence of messages.
 * Separate tests cover paths that exist but cannot be read.
 */
#include "exporter/config_loader.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include "logger/logger.h"
#include "support/process.h"

using namespace std::chrono_literals;

namespace {

class CapturedLog : public logger::Output {
 public:
  utils::Error Write(std::string_view line) override {
    // The view is copied into a string, so the line outlives the caller's buffer.
    lines.emplace_back(line);
    return {};
  }
  std::vector<std::string> lines;
};

// Every captured line holds the matching message, in order, and no line more.
void ExpectMessages(const CapturedLog& log, const std::vector<std::string>& messages) {
  ASSERT_EQ(log.lines.size(), messages.size()) << testing::PrintToString(log.lines);
  for (size_t i = 0; i < messages.size(); ++i)
    EXPECT_NE(log.lines[i].find(messages[i]), std::string::npos) << log.lines[i] << "\nlacks: " << messages[i];
}

// One string covers all compared fields, and a failure shows both sides in full. A new Config
// field goes unchecked until it is added here. The age is printed in nanoseconds so that a value
// like 3600ns stays visible.
std::string Describe(const exporter::Config& c) {
  return fmt::format("level={} log_path={} max_size={} max_age={}ns address={} port={} metricsPath={}", c.Logging.Level,
                     c.Logging.LogPath, c.Logging.MaxSize, c.Logging.MaxAge.count(), c.Address, c.Port, c.MetricsPath);
}

std::string WithPath(std::string text, const std::string& path) {
  // Each round searches from the start again, so the path must not contain the marker itself or
  // the loop would never end. 6 is the length of the marker.
  for (size_t at; (at = text.find("{path}")) != std::string::npos;) text.replace(at, 6, path);
  return text;
}

class ConfigFile : public testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<CapturedLog>();
    // The logger is global, so each test installs a fresh output; at level debug the tests see
    // messages of every severity.
    logger::Init(log_, "debug");
  }

  // Leaves the file at path_ holding `text`, or no file for nullopt.
  void Place(const std::optional<std::string>& text) {
    if (text)
      dir_.Write("pellor.yaml", *text);
    else
      ::unlink(path_.c_str());
  }

  testsupport::TempDir dir_;
  // Initialised from dir_, which therefore has to be declared before it.
  std::string path_ = dir_.File("pellor.yaml");
  std::shared_ptr<CapturedLog> log_;
};

// The marker stands in for the temporary path, which is known only once the fixture exists;
// WithPath fills it in for each row.
const std::vector<std::string> kLoaded = {"Loaded config file from: {path}", "CommonConfig file loaded"};

}  // namespace

TEST_F(ConfigFile, CommonConfigurationOverlaysTheDefaults) {
  struct Case {
    std::optional<std::string> file;
    // Edits a copy of the defaults into the expected result, so a row states only what the file
    // changes.
    std::function<void(exporter::Config&)> change;
    std::vector<std::string> messages;
  } cases[] = {
      {std::nullopt,
       [](exporter::Config&) {},
       {"Failed to read config file: open {path}: No such file or directory", "Use default config"}},
      {"", [](exporter::Config&) {}, kLoaded},
      {"port: 9100\n", [](exporter::Config& c) { c.Port = 9100; }, kLoaded},
      {"log:\n  level: info\n", [](exporter::Config& c) { c.Logging.Level = "info"; }, kLoaded},
      {"log:\n",
       [](exporter::Config& c) {
         // A log key without a value empties the whole section, unlike the row above, where a
         // section naming only level keeps the other defaults.
         c.Logging = {"", "", "", 0ns};
       },
       kLoaded},
      {"log:\n  max_age: 3600\n", [](exporter::Config& c) { c.Logging.MaxAge = 3600ns; }, kLoaded},
      {"log: {level: 5, max_size: 10MiB}\naddress: ~\n",
       [](exporter::Config& c) {
         // A plain number is accepted for a text field as "5", and a null address becomes empty
         // instead of keeping its default.
         c.Logging.Level = "5";
         c.Logging.MaxSize = "10MiB";
         c.Address = "";
       },
       kLoaded},
      {"address: 0.0.0.0\nport: 9\nmetricsPath: /probe\nlog:\n  level: warn\n  log_path: /tmp/x.log\n  max_size: 1MB\n"
       "  max_age: 1h\nscrape_uri: u\ninsecure: yes\ninterval: 1s\nservers:\n  - name: a\nPort: 1\n",
       [](exporter::Config& c) {
         // Keys that Config does not know, such as interval and servers, are passed over. Names
         // are case-sensitive: "Port: 1" leaves the 9 in place.
         c = {{"warn", "/tmp/x.log", "1MB", 1h}, "0.0.0.0", 9, "/probe"};
       },
       kLoaded},
      {"port: \"8080\"\naddress: 0.0.0.0\nmetricsPath: /m\n",
       [](exporter::Config& c) {
         // A value of the wrong type spoils only its own field: address and metricsPath still
         // apply although the log says that defaults are used. In the next row broken syntax
         // changes nothing, not even the address before it.
         c.Address = "0.0.0.0";
         c.MetricsPath = "/m";
       },
       {"Failed to parse config file: yaml: line 1: cannot unmarshal !!str `8080` into int64", "Use default config"}},
      {"address: 0.0.0.0\nport: [\n",
       [](exporter::Config&) {},
       {"Failed to parse config file: yaml: line 3: ", "Use default config"}},
      {"address: caf\xE9\n",
       [](exporter::Config&) {},
       {"Failed to parse config file: yaml: line 1: invalid UTF-8", "Use default config"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.value_or("(no file)"));
    Place(c.file);
    log_->lines.clear();
    exporter::Config got = exporter::DefaultConfig(), want = exporter::DefaultConfig();
    c.change(want);
    exporter::LoadCommonConfig(path_, got);
    EXPECT_EQ(Describe(got), Describe(want));
    std::vector<std::string> messages;
    for (const std::string& m : c.messages) messages.push_back(WithPath(m, path_));
    ExpectMessages(*log_, messages);
  }
}

TEST_F(ConfigFile, ADirectoryCannotBeReadAsCommonConfiguration) {
  exporter::Config got = exporter::DefaultConfig();
  exporter::LoadCommonConfig(dir_.path(), got);
  EXPECT_EQ(Describe(got), Describe(exporter::DefaultConfig()));
  // A directory can be opened but not read, so the message begins with "read", where the missing
  // file above gave "open".
  ExpectMessages(*log_, {"Failed to read config file: read " + dir_.path() + ": Is a directory", "Use default config"});
}

TEST(ExporterDefaults, MatchTheDocumentedValues) {
  EXPECT_EQ(Describe(exporter::DefaultConfig()),
            "level=debug log_path=/var/log/exporter.log max_size=10MB max_age=604800000000000ns address=127.0.0.1 "
            "port=8080 metricsPath=/metrics");
}

TEST_F(ConfigFile, UnpackReadsTheScrapeSettings) {
  struct Case {
    std::optional<std::string> file;
    std::string scrapeUri;
    bool insecure;
    std::string error;
    std::vector<std::string> messages;
  } cases[] = {
      {std::nullopt, "kept", true, "", {"{path} file not found", "Use default config"}},
      {"", "kept", true, "EOF", {}},
      {"# nothing but a comment\n", "kept", true, "EOF", {}},
      {"scrape_uri: http://a.test\ninsecure: no\nport: 1\n", "http://a.test", false, "", {}},
      {"insecure: yes\n", "kept", true, "", {}},
      {"scrape_uri: ~\n", "", true, "", {}},
      {"insecure: 'false'\nscrape_uri: u\n", "u", true, "yaml: line 1: cannot unmarshal !!str `false` into bool", {}},
      {"scrape_uri: u\ninsecure: [\n", "kept", true, "yaml: line 3: ", {}},
      {"---\nscrape_uri: first\n---\nscrape_uri: second\n", "first", true, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.value_or("(no file)"));
    Place(c.file);
    log_->lines.clear();
    // The start values differ from anything in the files, so "kept" in a row shows that the URI
    // was left alone. That holds for a missing file, an empty one and broken syntax, but not for a
    // wrong type in another key.
    config::Settings got{"kept", true};
    utils::Error err = exporter::Unpack(path_, got);
    EXPECT_EQ(err.Text().substr(0, c.error.size()), c.error);
    // The prefix comparison above passes for any text when no error is expected, so this line is
    // what catches an unexpected one.
    EXPECT_EQ(bool(err), !c.error.empty());
    EXPECT_EQ(got.ScrapeUri, c.scrapeUri);
    EXPECT_EQ(got.Insecure, c.insecure);
    std::vector<std::string> messages;
    for (const std::string& m : c.messages) messages.push_back(WithPath(m, path_));
    ExpectMessages(*log_, messages);
  }
}

TEST_F(ConfigFile, UnpackReportsFilesItCannotRead) {
  config::Settings got;
  utils::Error err = exporter::Unpack(dir_.path(), got);
  EXPECT_EQ(err.Text(), "read " + dir_.path() + ": Is a directory");
  ExpectMessages(*log_, {});

  // A socket can be examined but never opened, whoever asks.
  std::string socketPath = dir_.File("socket.yaml");
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less leaves at least one of the zeroed bytes after the path as its terminator.
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  socketPath.copy(address.sun_path, socketPath.size());
  // Binding is what creates the socket file at that path.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  err = exporter::Unpack(socketPath, got);
  ::close(fd);
  EXPECT_EQ(err.Text(), "open " + socketPath + ": No such device or address");
  // Unlike the directory's read error, a failure to open is logged as well as returned.
  ExpectMessages(*log_, {"Failed to open config file: open " + socketPath + ": No such device or address"});
}
