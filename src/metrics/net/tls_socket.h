#pragma once
// A client TLS connection that lets OpenSSL read and write the socket's own
// descriptor, waiting on the reactor whenever it needs the socket ready.
//
// Why not asio::ssl::stream: it stages every byte through a pair of memory
// BIOs and two buffers of its own, about 68 KiB per connection that stay
// resident for the connection's life. A mailbox session keeps its
// connection open for days, and an exporter may watch a thousand of them.
// Here OpenSSL's own record buffers are the only ones, and they are given
// back between records (SSL_MODE_RELEASE_BUFFERS), so an idle connection
// holds little more than its SSL handle.
//
// An AsyncReadStream and AsyncWriteStream (asio::async_write works on it).
// Errors are those asio::ssl::stream gives: the TLS layer's in the SSL
// category, eof after the peer's close_notify, ssl::error::stream_truncated
// for a transport that ends without one, the socket's own otherwise. Each
// operation supports terminal per-operation cancellation while it waits on
// the socket; what OpenSSL has read of a record stays with it, so a read
// cancelled midway loses nothing.
//
// Used from one strand, one read and one write at a time; not thread-safe.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <utility>

namespace metrics::net {

class TlsSocket {
 public:
  using executor_type = boost::asio::any_io_executor;

  // Takes over the connected socket. The handle (native_handle) is null
  // when OpenSSL could not make one; nothing else may then be called.
  TlsSocket(boost::asio::ip::tcp::socket socket, SSL_CTX* context);
  ~TlsSocket();
  TlsSocket(const TlsSocket&) = delete;
  TlsSocket& operator=(const TlsSocket&) = delete;

  SSL* native_handle() const { return ssl_; }
  boost::asio::ip::tcp::socket& next_layer() { return socket_; }
  executor_type get_executor() { return socket_.get_executor(); }

  // The client handshake: void(error_code).
  template <typename Token>
  auto async_handshake(Token&& token) {
    return asyncSsl<void(boost::system::error_code)>([](SSL* ssl) { return SSL_connect(ssl); },
                                                     std::forward<Token>(token), ErrorOnly{});
  }

  // Sends close_notify and waits for the peer's: void(error_code).
  template <typename Token>
  auto async_shutdown(Token&& token) {
    return asyncSsl<void(boost::system::error_code)>(
        [](SSL* ssl) {
          const int sent = SSL_shutdown(ssl);
          return sent == 0 ? SSL_shutdown(ssl) : sent;
        },
        std::forward<Token>(token), ErrorOnly{});
  }

  // void(error_code, std::size_t).
  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    const boost::asio::mutable_buffer b = boost::asio::buffer_sequence_begin(buffers)[0];
    return asyncSsl<Transfer>([b](SSL* ssl) { return SSL_read(ssl, b.data(), clamp(b.size())); },
                              std::forward<Token>(token), Whole{});
  }

  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    const boost::asio::const_buffer b = boost::asio::buffer_sequence_begin(buffers)[0];
    return asyncSsl<Transfer>([b](SSL* ssl) { return SSL_write(ssl, b.data(), clamp(b.size())); },
                              std::forward<Token>(token), Whole{});
  }

 private:
  using Transfer = void(boost::system::error_code, std::size_t);
  struct ErrorOnly {
    template <typename Self>
    void operator()(Self& self, const boost::system::error_code& ec, std::size_t) const {
      self.complete(ec);
    }
  };
  struct Whole {
    template <typename Self>
    void operator()(Self& self, const boost::system::error_code& ec, std::size_t n) const {
      self.complete(ec, n);
    }
  };

  static int clamp(std::size_t size) { return static_cast<int>(std::min<std::size_t>(size, INT_MAX)); }

  // What the last OpenSSL call wants before it is called again, or its end.
  enum class Want { Read, Write, Done };
  // Classifies `result` of an OpenSSL call made just now; sets `ec` and `n`
  // at the end.
  Want outcome(int result, boost::system::error_code& ec, std::size_t& n) const;

  // Calls `call` until it ends, waiting on the socket for what it wants in
  // between; `finish` completes the operation. An end reached at once is
  // posted rather than completed inside the initiating call.
  template <typename Signature, typename Call, typename Token, typename Finish>
  auto asyncSsl(Call call, Token&& token, Finish finish) {
    return boost::asio::async_compose<Token, Signature>(
        [this, call, finish, started = false, ready = false, ec = boost::system::error_code(), n = std::size_t{0}](
            auto& self, boost::system::error_code waited = {}) mutable {
          if (ready) return finish(self, ec, n);
          if (waited) return finish(self, waited, 0);
          const bool initiating = !started;
          started = true;
          ERR_clear_error();
          switch (outcome(call(ssl_), ec, n)) {
            case Want::Read:
              return socket_.async_wait(boost::asio::ip::tcp::socket::wait_read, std::move(self));
            case Want::Write:
              return socket_.async_wait(boost::asio::ip::tcp::socket::wait_write, std::move(self));
            case Want::Done:
              break;
          }
          if (!initiating) return finish(self, ec, n);
          ready = true;
          boost::asio::post(std::move(self));
        },
        token, socket_);
  }

  boost::asio::ip::tcp::socket socket_;
  SSL* ssl_ = nullptr;
};

}  // namespace metrics::net
