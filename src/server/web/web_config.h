#pragma once
// The web configuration file (--web.config.file): TLS on the HTTP endpoint,
// basic auth users and extra response headers, in the YAML format that
// Prometheus exporters share, so an operator's existing file works as it is.
// A key this file does not know is refused: a misspelt setting must not
// leave the endpoint open. Pure.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/result.h"

namespace server::web {

enum class ClientAuth {
  NoClientCert,
  RequestClientCert,
  RequireAnyClientCert,
  VerifyClientCertIfGiven,
  RequireAndVerifyClientCert,
};

struct TlsServerConfig {
  std::string certFile;
  std::string keyFile;
  ClientAuth clientAuth = ClientAuth::NoClientCert;
  std::string clientCaFile;
  int minVersion = 0;  // an OpenSSL protocol version (TLS1_2_VERSION); 0: the default, TLS 1.2
  int maxVersion = 0;  // 0: the newest the library offers
  // OpenSSL names of the TLS 1.2 cipher suites, in the order given; empty:
  // the library's defaults. TLS 1.3 suites are not configurable.
  std::vector<std::string> cipherSuites;
  bool preferServerCipherSuites = true;
  std::vector<std::string> curves;  // OpenSSL group names; empty: the defaults
};

struct WebConfig {
  std::optional<TlsServerConfig> tls;
  // User name -> bcrypt hash. Empty: no authentication.
  std::map<std::string, std::string> basicAuthUsers;
  // Extra headers on every answer, in file order.
  std::vector<std::pair<std::string, std::string>> headers;
  // http_server_config.http2 was set to true: only HTTP/1.1 is served, which
  // the caller says in a log line rather than pass over it.
  bool http2Asked = false;
};

// Parses the file's text. Relative file names in it are taken from
// `directory` (the file's own). Errors name the key: "tls_server_config:
// unknown key \"cert_fil\"".
utils::Result<WebConfig> ParseWebConfig(std::string_view text, std::string_view directory);

// Reads and parses the file at `path`: "web config file PATH: ...".
utils::Result<WebConfig> LoadWebConfig(const std::string& path);

}  // namespace server::web
