#pragma once
// The server side TLS context of the HTTP endpoint, made from the web
// configuration: certificate and key, client certificates as the
// configuration asks, protocol versions, TLS 1.2 suites and curves.

#include <boost/asio/ssl/context.hpp>

#include <memory>

#include "server/web/web_config.h"
#include "utils/result.h"

namespace server::web {

// Errors name the file or the setting: "tls_server_config.key_file
// /etc/pellor/key.pem: ...". Files are read here, once per call.
utils::Result<std::shared_ptr<boost::asio::ssl::context>> MakeServerContext(const TlsServerConfig& tls);

}  // namespace server::web
