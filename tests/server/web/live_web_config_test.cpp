/*
 * Loads a web config from a temporary directory, changes the files underneath it and checks what
 * Refresh then hands out. Load either yields live settings or an error that names the file.
 * Refresh looks at the files again and returns the settings now in force, and Current returns
 * those without being asked to look. A captured log shows what was reported and how often, so its
 * lines add up over a whole test.
 */
#include "server/web/live_web_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "logger/capture.h"
#include "support/process.h"
#include "support/test_ca.h"

namespace {

using server::web::LiveWebConfig;
using ::testing::HasSubstr;

constexpr const char* kHash = "$2b$04$sNZfQ5V0evaXyRv9gSOYZeumxTfbEDgMrk2I6Jy3gfaVZpkWEFeKa";  // "secret"

class LiveWebConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The capture must be in place before a test calls Load, or the start line would be missed.
    // TearDown puts the default log back for the tests that follow.
    log_ = std::make_shared<loggertest::CaptureOutput>();
    logger::Init(log_, "info");
    IssueCertificate();
  }
  void TearDown() override { logger::InitDefaultLog(); }

  // A new certificate and key, written the way renewal tools do: new files
  // renamed over the old ones.
  void IssueCertificate() {
    const testsupport::TlsIdentity identity = ca_.Issue({"127.0.0.1"});
    Replace("server.crt", identity.certPem);
    Replace("server.key", identity.keyPem);
  }
  // Writing under another name first means the final name holds either the old text or the whole
  // new one, never a half-written file. Both names are in the same directory, so the rename stays
  // within one file system.
  void Replace(const std::string& name, const std::string& text) {
    dir_.Write(name + ".new", text);
    std::filesystem::rename(dir_.File(name + ".new"), dir_.File(name));
  }
  void WriteConfig(const std::string& yaml) { Replace("web.yml", yaml); }
  std::string Path() const { return dir_.File("web.yml"); }

  // The file names are relative and are found beside web.yml, where IssueCertificate puts them.
  static std::string Tls() { return "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"; }
  static std::string Users(const std::string& name) { return "basic_auth_users:\n  " + name + ": \"" + kHash + "\"\n"; }

  // Counts lines, not occurrences: a line holding the text twice still adds one.
  size_t Logged(const std::string& text) const {
    size_t n = 0;
    for (const std::string& line : log_->Lines()) n += line.find(text) != std::string::npos;
    return n;
  }

  std::shared_ptr<loggertest::CaptureOutput> log_;
  testsupport::TestCa ca_;
  testsupport::TempDir dir_;
};

TEST_F(LiveWebConfigTest, AFaultyFileRefusesTheStartNamingTheFileAndTheKey) {
  // The expected error follows the file's path in the message. The missing certificate's text ends
  // at the colon because the reason after it is left open.
  struct Case {
    std::string yaml;
    std::string error;
  } cases[] = {
      {"tls_server_config:\n  cert_fil: server.crt\n", "tls_server_config: unknown key \"cert_fil\""},
      {"basic_auth_users:\n  prometheus: secret\n", "basic_auth_users.prometheus: not a bcrypt hash"},
      {"tls_server_config:\n  cert_file: missing.crt\n  key_file: server.key\n",
       "tls_server_config.cert_file " + dir_.File("missing.crt") + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    WriteConfig(c.yaml);
    auto live = LiveWebConfig::Load(Path());
    ASSERT_FALSE(live);
    EXPECT_THAT(live.error().Text(), HasSubstr("web config file " + Path() + ": " + c.error));
  }
  auto missing = LiveWebConfig::Load(dir_.File("absent.yml"));
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Text(), HasSubstr("web config file " + dir_.File("absent.yml")));
}

TEST_F(LiveWebConfigTest, TheStartLineSaysWhatIsOnAndNoSecret) {
  WriteConfig(Tls() + Users("prometheus") + "http_server_config:\n  http2: true\n");
  auto live = LiveWebConfig::Load(Path());
  ASSERT_TRUE(live) << live.error().Text();
  EXPECT_EQ(Logged("Web config file " + Path() + ": TLS on, basic auth on (1 user(s))"), 1u);
  EXPECT_EQ(Logged("http2 is true, but only HTTP/1.1 is served"), 1u);
  // The hash begins with $2b$, so finding that prefix in a line would mean the hash was logged.
  for (const std::string& line : log_->Lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr("$2b$")));
}

// The context stays the same object while no file changes; a renewed
// certificate makes a new one, which the next connection gets.
TEST_F(LiveWebConfigTest, TheContextIsRebuiltOnlyWhenAFileChanged) {
  WriteConfig(Tls());
  auto live = LiveWebConfig::Load(Path());
  ASSERT_TRUE(live) << live.error().Text();
  const auto first = (*live)->Refresh();
  // Without this check the comparison below would also pass for two null contexts.
  ASSERT_TRUE(first->tls);
  EXPECT_EQ((*live)->Refresh()->tls, first->tls);
  EXPECT_EQ((*live)->Refresh(), first);

  IssueCertificate();
  const auto renewed = (*live)->Refresh();
  EXPECT_NE(renewed->tls, first->tls);
  EXPECT_EQ((*live)->Current(), renewed);
  EXPECT_EQ((*live)->Refresh(), renewed);
  // Two refreshes followed the renewal, but only the first found a change, so there is one line.
  EXPECT_EQ(Logged("Web config file " + Path() + " reloaded: TLS on, basic auth off"), 1u);
}

// Each fault keeps what was in force and is logged once, however many
// connections come meanwhile; the repaired file is taken.
TEST_F(LiveWebConfigTest, ABrokenChangeKeepsTheLastGoodSettings) {
  WriteConfig(Tls() + Users("prometheus"));
  auto live = LiveWebConfig::Load(Path());
  ASSERT_TRUE(live) << live.error().Text();
  const auto good = (*live)->Current();
  // The third case is a valid file by itself. It is refused only because the settings in force
  // have TLS on.
  struct Case {
    std::string yaml;  // empty: the config stays, the key file is broken
    std::string why;
  } cases[] = {
      {"tls_server_config: [\n", "not YAML"},
      {Tls() + "basic_auth_users:\n  prometheus: plain\n", "not a bcrypt hash"},
      {"basic_auth_users:\n  prometheus: \"" + std::string(kHash) + "\"\n", "turning TLS off takes a restart"},
      {"", "tls_server_config.key_file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    if (c.yaml.empty()) {
      // The case before left a config that is refused for its own reason. A good one goes back
      // first, so that the key file is the only fault left.
      WriteConfig(Tls() + Users("prometheus"));
      Replace("server.key", "not a key\n");
    } else {
      WriteConfig(c.yaml);
    }
    for (int connection = 0; connection < 3; ++connection) EXPECT_EQ((*live)->Refresh(), good);
    // The log is not cleared between cases, so the expected count is the case's index plus one:
    // after the third case, index 2, there must be 3 such lines, although Refresh has run 9 times
    // by then.
    EXPECT_EQ(Logged("the last good settings stay in force: "), static_cast<size_t>(&c - cases) + 1);
    EXPECT_EQ(Logged(c.why), 1u);
  }
  // The last case broke the key file, so a matching pair is needed again before the config can be
  // taken. The new user name tells the repaired settings from the old ones.
  IssueCertificate();
  WriteConfig(Tls() + Users("grafana"));
  const auto repaired = (*live)->Refresh();
  EXPECT_NE(repaired, good);
  EXPECT_EQ(repaired->config.basicAuthUsers.count("grafana"), 1u);
}

}  // namespace
