/*
 * Runs TlsSocket as a client against a real OpenSSL server on loopback, to check reads, writes,
 * cancellation and the two ways a stream can end. The server blocks on a thread of its own and
 * follows a script given by the test, while the client is a coroutine driven by the fixture's
 * io_context on the test's thread. Promises and one-byte answers set the order between the two
 * sides. The server object must exist before Run, which connects to its port, and its destructor
 * joins the thread.
 */
#include "metrics/net/tls_socket.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "support/test_ca.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;
// Errors come back as the first element of the result instead of being thrown, so that the tests
// can compare them.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

using SslCtx = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

// A one-connection TLS server on a thread of its own: accepts, shakes hands,
// then runs `script` on the connection with blocking calls.
class OneShotTlsServer {
 public:
  // Port 0 lets the system pick a free port, which Port() then reports. The acceptor already
  // listens when the constructor returns, so a client may connect before the thread has reached
  // accept.
  OneShotTlsServer(const testsupport::TestCa& ca, std::function<void(SSL*)> script)
      : ctx_(SSL_CTX_new(TLS_server_method()), SSL_CTX_free), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    const testsupport::TlsIdentity id = ca.Issue({"127.0.0.1"});
    BIO* certPem = BIO_new_mem_buf(id.certPem.data(), static_cast<int>(id.certPem.size()));
    BIO* keyPem = BIO_new_mem_buf(id.keyPem.data(), static_cast<int>(id.keyPem.size()));
    X509* cert = PEM_read_bio_X509(certPem, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyPem, nullptr, nullptr, nullptr);
    SSL_CTX_use_certificate(ctx_.get(), cert);  // each takes a reference of its own
    SSL_CTX_use_PrivateKey(ctx_.get(), key);
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(certPem);
    BIO_free(keyPem);
    thread_ = std::thread([this, script = std::move(script)] {
      tcp::socket peer(io_);
      error_code ec;
      acceptor_.accept(peer, ec);
      if (ec) return;
      SSL* ssl = SSL_new(ctx_.get());
      SSL_set_fd(ssl, peer.native_handle());
      // The script runs only after a successful handshake. SSL_free sends no close_notify, so a
      // script that wants a clean end calls SSL_shutdown itself; the connection closes when peer
      // goes out of scope.
      if (SSL_accept(ssl) == 1) script(ssl);
      SSL_free(ssl);
    });
  }
  ~OneShotTlsServer() {
    acceptor_.close();
    thread_.join();
  }
  uint16_t Port() const { return acceptor_.local_endpoint().port(); }

 private:
  SslCtx ctx_;
  // Declared before acceptor_, whose initialiser uses it.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

class TlsSocketTest : public testing::Test {
 protected:
  // Loads the test CA as root and demands verification, so the handshake succeeds only with a
  // certificate that this CA has issued.
  TlsSocketTest() : client_(SSL_CTX_new(TLS_client_method()), SSL_CTX_free) {
    SSL_CTX_load_verify_locations(client_.get(), ca_.CaFile().c_str(), nullptr);
    SSL_CTX_set_verify(client_.get(), SSL_VERIFY_PEER, nullptr);
  }

  // Connects to the server, shakes hands and runs `body` on the socket.
  template <typename Body>
  void Run(const OneShotTlsServer& server, Body body) {
    auto done = asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          tcp::socket socket(io_);
          co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), server.Port()}, asio::use_awaitable);
          metrics::net::TlsSocket tls(std::move(socket), client_.get());
          auto [ec] = co_await tls.async_handshake(kNoThrow);
          // EXPECT and a separate test of ec, because the plain return inside ASSERT is not
          // allowed in a coroutine.
          EXPECT_FALSE(ec) << ec.message();
          if (!ec) co_await body(tls);
        },
        asio::use_future);
    io_.run_for(20s);
    // If the time ran out, nothing drives io_ any more and get() would block for ever. Once ready,
    // get() also rethrows what the coroutine threw, such as a failed connect.
    ASSERT_EQ(done.wait_for(0s), std::future_status::ready) << "the client did not finish in time";
    done.get();
  }

  testsupport::TestCa ca_;
  SslCtx client_;
  asio::io_context io_;
};

// Reads until `want` bytes came or the stream ends; the error that ended it.
asio::awaitable<error_code> readAll(metrics::net::TlsSocket& tls, std::string& got, std::size_t want) {
  char chunk[4096];
  while (got.size() < want) {
    auto [ec, n] = co_await tls.async_read_some(asio::buffer(chunk), kNoThrow);
    // Appended before ec is looked at, so that bytes delivered together with an error are not
    // lost.
    got.append(chunk, n);
    if (ec) co_return ec;
  }
  co_return error_code();
}

TEST_F(TlsSocketTest, ARecordLargerThanTheReadBufferIsReadWholeWhileThePeerIsSilent) {
  // One 16 KiB record: after the first 4 KiB the rest sits inside OpenSSL,
  // and the socket stays quiet until the client answers.
  const std::string record(16 * 1024, 'x');
  // Set before the server's SSL_shutdown. Once the client has seen eof the promise must therefore
  // be fulfilled, and the check at the end needs no waiting time.
  std::promise<void> answered;
  OneShotTlsServer server(ca_, [&](SSL* ssl) {
    SSL_write(ssl, record.data(), static_cast<int>(record.size()));
    char ack;
    SSL_read(ssl, &ack, 1);
    answered.set_value();
    SSL_shutdown(ssl);
  });
  Run(server, [&](metrics::net::TlsSocket& tls) -> asio::awaitable<void> {
    std::string got;
    EXPECT_FALSE(co_await readAll(tls, got, record.size()));
    EXPECT_EQ(got, record);
    co_await asio::async_write(tls, asio::buffer("!", 1), kNoThrow);
    got.clear();
    EXPECT_EQ(co_await readAll(tls, got, 1), asio::error::eof) << "close_notify ends the stream as eof";
  });
  EXPECT_EQ(answered.get_future().wait_for(0s), std::future_status::ready);
}

TEST_F(TlsSocketTest, ATransportThatEndsWithoutCloseNotifyIsTruncated) {
  // Returns without SSL_shutdown, so the client gets the three bytes and then the end of the
  // transport without close_notify. That must not pass for a regular eof.
  OneShotTlsServer server(ca_, [](SSL* ssl) { SSL_write(ssl, "bye", 3); });  // then the socket closes
  Run(server, [&](metrics::net::TlsSocket& tls) -> asio::awaitable<void> {
    std::string got;
    EXPECT_EQ(co_await readAll(tls, got, 100), asio::ssl::error::stream_truncated);
    EXPECT_EQ(got, "bye");
  });
}

TEST_F(TlsSocketTest, AReadCancelledWhileWaitingLosesNothingThatCameLater) {
  std::promise<void> cancelled;
  OneShotTlsServer server(ca_, [&](SSL* ssl) {
    // Holds the data back until the client's read has been cancelled, so that read can only end by
    // the cancellation. The limit of 10 s keeps the thread from waiting for ever if the client
    // fails earlier.
    cancelled.get_future().wait_for(10s);
    SSL_write(ssl, "late", 4);
    SSL_shutdown(ssl);
  });
  Run(server, [&](metrics::net::TlsSocket& tls) -> asio::awaitable<void> {
    asio::cancellation_signal stop;
    asio::steady_timer soon(io_, 50ms);
    soon.async_wait([&](error_code) { stop.emit(asio::cancellation_type::terminal); });
    char chunk[64];
    auto [ec, n] = co_await tls.async_read_some(asio::buffer(chunk), asio::bind_cancellation_slot(stop.slot(), kNoThrow));
    EXPECT_EQ(ec, asio::error::operation_aborted);
    EXPECT_EQ(n, 0u);
    cancelled.set_value();
    std::string got;
    // The same socket must still be readable after the aborted read. readAll stops at 4 bytes and
    // so returns no error, before it meets the close_notify.
    EXPECT_EQ(co_await readAll(tls, got, 4), error_code());
    EXPECT_EQ(got, "late");
  });
}

TEST_F(TlsSocketTest, AWriteLargerThanTheSocketTakesAtOnceArrivesWhole) {
  // Far beyond loopback's socket buffers, so the writer waits for the
  // reader in between.
  const std::size_t size = 16 << 20;
  // Not atomic: the server's thread writes it, and the test reads it only after the inner scope
  // has joined that thread.
  std::size_t received = 0;
  {
    OneShotTlsServer server(ca_, [&](SSL* ssl) {
      char chunk[16384];
      while (received < size) {
        const int n = SSL_read(ssl, chunk, sizeof chunk);
        if (n <= 0) break;
        received += static_cast<std::size_t>(n);
      }
      // Also sent when the loop broke off early, so the answer alone does not prove that all 16
      // MiB arrived; the comparison of received with size does.
      SSL_write(ssl, "!", 1);
      SSL_shutdown(ssl);
    });
    Run(server, [&](metrics::net::TlsSocket& tls) -> asio::awaitable<void> {
      const std::string data(size, 'y');
      auto [ec, n] = co_await asio::async_write(tls, asio::buffer(data), kNoThrow);
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_EQ(n, size);
      std::string ack;  // the server's word that it has read it all
      EXPECT_FALSE(co_await readAll(tls, ack, 1));
      EXPECT_EQ(ack, "!");
    });
  }  // joins the server's thread
  EXPECT_EQ(received, size);
}

}  // namespace
