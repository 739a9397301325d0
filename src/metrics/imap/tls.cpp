/*
 * Passes the IMAP client's TLS calls on to the shared functions in net, adding the protocol name
 * "imap" to each.
 */
#include "metrics/imap/tls.h"

#include "metrics/net/client_tls.h"

namespace metrics::imap {

namespace {
constexpr std::string_view kProtocol = "imap";
}

utils::Result<boost::asio::ssl::context> MakeClientTlsContext() { return net::MakeClientContext(kProtocol); }

utils::Error ExpectServerName(SSL* ssl, const std::string& host) {
  return net::ExpectServerName(ssl, host, kProtocol);
}

utils::Error HandshakeError(SSL* ssl, const std::string& host, const boost::system::error_code& ec) {
  return net::HandshakeError(ssl, host, ec, kProtocol);
}

}  // namespace metrics::imap
