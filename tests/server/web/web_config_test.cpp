/*
 * Feeds YAML text to ParseWebConfig and checks the settings it yields or the message it refuses
 * with. The second argument is the directory that relative file names are resolved against, and
 * parsing does not need the named files to exist. LoadWebConfig is the variant that reads from a
 * path, tested here only for a file that cannot be opened.
 */
#include "server/web/web_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <string>

namespace {

using server::web::ClientAuth;
using server::web::ParseWebConfig;
using ::testing::HasSubstr;

constexpr const char* kHash = "$2b$04$sNZfQ5V0evaXyRv9gSOYZeumxTfbEDgMrk2I6Jy3gfaVZpkWEFeKa";  // "secret"

TEST(WebConfig, AFileInTheSharedFormatIsReadWhole) {
  // The raw string starts with an empty line and ends just after an opening quote. The hash and
  // the closing quote are appended to complete the last entry.
  const std::string text = std::string(R"(
tls_server_config:
  cert_file: server.crt
  key_file: /etc/pellor/server.key
  client_auth_type: RequireAndVerifyClientCert
  client_ca_file: ca.crt
  min_version: TLS12
  max_version: TLS13
  cipher_suites: [TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256, TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256]
  curve_preferences: [X25519, CurveP256]
  prefer_server_cipher_suites: false
http_server_config:
  http2: true
  headers:
    Strict-Transport-Security: max-age=31536000
    X-Frame-Options: deny
basic_auth_users:
  prometheus: ")") + kHash +
                           "\"\n";
  utils::Result<server::web::WebConfig> config = ParseWebConfig(text, "/etc/pellor");
  ASSERT_TRUE(config) << config.error().Text();
  ASSERT_TRUE(config->tls);
  // server.crt is relative and gets the directory in front, while the key's path is already
  // absolute and stays as written.
  EXPECT_EQ(config->tls->certFile, "/etc/pellor/server.crt");
  EXPECT_EQ(config->tls->keyFile, "/etc/pellor/server.key");
  EXPECT_EQ(config->tls->clientCaFile, "/etc/pellor/ca.crt");
  EXPECT_EQ(config->tls->clientAuth, ClientAuth::RequireAndVerifyClientCert);
  EXPECT_EQ(config->tls->minVersion, TLS1_2_VERSION);
  EXPECT_EQ(config->tls->maxVersion, TLS1_3_VERSION);
  // The file uses the standard suite names, and the parser turns them into the names OpenSSL
  // knows, in the order given. Curves are translated too where the names differ: CurveP256 becomes
  // P-256, and X25519 stays.
  EXPECT_EQ(config->tls->cipherSuites,
            (std::vector<std::string>{"ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305"}));
  EXPECT_EQ(config->tls->curves, (std::vector<std::string>{"X25519", "P-256"}));
  EXPECT_FALSE(config->tls->preferServerCipherSuites);
  // Only the wish is recorded: at load the server logs that it serves HTTP/1.1 alone.
  EXPECT_TRUE(config->http2Asked);
  ASSERT_EQ(config->headers.size(), 2u);
  // Headers are kept as a list in file order, so the first one written is at index 0.
  EXPECT_EQ(config->headers[0].first, "Strict-Transport-Security");
  EXPECT_EQ(config->basicAuthUsers.at("prometheus"), kHash);
}

TEST(WebConfig, EmptyFileMeansNothingAndEveryMistakeIsNamed) {
  utils::Result<server::web::WebConfig> empty = ParseWebConfig("", ".");
  ASSERT_TRUE(empty);
  // An absent section leaves tls unset, which is how TLS off is told from TLS configured.
  EXPECT_FALSE(empty->tls);
  EXPECT_TRUE(empty->basicAuthUsers.empty());

  // The smallest TLS section that has both required files. Cases append one more line to it,
  // indented by two spaces so that it still belongs to the section, and that line is then the only
  // mistake.
  const std::string tls = "tls_server_config:\n  cert_file: c\n  key_file: k\n";
  // In the X-A case the doubled backslashes reach YAML as escapes, which its double quotes turn
  // into a real line break. Written out as it is, such a value would add a second header, X-B. The
  // suite TLS_AES_128_GCM_SHA256 does exist, as a TLS 1.3 suite, but cipher_suites does not accept
  // it.
  struct Case {
    std::string text, error;
  } cases[] = {
      {"tls_server_config:\n  cert_fil: c\n", "tls_server_config: unknown key \"cert_fil\""},
      {"basic_auth_user:\n  a: b\n", "unknown key \"basic_auth_user\""},
      {"http_server_config:\n  header: {}\n", "http_server_config: unknown key \"header\""},
      {"tls_server_config:\n  cert_file: c\n", "cert_file and key_file are both required"},
      {tls + "  client_auth_type: RequireAndVerifyClientCert\n", "needs client_ca_file"},
      {tls + "  client_ca_file: ca\n", "client_ca_file is set, but client_auth_type does not verify"},
      {tls + "  client_auth_type: Always\n", "unknown type \"Always\""},
      {tls + "  min_version: TLS14\n", "unknown TLS version \"TLS14\""},
      {tls + "  min_version: TLS13\n  max_version: TLS12\n", "min_version is above max_version"},
      {tls + "  cipher_suites: [TLS_AES_128_GCM_SHA256]\n", "unknown or unsupported suite \"TLS_AES_128_GCM_SHA256\""},
      {tls + "  prefer_server_cipher_suites: maybe\n", "not true or false"},
      {"basic_auth_users:\n  a: plaintext\n", "basic_auth_users.a: not a bcrypt hash"},
      {"http_server_config:\n  headers:\n    Content-Type: text/html\n", "Content-Type is set by the server itself"},
      {"http_server_config:\n  headers:\n    X-A: \"one\\r\\nX-B: two\"\n", "a value must be one line"},
      {"tls_server_config: [\n", "not YAML"},
      {"- a\n", "not a mapping of settings"},
  };
  for (const Case& c : cases) {
    utils::Result<server::web::WebConfig> config = ParseWebConfig(c.text, ".");
    ASSERT_FALSE(config) << c.text;
    // Only a fragment is compared, so the message may say more around it, such as the section's
    // name.
    EXPECT_THAT(config.error().Text(), HasSubstr(c.error)) << c.text;
  }
}

TEST(WebConfig, AFileThatCannotBeReadNamesItself) {
  // The directory is absent as well, so opening fails, and the message names that step right after
  // the path.
  utils::Result<server::web::WebConfig> config = server::web::LoadWebConfig("/nonexistent/web.yml");
  ASSERT_FALSE(config);
  EXPECT_THAT(config.error().Text(), HasSubstr("web config file /nonexistent/web.yml: open"));
}

}  // namespace
