// Connections served over TLS: the handshake under the read deadline, then
// the same HTTP as in the clear, with the context chosen per connection.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <future>
#include <thread>

#include "logger/capture.h"
#include "server/http/http_server.h"
#include "server/web/tls_context.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/test_ca.h"
#include "support/tls_client.h"

namespace {

using namespace std::chrono_literals;
using server::http::HttpRequest;
using server::http::HttpResponse;
using server::http::HttpServer;

class TlsSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const testsupport::TlsIdentity identity = ca_.Issue({"127.0.0.1"});
    dir_.Write("server.crt", identity.certPem);
    dir_.Write("server.key", identity.keyPem);
    server::web::TlsServerConfig tls;
    tls.certFile = dir_.File("server.crt");
    tls.keyFile = dir_.File("server.key");
    auto made = server::web::MakeServerContext(tls);
    ASSERT_TRUE(made) << made.error().Text();
    context_ = *made;
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  // The order matters: the serving call gets time to return before its server is destroyed, and
  // io_ is stopped before the join, which would otherwise wait on run(). The threads must be
  // joined here, since destroying a joinable std::thread terminates the program.
  void TearDown() override {
    if (server_) (void)server_->Shutdown(5s);
    // The future is valid only after Start, and waiting on an invalid one is undefined.
    if (served_.valid()) served_.wait_for(10s);
    server_.reset();
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    logger::InitDefaultLog();
  }

  void Start(server::http::HttpServerLimits limits = {}) {
    server_ = std::make_unique<HttpServer>(
        io_, "127.0.0.1", 0,
        [](const HttpRequest& r) {
          HttpResponse out;
          out.SetHeader("Content-Type", "text/plain");
          out.body = r.method + " " + r.path;
          return out;
        },
        limits);
    server_->OnAccept([this] {
      // Counted on the server's side while the test thread reads it, hence the atomic.
      ++accepted_;
      return context_;
    });
    served_ = std::async(std::launch::async, [this] { return server_->ListenAndServe(); });
    // Port 0 lets the system choose, and ListenAndServe runs on another thread, so this waits up
    // to 10 s for the number.
    port_ = server_->BoundPort(10s);
    ASSERT_NE(port_, 0) << "not listening";
  }

  testsupport::TestCa ca_;
  testsupport::TempDir dir_;
  std::shared_ptr<boost::asio::ssl::context> context_;
  std::atomic<int> accepted_{0};
  boost::asio::io_context io_;
  // Keeps run() from returning for lack of work, as the threads start before there is a server.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_{io_.get_executor()};
  std::vector<std::thread> threads_;
  std::unique_ptr<HttpServer> server_;
  std::future<utils::Error> served_;
  int port_ = 0;
};

TEST_F(TlsSessionTest, ServesHttpOverTlsAndAsksForTheContextOnEachConnection) {
  Start();
  for (int i = 1; i <= 2; ++i) {
    // Two requests on one connection: keep-alive works over TLS too.
    auto got = testsupport::TlsExchange(port_, ca_.CaFile(),
                                        "GET /a HTTP/1.1\r\nHost: h\r\n\r\n"
                                        "GET /b HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    ASSERT_EQ(got.error, "");
    size_t used = 0;
    auto first = testsupport::ParseHttpReply(got.received, false, &used);
    // used holds the length of the first reply, so the second is parsed from the byte after it.
    auto second = testsupport::ParseHttpReply(std::string_view(got.received).substr(used));
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, "GET /a");
    EXPECT_EQ(second.body, "GET /b");
    // Each pass sends two requests but adds one to the count, so the context is asked for per
    // connection, not per request.
    EXPECT_EQ(accepted_, i);
  }
}

// Plain HTTP on the TLS port, or a client that never sends its hello, ends
// at the read deadline at the latest, with a line about it.
TEST_F(TlsSessionTest, AHandshakeThatFailsOrNeverComesEndsTheConnection) {
  auto log = std::make_shared<loggertest::CaptureOutput>();
  // Installed before Start, so the capture is in place when the first connection arrives.
  logger::Init(log, "info");
  server::http::HttpServerLimits limits;
  limits.readTimeout = 200ms;
  Start(limits);
  testsupport::HttpConnection silent("127.0.0.1", port_);
  ASSERT_TRUE(silent.Connected()) << silent.Error();
  // This client sends nothing, so the close has to come from the server after its 200 ms deadline;
  // the 10 s is only slack.
  EXPECT_TRUE(silent.WaitClosed(10s));
  auto plain = testsupport::HttpGet("127.0.0.1", port_, "/");
  EXPECT_EQ(plain.status, 0) << "no HTTP answer in the clear";
  // The line may be logged after the client has seen the close, so it is polled for. One match is
  // enough, from either of the two connections.
  EXPECT_TRUE(testsupport::Eventually([&] {
    for (const std::string& line : log->Lines())
      if (line.find("http: TLS handshake error from 127.0.0.1:") != std::string::npos) return true;
    return false;
  }));
  EXPECT_EQ(
      testsupport::TlsExchange(port_, ca_.CaFile(), "GET /c HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n").error,
      "")
      << "served on";
}

}  // namespace
