#include "support/tls_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <memory>

namespace testsupport {
namespace {

std::string opensslError(std::string_view what) {
  const unsigned long code = ERR_get_error();
  char text[256] = "no detail";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return std::string(what) + ": " + text;
}

bool useIdentity(SSL_CTX* ctx, const TlsIdentity& identity) {
  std::unique_ptr<BIO, decltype(&BIO_free)> cert(
      BIO_new_mem_buf(identity.certPem.data(), static_cast<int>(identity.certPem.size())), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> key(
      BIO_new_mem_buf(identity.keyPem.data(), static_cast<int>(identity.keyPem.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> x(PEM_read_bio_X509(cert.get(), nullptr, nullptr, nullptr), X509_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> k(PEM_read_bio_PrivateKey(key.get(), nullptr, nullptr, nullptr),
                                                        EVP_PKEY_free);
  return x && k && SSL_CTX_use_certificate(ctx, x.get()) == 1 && SSL_CTX_use_PrivateKey(ctx, k.get()) == 1;
}

}  // namespace

TlsExchangeResult TlsExchange(int port, const std::string& caFile, std::string_view raw, const TlsIdentity* client,
                              std::chrono::milliseconds timeout) {
  TlsExchangeResult result;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (SSL_CTX_load_verify_locations(ctx.get(), caFile.c_str(), nullptr) != 1) {
    result.error = opensslError("CA file");
    return result;
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (client && !useIdentity(ctx.get(), *client)) {
    result.error = opensslError("client certificate");
    return result;
  }

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{};
  tv.tv_sec = timeout.count() / 1000;
  tv.tv_usec = (timeout.count() % 1000) * 1000;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    result.error = "connect failed";
    return result;
  }
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  SSL_set_fd(ssl.get(), fd);
  SSL_set1_host(ssl.get(), "127.0.0.1");
  if (SSL_connect(ssl.get()) != 1) {
    result.error = opensslError("handshake");
  } else {
    // TLS 1.3 reports a refused client certificate only at the first read.
    if (SSL_write(ssl.get(), raw.data(), static_cast<int>(raw.size())) <= 0) result.error = opensslError("write");
    char buf[16384];
    for (int n; (n = SSL_read(ssl.get(), buf, sizeof buf)) > 0;) result.received.append(buf, static_cast<size_t>(n));
    if (result.received.empty() && result.error.empty()) result.error = opensslError("read");
  }
  ERR_clear_error();
  ::close(fd);
  return result;
}

}  // namespace testsupport
