/*
 * Ties the network layer's client TLS helpers to SMTP by passing them the protocol name, and reads
 * the facts of a finished handshake from OpenSSL. HandshakeError words one case itself and leaves
 * the others to net.
 */
#include "metrics/smtp/tls.h"

#include <boost/asio/ssl/error.hpp>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <ctime>

#include "metrics/net/client_tls.h"

namespace metrics::smtp {

namespace {
constexpr std::string_view kProtocol = "smtp";
}

utils::Result<boost::asio::ssl::context> MakeClientTlsContext() { return net::MakeClientContext(kProtocol); }

utils::Error ExpectServerName(SSL* ssl, const std::string& host) {
  return net::ExpectServerName(ssl, host, kProtocol);
}

utils::Error HandshakeError(SSL* ssl, const std::string& host, const boost::system::error_code& ec, bool implicit) {
  // "220 ..." read as a TLS record header gives a version no TLS has.
  const bool plainText = ec.category() == boost::asio::error::get_ssl_category() &&
                         ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_WRONG_VERSION_NUMBER;
  // Only implicit TLS gets this hint, and only when no certificate failure was recorded; such a
  // failure is left to net::HandshakeError.
  if (implicit && plainText && SSL_get_verify_result(ssl) == X509_V_OK)
    return utils::Error(fmt::format(
        "smtp: TLS handshake with {} failed: {}; the server answered in plain text, but tls: implicit expects TLS "
        "from the first byte",
        host, ec.message()));
  return net::HandshakeError(ssl, host, ec, kProtocol);
}

TlsFacts DescribeSession(const SSL* ssl) {
  TlsFacts facts;
  facts.version = SSL_get_version(ssl);
  // OpenSSL returns null when no cipher is in use; the field then keeps its default.
  if (const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl)) facts.cipher = SSL_CIPHER_get_name(cipher);
  // The chain stays owned by `ssl` and may be null, which gives no date.
  facts.certNotAfter = EarliestNotAfter(SSL_get0_verified_chain(ssl));
  return facts;
}

std::optional<int64_t> EarliestNotAfter(STACK_OF(X509) * chain) {
  std::optional<int64_t> earliest;
  // An intermediate or root that runs out first ends the chain's validity
  // as surely as the server's own certificate.
  for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) {
    std::tm tm{};
    // One unreadable date discards the whole result, since that certificate might be the first to
    // expire.
    if (ASN1_TIME_to_tm(X509_get0_notAfter(sk_X509_value(chain, i)), &tm) != 1) return std::nullopt;
    // The parsed time is in GMT, so timegm is needed; mktime would apply the local time zone.
    const int64_t notAfter = timegm(&tm);
    // End times 300, 100 and 200 leave 100.
    if (!earliest || notAfter < *earliest) earliest = notAfter;
  }
  return earliest;
}

}  // namespace metrics::smtp
