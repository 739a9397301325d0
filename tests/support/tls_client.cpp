/*
 * Performs one blocking TLS exchange: load the CA file, connect, shake hands, write the request,
 * then read until nothing more comes. Each stage that fails puts its cause in `result.error`; a
 * failure before the handshake returns early, later ones fall through to the shared cleanup.
 */
#include "support/tls_client.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <memory>

#include "support/http_client.h"

namespace testsupport {
namespace {

// Reports the oldest queued OpenSSL error and clears the rest, so that a later call can't pick up
// a stale one.
std::string opensslError(std::string_view what) {
  const unsigned long code = ERR_get_error();
  char text[256] = "no detail";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return std::string(what) + ": " + text;
}

}  // namespace

TlsExchangeResult TlsExchange(int port, const std::string& caFile, std::string_view raw,
                              std::chrono::milliseconds timeout) {
  TlsExchangeResult result;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (SSL_CTX_load_verify_locations(ctx.get(), caFile.c_str(), nullptr) != 1) {
    result.error = opensslError("CA file");
    return result;
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);

  const int fd = ConnectBlocking("127.0.0.1", port, timeout, result.error);
  if (fd < 0) return result;
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  // SSL_set_fd leaves ownership of the descriptor with the caller, hence the explicit close at the
  // end.
  SSL_set_fd(ssl.get(), fd);
  SSL_set1_host(ssl.get(), "127.0.0.1");
  if (SSL_connect(ssl.get()) != 1) {
    result.error = opensslError("handshake");
  } else {
    if (SSL_write(ssl.get(), raw.data(), static_cast<int>(raw.size())) <= 0) result.error = opensslError("write");
    char buf[16384];
    for (int n; (n = SSL_read(ssl.get(), buf, sizeof buf)) > 0;) result.received.append(buf, static_cast<size_t>(n));
    // A read that ends without data counts as an error only if no write error was recorded before
    // it.
    if (result.received.empty() && result.error.empty()) result.error = opensslError("read");
  }
  ERR_clear_error();
  ::close(fd);
  return result;
}

}  // namespace testsupport
