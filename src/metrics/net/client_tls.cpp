#include "metrics/net/client_tls.h"

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

namespace metrics::net {
namespace {

utils::Error opensslError(std::string_view protocol, std::string_view what) {
  const unsigned long code = ERR_get_error();
  char text[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return utils::Error(fmt::format("{}: {}: {}", protocol, what, text));
}

}  // namespace

utils::Result<boost::asio::ssl::context> MakeClientContext(std::string_view protocol) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return opensslError(protocol, "cannot create a TLS context");
  // The asio context owns the handle from here on, also on the error paths.
  boost::asio::ssl::context context(ctx);
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1)
    return opensslError(protocol, "cannot set the TLS version");
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) return opensslError(protocol, "cannot load the trusted roots");
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return context;
}

utils::Error ExpectServerName(SSL* ssl, const std::string& host, std::string_view protocol) {
  boost::system::error_code notAnAddress;
  boost::asio::ip::make_address(host, notAnAddress);
  if (!notAnAddress) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1)
      return opensslError(protocol, "cannot set the expected server address");
    return {};
  }
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (SSL_set1_host(ssl, host.c_str()) != 1) return opensslError(protocol, "cannot set the expected server name");
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return opensslError(protocol, "cannot set SNI");
  return {};
}

utils::Error HandshakeError(SSL* ssl, const std::string& host, const boost::system::error_code& ec,
                            std::string_view protocol) {
  const long verdict = SSL_get_verify_result(ssl);
  if (verdict != X509_V_OK)
    return utils::Error(fmt::format("{}: TLS handshake with {} failed: certificate verify failed: {}", protocol, host,
                                    X509_verify_cert_error_string(verdict)));
  return utils::Error(fmt::format("{}: TLS handshake with {} failed: {}", protocol, host, ec.message()));
}

}  // namespace metrics::net
