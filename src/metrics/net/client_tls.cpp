/*
 * Builds and caches the client's TLS context, tells an SSL handle which server to accept, and
 * turns the handle's state after the handshake into an error text or facts. SharedClientContext
 * keeps one result of MakeClientContext for the whole process behind a mutex. ExpectServerName has
 * to run before the handshake, as it sets what verification compares; HandshakeError and
 * DescribeSession read the outcome afterwards.
 */
#include "metrics/net/client_tls.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>

#include <cstdlib>
#include <ctime>
#include <mutex>

namespace metrics::net {
namespace {

// Takes the oldest entry of this thread's OpenSSL error queue and clears the rest, as a leftover
// entry could be mistaken for the cause of a later failure on the same thread. An empty queue
// gives "unknown error".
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
  // An OpenSSL client does not verify by default: without this the handshake would succeed with an
  // untrusted chain. The null callback leaves the verdict to OpenSSL.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return context;
}

utils::Result<std::shared_ptr<boost::asio::ssl::context>> SharedClientContext(std::string_view protocol) {
  using Clock = std::chrono::steady_clock;
  struct Made {
    std::string file, dir;  // the roots' settings it was made with
    Clock::time_point at;
    std::shared_ptr<boost::asio::ssl::context> context;
  };
  static std::mutex mu;
  static Made made;
  const auto setting = [](const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
  };
  std::string file = setting("SSL_CERT_FILE");
  std::string dir = setting("SSL_CERT_DIR");
  const Clock::time_point now = Clock::now();
  // Held while the context is made too, so connections starting together wait for one reading of
  // the roots instead of each doing its own.
  std::lock_guard lock(mu);
  // The age test is strict: a context made at 12:00 is shared at 12:09 and replaced by a call at
  // 12:10.
  if (made.context && made.file == file && made.dir == dir && now < made.at + kTrustRefresh) return made.context;
  utils::Result<boost::asio::ssl::context> context = MakeClientContext(protocol);
  // Returning before `made` is assigned caches no failure, so the next call tries again.
  if (!context) return context.error();
  made = Made{std::move(file), std::move(dir), now,
              std::make_shared<boost::asio::ssl::context>(*std::move(context))};
  return made.context;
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
                            std::string_view protocol, bool hintPlainText) {
  // Asked first because the verdict gives the certificate's exact problem, while `ec` only says
  // that verification failed. It stays X509_V_OK for failures unrelated to the certificate, which
  // fall through to `ec`.
  const long verdict = SSL_get_verify_result(ssl);
  if (verdict != X509_V_OK)
    return utils::Error(fmt::format("{}: TLS handshake with {} failed: certificate verify failed: {}", protocol, host,
                                    X509_verify_cert_error_string(verdict)));
  // "220 ..." read as a TLS record header gives a version no TLS has.
  const bool plainText = ec.category() == boost::asio::error::get_ssl_category() &&
                         ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_WRONG_VERSION_NUMBER;
  if (hintPlainText && plainText)
    return utils::Error(fmt::format(
        "{}: TLS handshake with {} failed: {}; the server answered in plain text, but tls: implicit expects TLS "
        "from the first byte",
        protocol, host, ec.message()));
  return utils::Error(fmt::format("{}: TLS handshake with {} failed: {}", protocol, host, ec.message()));
}

TlsFacts DescribeSession(const SSL* ssl) {
  TlsFacts facts;
  facts.version = SSL_get_version(ssl);
  if (const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl)) facts.cipher = SSL_CIPHER_get_name(cipher);
  // The chain is borrowed from the session and must not be freed here.
  facts.certNotAfter = EarliestNotAfter(SSL_get0_verified_chain(ssl));
  return facts;
}

std::optional<int64_t> EarliestNotAfter(STACK_OF(X509) * chain) {
  std::optional<int64_t> earliest;
  // An intermediate or root that runs out first ends the chain's validity
  // as surely as the server's own certificate.
  for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) {
    std::tm tm{};
    // One unreadable time discards the whole result, since the earliest of the remaining ones
    // might be too late.
    if (ASN1_TIME_to_tm(X509_get0_notAfter(sk_X509_value(chain, i)), &tm) != 1) return std::nullopt;
    // The certificate's time is in UTC; mktime would shift it by the local zone.
    const int64_t notAfter = timegm(&tm);
    if (!earliest || notAfter < *earliest) earliest = notAfter;
  }
  return earliest;
}

}  // namespace metrics::net
