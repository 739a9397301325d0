/*
 * Writes YAML text to a temporary file, loads it with metrics::loadConfig and checks the resulting
 * Config or the error text. The fixture gives each test its own directory, and a test may rewrite
 * the file several times. The cases cover how written values are converted by the type of their
 * field, what unwritten keys are left at, and how an error tells a file that cannot be read from
 * one that cannot be parsed or converted.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <tuple>

#include "metrics/config_loader.h"

using namespace std::chrono_literals;

namespace {

// Keeps one configuration file in a directory made for the test and removed with its contents
// afterwards.
class ProbeConfigFile : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / "pellor-probe-XXXXXX";
    // mkdtemp replaces the six X characters in place, so it needs the writable buffer of dir_, and
    // path_ can be built only after it.
    ASSERT_NE(mkdtemp(dir_.data()), nullptr);
    path_ = dir_ + "/pellor.yaml";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The temporary stream is closed at the end of the statement, so the text is on disk before a
  // loadConfig that follows. Opening truncates, so a second Write replaces the first text.
  void Write(const std::string& text) { std::ofstream(path_) << text; }

  std::string dir_, path_;
};

}  // namespace

// The text mixes in keys that have no field, such as address and unknown, and loading must succeed
// in spite of them.
TEST_F(ProbeConfigFile, ReadsEveryKey) {
  Write(R"(
address: 0.0.0.0   # common configuration, not ours
interval: 30s
timeout: 3600
disable_deletion: yes
extended_metrics: on
spread_probes: yes
probe_history: 50
unknown: {nested: true}
servers:
  - name: mx1
    smtp_host: mail.example.test
    smtp_port: 587
    username: yes
    password: "secret"
    from: probe@example.test
    to: box@example.test
    maildir_path: /var/mail/box
    max_retries: 3
    retry_delay: 5s
    tls: implicit
    authserv_id: mx.example.test
    junk_folders: [.Junk, .Spam]
    Name: ignored
  - name: mx2
    retry_delay: 10
  - name: remote
    imap:
      host: imap.example.test
      username: probe
      password: app-secret
    junk_folders:
      - Junk
      - "[Gmail]/Spam"
  - name: remote-starttls
    imap: {host: h, port: 143, tls: starttls, username: u, password: p, folder: Probes}
)");
  utils::Result<metrics::Config> loaded = metrics::loadConfig(path_);
  ASSERT_TRUE(loaded) << loaded.error().Text();
  const metrics::Config& c = *loaded;
  EXPECT_EQ(c.Interval, 30s);
  // A number without a unit counts nanoseconds: 3600 is 3600ns, not an hour.
  EXPECT_EQ(c.Timeout, 3600ns);
  EXPECT_TRUE(c.DisableDeletion);
  EXPECT_TRUE(c.ExtendedMetrics);
  EXPECT_TRUE(c.SpreadProbes);
  EXPECT_EQ(c.ProbeHistory, 50);
  ASSERT_EQ(c.Servers.size(), 4u);
  const metrics::ServerConfig& s = c.Servers[0];
  // Keys are case-sensitive: the later "Name: ignored" does not overwrite the value of "name".
  EXPECT_EQ(s.Name, "mx1");
  EXPECT_EQ(s.SMTPHost, "mail.example.test");
  EXPECT_EQ(s.SMTPPort, 587);
  // The type of the field decides: the same bare yes is true for disable_deletion but stays the
  // text "yes" in a string field.
  EXPECT_EQ(s.Username, "yes");
  EXPECT_EQ(s.Password, "secret");
  EXPECT_EQ(s.From, "probe@example.test");
  EXPECT_EQ(s.To, "box@example.test");
  EXPECT_EQ(s.MaildirPath, "/var/mail/box");
  EXPECT_EQ(s.MaxRetries, 3);
  EXPECT_EQ(s.Retrydelay, "5s");
  EXPECT_EQ(s.Tls, "implicit");
  EXPECT_EQ(s.AuthservId, "mx.example.test");
  EXPECT_EQ(c.Servers[1].Name, "mx2");
  // The loader leaves an unwritten port at 0 here, unlike the port of an imap block, which starts
  // at 993.
  EXPECT_EQ(c.Servers[1].SMTPPort, 0);
  // Unlike timeout, this field is a string, so the bare 10 is kept as written and gets no unit.
  EXPECT_EQ(c.Servers[1].Retrydelay, "10");
  EXPECT_EQ(c.Servers[1].Tls, "");
  EXPECT_EQ(c.Servers[1].AuthservId, "");
  EXPECT_EQ(s.JunkFolders, (std::vector<std::string>{".Junk", ".Spam"}));
  EXPECT_TRUE(c.Servers[1].JunkFolders.empty());
  // Only an entry that writes the block has one; its unwritten keys keep the defaults.
  EXPECT_FALSE(s.Imap);
  EXPECT_FALSE(c.Servers[1].Imap);
  const metrics::ServerConfig& remote = c.Servers[2];
  ASSERT_TRUE(remote.Imap);
  EXPECT_EQ(remote.Imap->Host, "imap.example.test");
  EXPECT_EQ(remote.Imap->Port, 993);
  EXPECT_EQ(remote.Imap->Tls, "");
  EXPECT_EQ(remote.Imap->Username, "probe");
  EXPECT_EQ(remote.Imap->Password, "app-secret");
  EXPECT_EQ(remote.Imap->Folder, "INBOX");
  // The block form of the list gives the same kind of value as the bracketed one. The quotes in
  // the file are needed, since a leading "[" would otherwise open a YAML list.
  EXPECT_EQ(remote.JunkFolders, (std::vector<std::string>{"Junk", "[Gmail]/Spam"}));
  ASSERT_TRUE(c.Servers[3].Imap);
  const metrics::ImapConfig& set = *c.Servers[3].Imap;
  // Every key of the block is written here, so none of the defaults, such as 993 or INBOX, may
  // show through.
  EXPECT_EQ(std::tie(set.Host, set.Port, set.Tls, set.Username, set.Password, set.Folder),
            std::make_tuple("h", 143, "starttls", "u", "p", "Probes"));
}

TEST_F(ProbeConfigFile, AnEmptyFileIsAnEmptyConfiguration) {
  Write("");
  utils::Result<metrics::Config> c = metrics::loadConfig(path_);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->Interval, 0ns);
  EXPECT_FALSE(c->ExtendedMetrics);
  EXPECT_FALSE(c->SpreadProbes);
  EXPECT_EQ(c->ProbeHistory, std::nullopt);
  // ProbeHistory itself stays unset; the default of 20 is filled in by ProbeHistoryLength.
  EXPECT_EQ(metrics::ProbeHistoryLength(*c), 20u);
  EXPECT_TRUE(c->Servers.empty());
}

// Unset keeps the default; written, even as null (0), it is set.
TEST_F(ProbeConfigFile, ProbeHistoryIsSetOnlyWhenWritten) {
  // The loader passes on -3 unchanged, so a range check has to happen after loading.
  struct Case {
    const char* yaml;
    std::optional<int64_t> value;
  } cases[] = {{"interval: 1s\n", std::nullopt},
               {"probe_history: 0\n", 0},
               {"probe_history:\n", 0},
               {"probe_history: 7\n", 7},
               {"probe_history: -3\n", -3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    Write(c.yaml);
    utils::Result<metrics::Config> loaded = metrics::loadConfig(path_);
    ASSERT_TRUE(loaded) << loaded.error().Text();
    EXPECT_EQ(loaded->ProbeHistory, c.value);
  }
  // The line number counts from 1, and the message quotes the offending text and names the wanted
  // type.
  Write("probe_history: many\n");
  EXPECT_EQ(metrics::loadConfig(path_).error().Text(),
            "error parsing config: yaml: line 1: cannot unmarshal !!str `many` into int64");
}

TEST_F(ProbeConfigFile, FailuresSayWhichStepFailed) {
  struct Case {
    std::optional<std::string> file;  // nullopt: no file
    // {path} stands for the path of the temporary file, which is not known until the test runs.
    std::string error;
  } cases[] = {
      {std::nullopt, "error reading config: open {path}: No such file or directory"},
      {"interval: 1m\nservers:\n  - name: a\n    smtp_port: '25'\n",
       "error parsing config: yaml: line 4: cannot unmarshal !!str `25` into int64"},
      {"servers: {name: a}\n",
       "error parsing config: yaml: line 1: cannot unmarshal !!map into []metrics.ServerConfig"},
      {"extended_metrics: maybe\n", "error parsing config: yaml: line 1: cannot unmarshal !!str `maybe` into bool"},
      {"servers:\n  - name: a\n    tls: [starttls]\n",
       "error parsing config: yaml: line 3: cannot unmarshal !!seq into string"},
      {"servers:\n  - name: a\n    junk_folders: .Junk\n",
       "error parsing config: yaml: line 3: cannot unmarshal !!str `.Junk` into []string"},
      {"servers:\n  - name: a\n    junk_folders: [{name: .Junk}]\n",
       "error parsing config: yaml: line 3: cannot unmarshal !!map into string"},
      {"servers:\n  - name: a\n    imap: imap.example.test\n",
       "error parsing config: yaml: line 3: cannot unmarshal !!str `imap.example.test` into metrics.ImapConfig"},
      {"servers:\n  - name: a\n    imap: {host: h, port: '993'}\n",
       "error parsing config: yaml: line 3: cannot unmarshal !!str `993` into int64"},
      {"interval: 1m\nservers: [\n", "error parsing config: yaml: line 3: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.value_or("(no file)"));
    // Removes what the previous case wrote, so that a case without a file really finds none.
    // Removing a path that does not exist is no error.
    std::filesystem::remove(path_);
    if (c.file) Write(*c.file);
    std::string want = c.error;
    // 6 is the length of "{path}".
    if (auto at = want.find("{path}"); at != std::string::npos) want.replace(at, 6, path_);
    utils::Result<metrics::Config> got = metrics::loadConfig(path_);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text().substr(0, want.size()), want) << got.error().Text();
  }
}
