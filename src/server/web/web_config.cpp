/*
 * Parses the YAML web configuration and refuses keys it does not know, so a misspelt setting is an
 * error and not silently ignored. LoadWebConfig reads the file and works out its directory;
 * ParseWebConfig walks the top-level mapping and hands each section to its own function, which
 * reads values through small typed helpers. TLS names are translated here into OpenSSL's constants
 * and names, so the context code needs no tables. The first error ends the parse and travels up as
 * a value, and LoadWebConfig puts the file name in front.
 */
#include "server/web/web_config.h"

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <set>

#include "utils/path.h"
#include "utils/yaml/file.h"

namespace server::web {
namespace {

using utils::Error;

// A relative file name in the file is taken from the file's own directory.
std::string path(std::string_view directory, const std::string& file) {
  // An empty name stays empty, so that tlsConfig still sees it as missing; joined with the
  // directory it would look set.
  if (file.empty() || file.front() == '/') return file;
  return utils::JoinPath(directory, file);
}

// `where` brings its own separator: "tls_server_config: " from a section, nothing at the top
// level.
Error unknownKey(std::string_view where, const std::string& key) {
  return Error(fmt::format("{}unknown key \"{}\"", where, key));
}

// A key with nothing after it gives empty text, which for TLS file names and versions means not
// set. Scalars are taken as written, so an unquoted 10 arrives as "10".
utils::Result<std::string> text(const YAML::Node& node, std::string_view key) {
  if (node.IsNull()) return std::string();
  if (!node.IsScalar()) return Error(fmt::format("{}: not a text", key));
  return node.Scalar();
}

// Unlike text and texts, this refuses a null: "http2:" with no value is an error. The decoder also
// takes spellings such as yes and off.
utils::Result<bool> boolean(const YAML::Node& node, std::string_view key) {
  bool value = false;
  if (!node.IsScalar() || !YAML::convert<bool>::decode(node, value))
    return Error(fmt::format("{}: not true or false", key));
  return value;
}

// A null gives an empty list, the same as leaving the key out, so OpenSSL's defaults stand. One
// entry that is not a scalar fails the whole list.
utils::Result<std::vector<std::string>> texts(const YAML::Node& node, std::string_view key) {
  std::vector<std::string> out;
  if (node.IsNull()) return out;
  if (!node.IsSequence()) return Error(fmt::format("{}: not a list", key));
  for (const YAML::Node& entry : node) {
    if (!entry.IsScalar()) return Error(fmt::format("{}: an entry that is not a text", key));
    out.push_back(entry.Scalar());
  }
  return out;
}

// The match is exact: TLS12 gives TLS1_2_VERSION, while tls12 is an error. An empty name would be
// an error too, so the caller filters it out first.
utils::Result<int> version(const std::string& name, std::string_view key) {
  static const std::array<std::pair<std::string_view, int>, 4> kVersions = {
      {{"TLS10", TLS1_VERSION}, {"TLS11", TLS1_1_VERSION}, {"TLS12", TLS1_2_VERSION}, {"TLS13", TLS1_3_VERSION}}};
  for (const auto& [text, value] : kVersions)
    if (name == text) return value;
  return Error(fmt::format("{}: unknown TLS version \"{}\" (TLS10, TLS11, TLS12 or TLS13)", key, name));
}

utils::Result<ClientAuth> clientAuth(const std::string& name) {
  static const std::array<std::pair<std::string_view, ClientAuth>, 5> kTypes = {{
      {"NoClientCert", ClientAuth::NoClientCert},
      {"RequestClientCert", ClientAuth::RequestClientCert},
      {"RequireAnyClientCert", ClientAuth::RequireAnyClientCert},
      {"VerifyClientCertIfGiven", ClientAuth::VerifyClientCertIfGiven},
      {"RequireAndVerifyClientCert", ClientAuth::RequireAndVerifyClientCert},
  }};
  // Leaving client_auth_type out, or blank, means no client certificate is asked for.
  if (name.empty()) return ClientAuth::NoClientCert;
  for (const auto& [text, value] : kTypes)
    if (name == text) return value;
  return Error(fmt::format("tls_server_config.client_auth_type: unknown type \"{}\"", name));
}

// The TLS 1.2 suites by the names the shared format uses, and OpenSSL's.
utils::Result<std::string> cipherSuite(const std::string& name) {
  // TLS 1.3 names such as TLS_AES_128_GCM_SHA256 are not in the table and end in the error: the
  // result feeds an OpenSSL call that sets suites only up to TLS 1.2. The size is part of the
  // type, so a new row needs the 17 raised.
  static const std::array<std::pair<std::string_view, std::string_view>, 17> kSuites = {{
      {"TLS_RSA_WITH_AES_128_CBC_SHA", "AES128-SHA"},
      {"TLS_RSA_WITH_AES_256_CBC_SHA", "AES256-SHA"},
      {"TLS_RSA_WITH_AES_128_CBC_SHA256", "AES128-SHA256"},
      {"TLS_RSA_WITH_AES_128_GCM_SHA256", "AES128-GCM-SHA256"},
      {"TLS_RSA_WITH_AES_256_GCM_SHA384", "AES256-GCM-SHA384"},
      {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", "ECDHE-ECDSA-AES128-SHA"},
      {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", "ECDHE-ECDSA-AES256-SHA"},
      {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", "ECDHE-RSA-AES128-SHA"},
      {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", "ECDHE-RSA-AES256-SHA"},
      {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256", "ECDHE-ECDSA-AES128-SHA256"},
      {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256", "ECDHE-RSA-AES128-SHA256"},
      {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "ECDHE-RSA-AES128-GCM-SHA256"},
      {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256"},
      {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", "ECDHE-RSA-AES256-GCM-SHA384"},
      {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", "ECDHE-ECDSA-AES256-GCM-SHA384"},
      {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-RSA-CHACHA20-POLY1305"},
      {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305"},
  }};
  for (const auto& [ours, openssl] : kSuites)
    if (name == ours) return std::string(openssl);
  return Error(fmt::format("tls_server_config.cipher_suites: unknown or unsupported suite \"{}\"", name));
}

utils::Result<std::string> curve(const std::string& name) {
  // tlsConfig keeps the order of the file, and OpenSSL reads the list as an order of preference.
  static const std::array<std::pair<std::string_view, std::string_view>, 4> kCurves = {
      {{"CurveP256", "P-256"}, {"CurveP384", "P-384"}, {"CurveP521", "P-521"}, {"X25519", "X25519"}}};
  for (const auto& [ours, openssl] : kCurves)
    if (name == ours) return std::string(openssl);
  return Error(fmt::format("tls_server_config.curve_preferences: unknown curve \"{}\"", name));
}

utils::Result<TlsServerConfig> tlsConfig(const YAML::Node& node, std::string_view directory) {
  TlsServerConfig tls;
  if (!node.IsMap()) return Error("tls_server_config: not a mapping");
  // Kept as the name until the loop is over, because an error below quotes it.
  std::string authType;
  // Keys come in whatever order the file has them, so rules that tie two settings together wait
  // until after the loop.
  for (const auto& entry : node) {
    const std::string key = entry.first.Scalar();
    const std::string where = "tls_server_config." + key;
    if (key == "cert_file" || key == "key_file" || key == "client_ca_file" || key == "client_auth_type" ||
        key == "min_version" || key == "max_version") {
      utils::Result<std::string> value = text(entry.second, where);
      if (!value) return value.error();
      if (key == "cert_file") tls.certFile = path(directory, *value);
      if (key == "key_file") tls.keyFile = path(directory, *value);
      if (key == "client_ca_file") tls.clientCaFile = path(directory, *value);
      if (key == "client_auth_type") authType = *value;
      // A blank version leaves the field as it was instead of reaching the table lookup.
      if ((key == "min_version" || key == "max_version") && !value->empty()) {
        utils::Result<int> v = version(*value, where);
        if (!v) return v.error();
        (key == "min_version" ? tls.minVersion : tls.maxVersion) = *v;
      }
    } else if (key == "cipher_suites" || key == "curve_preferences") {
      utils::Result<std::vector<std::string>> names = texts(entry.second, where);
      if (!names) return names.error();
      for (const std::string& name : *names) {
        // One unknown name refuses the whole configuration; skipping it would quietly leave a
        // shorter list than the file asks for.
        utils::Result<std::string> mapped = key == "cipher_suites" ? cipherSuite(name) : curve(name);
        if (!mapped) return mapped.error();
        (key == "cipher_suites" ? tls.cipherSuites : tls.curves).push_back(*mapped);
      }
    } else if (key == "prefer_server_cipher_suites") {
      utils::Result<bool> value = boolean(entry.second, where);
      if (!value) return value.error();
      tls.preferServerCipherSuites = *value;
    } else {
      return unknownKey("tls_server_config: ", key);
    }
  }
  utils::Result<ClientAuth> auth = clientAuth(authType);
  if (!auth) return auth.error();
  tls.clientAuth = *auth;
  // Catches keys left out and keys left blank alike, since path keeps an empty name empty.
  if (tls.certFile.empty() || tls.keyFile.empty())
    return Error("tls_server_config: cert_file and key_file are both required");
  // MakeServerContext loads the CA file for these two types alone. So they cannot do without it,
  // and with the other three it would have no effect, which the checks below report instead of
  // ignoring.
  const bool verifies =
      tls.clientAuth == ClientAuth::VerifyClientCertIfGiven || tls.clientAuth == ClientAuth::RequireAndVerifyClientCert;
  if (verifies && tls.clientCaFile.empty())
    return Error(fmt::format("tls_server_config: client_auth_type {} needs client_ca_file", authType));
  if (!verifies && !tls.clientCaFile.empty())
    return Error(
        "tls_server_config: client_ca_file is set, but client_auth_type does not verify client "
        "certificates (use VerifyClientCertIfGiven or RequireAndVerifyClientCert)");
  // OpenSSL's constants rise with the version, so they compare as numbers. TLS13 as minimum with
  // TLS12 as maximum is refused; a side left at 0 is not set and skips the test.
  if (tls.minVersion != 0 && tls.maxVersion != 0 && tls.minVersion > tls.maxVersion)
    return Error("tls_server_config: min_version is above max_version");
  return tls;
}

// The characters HTTP allows in a header name: X-Frame-Options passes, while an empty name or one
// with a space or a colon does not.
bool isToken(std::string_view name) {
  if (name.empty()) return false;
  // The parameter is unsigned because isalnum is undefined for negative values, which bytes above
  // 127 can be as plain char.
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

// Headers the server sets itself, by what it answers: another value from the
// file would contradict the body or the connection's state.
bool ownHeader(std::string name) {
  // Header names ignore case, so the copy is lowered to match the set: Content-Type is caught as
  // content-type.
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::set<std::string> kOwn = {"content-type",      "content-length", "content-encoding",
                                             "transfer-encoding", "connection",     "date",
                                             "www-authenticate",  "vary",           "keep-alive"};
  return kOwn.count(name) > 0;
}

// Success is an empty Error, which tests false in ParseWebConfig. On failure `config` may be
// partly filled, and the caller returns the error instead of it.
Error httpServerConfig(const YAML::Node& node, WebConfig& config) {
  if (!node.IsMap()) return Error("http_server_config: not a mapping");
  for (const auto& entry : node) {
    const std::string key = entry.first.Scalar();
    if (key == "headers") {
      // A bare "headers:" means no extra headers, not a mistake.
      if (entry.second.IsNull()) continue;
      if (!entry.second.IsMap()) return Error("http_server_config.headers: not a mapping");
      for (const auto& header : entry.second) {
        const std::string name = header.first.Scalar();
        utils::Result<std::string> value = text(header.second, "http_server_config.headers." + name);
        if (!value) return value.error();
        if (!isToken(name)) return Error(fmt::format("http_server_config.headers: \"{}\" is not a header name", name));
        if (ownHeader(name))
          return Error(fmt::format("http_server_config.headers: {} is set by the server itself", name));
        // A quoted YAML text can hold line breaks and zero bytes as escapes. A line break would
        // end this header early and turn the rest of the value into another one.
        if (value->find_first_of("\r\n") != std::string::npos || value->find('\0') != std::string::npos)
          return Error(fmt::format("http_server_config.headers.{}: a value must be one line", name));
        config.headers.emplace_back(name, *value);
      }
    } else if (key == "http2") {
      utils::Result<bool> value = boolean(entry.second, "http_server_config.http2");
      if (!value) return value.error();
      // Only recorded here; LiveWebConfig reads it to warn that HTTP/1.1 is what gets served.
      config.http2Asked = *value;
    } else {
      return unknownKey("http_server_config: ", key);
    }
  }
  return {};
}

Error basicAuthUsers(const YAML::Node& node, WebConfig& config) {
  // A blank section leaves the table empty, which BasicAuth takes as authentication switched off.
  if (node.IsNull()) return {};
  if (!node.IsMap()) return Error("basic_auth_users: not a mapping");
  for (const auto& entry : node) {
    const std::string user = entry.first.Scalar();
    // A missing hash reads as empty text and fails the length test below, which runs first so that
    // index 3 exists. The 60 characters are, for a "$2y$10$" hash, 7 of prefix, 22 of salt and 31
    // of digest.
    utils::Result<std::string> hash = text(entry.second, "basic_auth_users." + user);
    if (!hash) return hash.error();
    // Only bcrypt, the one hash the shared format knows; "$2a$", "$2b$", "$2y$".
    if (hash->size() != 60 || hash->compare(0, 2, "$2") != 0 || (*hash)[3] != '$')
      return Error(fmt::format(
          "basic_auth_users.{}: not a bcrypt hash (make one with htpasswd -nBC 10 \"\" | tr -d ':\\n')", user));
    // Basic credentials travel as user:password and are split at the first colon, so a name
    // holding one could never match.
    if (user.find(':') != std::string::npos)
      return Error(fmt::format("basic_auth_users: \"{}\": a user name cannot hold a colon", user));
    config.basicAuthUsers[user] = *hash;
  }
  return {};
}

}  // namespace

utils::Result<WebConfig> ParseWebConfig(std::string_view text, std::string_view directory) {
  YAML::Node root;
  // Bad syntax is reported by throwing. It becomes an Error here because the callers, a reload
  // among them, look at the Result and catch nothing.
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return Error(std::string("not YAML: ") + e.what());
  }
  WebConfig config;
  // An empty file, or one of comments alone, is valid: no TLS, no users and no extra headers.
  if (root.IsNull()) return config;
  if (!root.IsMap()) return Error("not a mapping of settings");
  for (const auto& entry : root) {
    const std::string key = entry.first.Scalar();
    if (key == "tls_server_config") {
      // A section with nothing under it counts as absent, so TLS stays off.
      if (entry.second.IsNull()) continue;
      utils::Result<TlsServerConfig> tls = tlsConfig(entry.second, directory);
      if (!tls) return tls.error();
      config.tls = *std::move(tls);
    } else if (key == "http_server_config") {
      if (entry.second.IsNull()) continue;
      if (Error err = httpServerConfig(entry.second, config)) return err;
    } else if (key == "basic_auth_users") {
      if (Error err = basicAuthUsers(entry.second, config)) return err;
    } else {
      return unknownKey("", key);
    }
  }
  return config;
}

utils::Result<WebConfig> LoadWebConfig(const std::string& file) {
  utils::yaml::FileText read = utils::yaml::ReadFile(file);
  if (read.error) return Error(fmt::format("web config file {}: {}", file, read.error.Text()));
  const std::size_t slash = file.rfind('/');
  // The base for relative file names: "/etc/pellor/web.yml" gives "/etc/pellor" and a bare
  // "web.yml" gives ".". For "/web.yml" the slash is at 0, and one character is kept so that the
  // result is "/" and not empty.
  const std::string directory = slash == std::string::npos ? "." : file.substr(0, slash == 0 ? 1 : slash);
  utils::Result<WebConfig> config = ParseWebConfig(read.text, directory);
  if (!config) return Error(fmt::format("web config file {}: {}", file, config.error().Text()));
  return config;
}

}  // namespace server::web
