#include "metrics/net/tls_socket.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include <cerrno>

namespace metrics::net {

namespace asio = boost::asio;
using boost::system::error_code;

TlsSocket::TlsSocket(asio::ip::tcp::socket socket, SSL_CTX* context) : socket_(std::move(socket)) {
  // OpenSSL reads and writes the descriptor itself, so it must never block;
  // the reactor waits instead.
  error_code ignored;
  socket_.non_blocking(true, ignored);
  ssl_ = SSL_new(context);
  if (ssl_ == nullptr) return;
  if (SSL_set_fd(ssl_, socket_.native_handle()) != 1) {
    SSL_free(ssl_);
    ssl_ = nullptr;
    return;
  }
  // A write resumed after a wait may come from another place of the same
  // bytes (asio::async_write recomputes its buffer), and may end partway.
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
  SSL_set_connect_state(ssl_);
}

TlsSocket::~TlsSocket() {
  if (ssl_ != nullptr) SSL_free(ssl_);  // the descriptor stays open for socket_ to close
}

TlsSocket::Want TlsSocket::outcome(int result, error_code& ec, std::size_t& n) const {
  const int callErrno = errno;  // of the call just made, before anything else can change it
  switch (SSL_get_error(ssl_, result)) {
    case SSL_ERROR_NONE:
      ec = {};
      n = result > 0 ? static_cast<std::size_t>(result) : 0;
      return Want::Done;
    case SSL_ERROR_WANT_READ:
      return Want::Read;
    case SSL_ERROR_WANT_WRITE:
      return Want::Write;
    case SSL_ERROR_ZERO_RETURN:  // the peer's close_notify
      ec = asio::error::eof;
      return Want::Done;
    case SSL_ERROR_SYSCALL:
      if (const unsigned long code = ERR_get_error(); code != 0)
        ec = error_code(static_cast<int>(code), asio::error::get_ssl_category());
      else if (result < 0 && callErrno != 0)
        ec = error_code(callErrno, boost::system::system_category());
      else
        ec = asio::ssl::error::stream_truncated;
      return Want::Done;
    case SSL_ERROR_SSL: {
      const unsigned long code = ERR_get_error();
      if (ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
        ec = asio::ssl::error::stream_truncated;
      else
        ec = error_code(static_cast<int>(code), asio::error::get_ssl_category());
      return Want::Done;
    }
    default:
      ec = asio::ssl::error::unexpected_result;
      return Want::Done;
  }
}

}  // namespace metrics::net
