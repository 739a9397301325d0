#include "server/http/http_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "logger/capture.h"
#include "server/http/router.h"
#include "support/http_client.h"
#include "support/process.h"

using namespace std::chrono_literals;
using server::http::HttpRequest;
using server::http::HttpResponse;
using server::http::HttpServer;
using Outcome = HttpServer::ShutdownOutcome;
using testsupport::HttpConnection;
using testsupport::HttpGet;
using testsupport::ParseHttpReply;
using testsupport::SendRaw;

namespace {

// How a Shutdown ended; closing a loopback listener does not fail, so an
// error fails the test.
std::optional<Outcome> Ended(const utils::Result<Outcome>& shutdown) {
  if (!shutdown) ADD_FAILURE() << shutdown.error().Text();
  return shutdown ? std::optional(*shutdown) : std::nullopt;
}

// Holds a handler inside its call until the test lets it go (or 20 s pass).
class Gate {
 public:
  void Pass() {
    std::unique_lock lock(mu_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, 20s, [&] { return open_; });
  }
  bool WaitEntered() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 20s, [&] { return entered_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool entered_ = false, open_ = false;
};

// Answers with what it saw: "METHOD path query x-test"; "/slow" waits at the
// gate, "/boom" throws.
HttpResponse echo(const HttpRequest& r, Gate& gate) {
  if (r.path == "/boom") throw std::runtime_error("boom");
  if (r.path == "/slow") gate.Pass();
  HttpResponse out;
  out.status = r.path.starts_with("/created") ? 201 : 200;
  out.SetHeader("Content-Type", "text/plain");
  out.SetHeader("X-Handler", "echo");
  out.body = r.method + " " + r.path + " " + r.query + " " + std::string(r.Header("X-Test"));
  return out;
}

// A raw connection to 127.0.0.1:`port` that has sent a GET of `target` and
// reads nothing unless the test does; -1 when connecting or sending failed.
int sendRequest(int port, const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: h\r\n\r\n";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 2; ++i) ioThreads_.emplace_back([this] { io_.run(); });
  }

  void TearDown() override {
    if (server_) (void)server_->Shutdown(5s);  // tear-down: the test has already judged the outcome
    if (served_.valid()) served_.wait_for(10s);
    server_.reset();
    guard_.reset();
    io_.stop();
    for (auto& t : ioThreads_) t.join();
  }

  // Starts serving on a kernel-chosen port of `address`; `handler` answers
  // (echo when empty).
  void Start(server::http::HttpServerLimits limits = {}, std::string address = "127.0.0.1",
             server::http::Handler handler = {}) {
    if (!handler) handler = [this](const HttpRequest& r) { return echo(r, gate_); };
    server_ = std::make_unique<HttpServer>(io_, std::move(address), 0, std::move(handler), limits);
    served_ = std::async(std::launch::async, [this] { return server_->ListenAndServe(); });
    port_ = server_->BoundPort(10s);
    ASSERT_NE(port_, 0) << "not listening";
  }

  bool ServingEnded() { return served_.wait_for(10s) == std::future_status::ready; }

  std::string Raw(std::string_view request) { return SendRaw("127.0.0.1", port_, request); }

  // A budget for the server, outliving it and the connections that give back to it.
  utils::MemoryBudget& Budget(uint64_t limit) {
    budget_ = std::make_unique<utils::MemoryBudget>(limit);
    return *budget_;
  }

  std::unique_ptr<utils::MemoryBudget> budget_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_{io_.get_executor()};
  std::vector<std::thread> ioThreads_;
  std::unique_ptr<HttpServer> server_;
  std::future<utils::Error> served_;
  Gate gate_;
  int port_ = 0;
};

}  // namespace

TEST_F(HttpServerTest, PassesTheRequestAndWritesTheWholeAnswer) {
  Start();
  auto reply = HttpGet("127.0.0.1", port_, "/created%2Fx?a=1&b", {{"X-Test", "yes"}});
  ASSERT_EQ(reply.error, "");
  EXPECT_EQ(reply.status, 201);
  EXPECT_EQ(reply.body, "GET /created/x a=1&b yes");
  EXPECT_EQ(reply.Header("Content-Length"), std::to_string(reply.body.size()));
  EXPECT_EQ(reply.Header("X-Handler"), "echo");
  EXPECT_EQ(reply.Header("Content-Type"), "text/plain");
  EXPECT_TRUE(reply.HasHeader("Date"));
}

TEST_F(HttpServerTest, KeepsConnectionsAliveAndAnswersPipelinedRequestsInOrder) {
  Start();
  HttpConnection c("127.0.0.1", port_);
  ASSERT_TRUE(c.Connected()) << c.Error();
  EXPECT_EQ(c.Request("GET", "/one").body, "GET /one  ");
  EXPECT_EQ(c.Request("POST", "/two").body, "POST /two  ");
  ASSERT_TRUE(c.Send("GET /three HTTP/1.1\r\nHost: h\r\n\r\nGET /four HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(c.ReadReply().body, "GET /three  ");
  EXPECT_EQ(c.ReadReply().body, "GET /four  ");
  ASSERT_TRUE(c.Send("GET /five HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  auto kept = c.ReadReply();
  EXPECT_EQ(kept.body, "GET /five  ");
  EXPECT_EQ(kept.Header("Connection"), "keep-alive");
  EXPECT_EQ(c.Request("GET", "/six").status, 200) << "still open";
}

TEST_F(HttpServerTest, ClosesWhenTheClientDoesNotKeepAlive) {
  Start();
  for (const char* request : {"GET /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", "GET /x HTTP/1.0\r\n\r\n"}) {
    SCOPED_TRACE(request);
    HttpConnection c("127.0.0.1", port_);
    ASSERT_TRUE(c.Send(request));
    EXPECT_EQ(c.ReadReply().status, 200);
    EXPECT_TRUE(c.WaitClosed(10s));
  }
}

TEST_F(HttpServerTest, HeadAnswersTheHeadOfGetWithoutItsBody) {
  Start();
  std::string raw = Raw("HEAD /page HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  size_t used = 0;
  auto reply = ParseHttpReply(raw, true, &used);
  ASSERT_EQ(reply.error, "") << raw;
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(used, raw.size()) << "no body bytes after the head";
  EXPECT_EQ(reply.Header("Content-Length"), std::to_string(std::string("HEAD /page  ").size()));
}

// The metrics answer later, from another thread, with a body shared by
// several connections, or at once when nothing else was under way: written
// whole, its length in the head, for GET and HEAD alike, with the header
// fields the deferred answer carried, and the connection serves on.
TEST_F(HttpServerTest, WritesADeferredAnswerWithASharedBodyOnceItComes) {
  auto shared = std::make_shared<const std::string>("one body for every scrape\n");
  Start({}, "127.0.0.1", [this, shared](const HttpRequest& r) {
    HttpResponse later;
    later.SetHeader("X-Middleware", "passed");
    later.deferred = [this, shared, method = r.method, now = r.path == "/now"](server::http::Reply reply) {
      auto answer = [shared, method, reply] {
        HttpResponse out;
        out.SetHeader("Content-Type", "text/plain");
        out.SetHeader("X-Method", method);
        out.sharedBody = shared;
        reply(std::move(out));
      };
      if (now)
        answer();
      else
        boost::asio::post(io_, answer);
    };
    return later;
  });
  HttpConnection c("127.0.0.1", port_);
  ASSERT_TRUE(c.Connected()) << c.Error();
  ASSERT_TRUE(c.Send("GET /a HTTP/1.1\r\nHost: h\r\n\r\nHEAD /b HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto got = c.ReadReply();
  EXPECT_EQ(got.body, *shared);
  EXPECT_EQ(got.Header("X-Method"), "GET");
  EXPECT_EQ(got.Header("X-Middleware"), "passed");
  auto head = c.ReadReply(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.Header("X-Method"), "HEAD");
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(shared->size()));
  auto now = c.Request("GET", "/now");
  EXPECT_EQ(now.body, *shared) << "still open";
  EXPECT_EQ(now.Header("X-Middleware"), "passed");
  // The connection lets go of the body once written (the exposition reuses
  // its buffer then); the handler keeps its own reference.
  EXPECT_TRUE(testsupport::Eventually([&] { return shared.use_count() == 2; }, 10s));
}

TEST_F(HttpServerTest, RefusesRequestsItCannotReadAndCloses) {
  server::http::HttpServerLimits limits;
  limits.headerLimit = 1024;
  limits.bodyLimit = 16;
  Start(limits);
  struct Case {
    std::string name, request;
    int status;
    std::string body;
  } cases[] = {
      {"not HTTP", "BLAH\r\n\r\n", 400, "400 Bad Request"},
      {"no Host", "GET /x HTTP/1.1\r\n\r\n", 400, "400 Bad Request: missing required Host header"},
      {"two Hosts", "GET /x HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, "400 Bad Request: too many Host headers"},
      {"broken escape", "GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n", 400, "400 Bad Request: invalid request target"},
      {"huge header", "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(2000, 'x') + "\r\n\r\n", 431,
       "431 Request Header Fields Too Large"},
      {"huge body", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'b'), 413,
       "413 Payload Too Large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = ParseHttpReply(Raw(c.request));  // Raw returns once the server closed
    ASSERT_EQ(reply.error, "");
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(reply.Header("Connection"), "close");
  }
  auto small =
      ParseHttpReply(Raw("POST /ok HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello"));
  EXPECT_EQ(small.status, 200) << "a body within the limit is fine";
}

// The header as a whole may be large, but Beast stores one field in at most
// 64 KiB and throws beyond that, outside the session's coroutine: the field
// must be refused before it gets there. Up to the bound a field is fine.
TEST_F(HttpServerTest, OneOversizedHeaderFieldIsRefusedAndTheServerServesOn) {
  Start();
  constexpr size_t kBound = 0xFFFF - 2;
  struct Case {
    std::string name, request;
    int status;
  } cases[] = {
      {"value at the bound",
       "GET /ok HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(kBound, 'v') + "\r\nConnection: close\r\n\r\n", 200},
      {"value one past", "GET /ok HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(kBound + 1, 'v') + "\r\n\r\n", 431},
      {"value of 1,000,000 bytes", "GET /ok HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(1000000, 'v') + "\r\n\r\n",
       431},
      {"name of 100 KB", "GET /ok HTTP/1.1\r\nHost: h\r\n" + std::string(100000, 'n') + ": v\r\n\r\n", 431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = ParseHttpReply(Raw(c.request));
    ASSERT_EQ(reply.error, "");
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(HttpGet("127.0.0.1", port_, "/after").status, 200) << "still serving";
  }
}

// A client that resets the connection before its answer is written: the
// route that made the answer hears of it, with the connection in the text.
TEST_F(HttpServerTest, AFailedWriteIsReportedToTheRouteThatAnswered) {
  std::promise<std::string> failure;
  Start({}, "127.0.0.1", [&](const HttpRequest& r) {
    gate_.Pass();
    HttpResponse out;
    out.body = std::string(4 << 20, 'x');  // more than the socket buffers take
    if (r.path == "/reported") out.onWriteFailure = [&failure](const utils::Error& e) { failure.set_value(e.Text()); };
    return out;
  });
  const int fd = sendRequest(port_, "/reported");
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(gate_.WaitEntered());
  linger reset{1, 0};  // close with a reset, not an orderly end
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
  gate_.Open();

  auto reported = failure.get_future();
  ASSERT_EQ(reported.wait_for(20s), std::future_status::ready) << "no report of the failed write";
  EXPECT_THAT(reported.get(), ::testing::MatchesRegex("write tcp 127\\.0\\.0\\.1:[0-9]+->127\\.0\\.0\\.1:[0-9]+: "
                                                      "write: (connection reset by peer|broken pipe)"));
  EXPECT_EQ(HttpGet("127.0.0.1", port_, "/quiet").body.size(), 4u << 20) << "the server serves on";
}

TEST_F(HttpServerTest, ExpectContinueGetsTheGoAhead) {
  Start();
  HttpConnection c("127.0.0.1", port_);
  ASSERT_TRUE(c.Send("POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n"));
  EXPECT_EQ(c.ReadReply().status, 100);
  ASSERT_TRUE(c.Send("abc"));
  EXPECT_EQ(c.ReadReply().body, "POST /up  ");
}

TEST_F(HttpServerTest, ABodyIsDroppedAndAChunkedOneEndsTheConnection) {
  Start();
  HttpConnection c("127.0.0.1", port_);
  ASSERT_TRUE(c.Send("POST /sized HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello"));
  EXPECT_EQ(c.ReadReply().body, "POST /sized  ");
  // The final chunk with a trailer, the shape that trips Beast's chunk parser.
  ASSERT_TRUE(
      c.Send("POST /chunked HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n"
             "Expect: 100-continue\r\n\r\n0\r\nhello\r\n0\r\nM=x\r\n\r\n"));
  auto answer = c.ReadReply();
  EXPECT_EQ(answer.status, 200) << "answered at once, no 100 Continue first";
  EXPECT_EQ(answer.body, "POST /chunked  ");
  EXPECT_TRUE(c.WaitClosed(10s)) << "the unread body cannot be skipped, so the connection ends";
}

TEST_F(HttpServerTest, AHandlerExceptionDropsOnlyItsConnection) {
  Start();
  EXPECT_EQ(Raw("GET /boom HTTP/1.1\r\nHost: h\r\n\r\n"), "") << "closed without an answer";
  EXPECT_EQ(HttpGet("127.0.0.1", port_, "/after").status, 200);
}

// A route handler that throws is a bug in that route: the exception is
// logged with the peer, its connection ends without an answer, and every
// other connection, new or already open, is served as before.
TEST_F(HttpServerTest, AThrowingRouteEndsItsConnectionAndTheServerServesOn) {
  auto log = std::make_shared<loggertest::CaptureOutput>();
  logger::Init(log, "info");
  auto router = std::make_shared<server::http::Router>();
  ASSERT_FALSE(router->Handle("/ok", [](const HttpRequest&) {
    HttpResponse out;
    out.body = "fine";
    return out;
  }));
  ASSERT_FALSE(
      router->Handle("/boom", [](const HttpRequest&) -> HttpResponse { throw std::runtime_error("route exploded"); }));
  ASSERT_FALSE(router->Handle("/odd", [](const HttpRequest&) -> HttpResponse { throw 42; }));
  Start({}, "127.0.0.1", [router](const HttpRequest& r) { return router->Serve(r); });

  struct Case {
    const char* target;
    const char* logged;  // the end of the log line
  } cases[] = {
      {"/boom", "ended by an exception: route exploded"},
      {"/odd", "ended by an exception"},
  };
  HttpConnection bystander("127.0.0.1", port_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    HttpConnection victim("127.0.0.1", port_);
    ASSERT_EQ(victim.Request("GET", "/ok").body, "fine");
    ASSERT_TRUE(victim.Send(std::string("GET ") + c.target + " HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_TRUE(victim.WaitClosed(10s)) << "the connection ends";
    EXPECT_EQ(victim.ReadReply().status, 0) << "without an answer";
    EXPECT_TRUE(testsupport::Eventually(
        [&] {
          for (const std::string& line : log->Lines())
            if (line.find("task http connection 127.0.0.1:") != std::string::npos &&
                line.ends_with(std::string(c.logged) + "\n"))
              return true;
          return false;
        },
        10s))
        << testing::PrintToString(log->Lines());
    EXPECT_EQ(HttpGet("127.0.0.1", port_, "/ok").body, "fine") << "a new connection";
    EXPECT_EQ(bystander.Request("GET", "/ok").body, "fine") << "an open connection";
  }
  logger::InitDefaultLog();
}

TEST_F(HttpServerTest, SilentClientsAreCut) {
  server::http::HttpServerLimits limits;
  limits.readTimeout = 200ms;
  limits.idleTimeout = 200ms;
  Start(limits);
  HttpConnection halfRequest("127.0.0.1", port_), idle("127.0.0.1", port_);
  ASSERT_TRUE(halfRequest.Send("GET / HTTP/1.1\r\nHo"));
  EXPECT_EQ(idle.Request("GET", "/").status, 200);
  EXPECT_TRUE(halfRequest.WaitClosed(10s));
  EXPECT_TRUE(idle.WaitClosed(10s));
}

TEST_F(HttpServerTest, ListensOnNamesAndEveryAddress) {
  for (const char* address : {"localhost", ""}) {
    SCOPED_TRACE(address);
    Start({}, address);
    EXPECT_EQ(HttpGet("127.0.0.1", port_, "/").status, 200);
    EXPECT_EQ(Ended(server_->Shutdown(5s)), Outcome::Done);
    ASSERT_TRUE(ServingEnded());
  }
}

TEST_F(HttpServerTest, ListensOnABracketedIpv6Literal) {
  int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 loopback{};
  loopback.sin6_family = AF_INET6;
  loopback.sin6_addr = in6addr_loopback;
  bool haveV6 = probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback) == 0;
  if (probe >= 0) ::close(probe);
  if (!haveV6) GTEST_SKIP() << "no IPv6 loopback here";
  Start({}, "[::1]");
  EXPECT_EQ(HttpGet("::1", port_, "/").status, 200);
}

TEST_F(HttpServerTest, ATakenPortGivesTheBindError) {
  Start();
  HttpServer second(io_, "127.0.0.1", port_, [](const HttpRequest&) { return HttpResponse{}; });
  EXPECT_EQ(second.ListenAndServe().Text(),
            "listen tcp 127.0.0.1:" + std::to_string(port_) + ": bind: address already in use");
  EXPECT_EQ(second.BoundPort(), 0);
}

TEST(HttpServerListen, ReportsUnusableAddresses) {
  struct Case {
    std::string address;
    int64_t port;
    std::string want;
  } cases[] = {
      {"::1", 8080, "listen tcp: address ::1:8080: too many colons in address"},
      {"[::1", 8080, "listen tcp: address [::1:8080: missing ']' in address"},
      {"127.0.0.1", 70000, "listen tcp: address 70000: invalid port"},
      {"127.0.0.1", -1, "listen tcp: address -1: invalid port"},
      {"192.0.2.1", 0, "listen tcp 192.0.2.1:0: bind: cannot assign requested address"},
  };
  boost::asio::io_context io;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    HttpServer s(io, c.address, c.port, [](const HttpRequest&) { return HttpResponse{}; });
    EXPECT_EQ(s.Addr(), c.address + ":" + std::to_string(c.port));
    EXPECT_EQ(s.ListenAndServe().Text(), c.want);
    EXPECT_EQ(s.BoundPort(1s), 0);
  }
}

// The scenario of a stop while a scrape hangs: the deadline passes, the
// outcome says so, and Shutdown still returns.
TEST_F(HttpServerTest, ShutdownTimesOutOnASlowRequestAndStillReturns) {
  Start();
  auto slow = std::async(std::launch::async, [this] { return HttpGet("127.0.0.1", port_, "/slow", {}, 20s); });
  ASSERT_TRUE(gate_.WaitEntered());
  EXPECT_EQ(Ended(server_->Shutdown(1s)), Outcome::TimedOut);
  ASSERT_TRUE(ServingEnded());
  EXPECT_FALSE(served_.get()) << "a shutdown is no serving error";
  gate_.Open();
  EXPECT_EQ(slow.get().status, 0) << "the late answer is not sent on a forced-closed connection";
}

TEST_F(HttpServerTest, ShutdownWaitsForARequestInProgress) {
  Start();
  auto slow = std::async(std::launch::async, [this] { return HttpGet("127.0.0.1", port_, "/slow", {}, 20s); });
  ASSERT_TRUE(gate_.WaitEntered());
  auto outcome = std::async(std::launch::async, [this] { return server_->Shutdown(20s); });
  ASSERT_TRUE(ServingEnded()) << "ListenAndServe returns as soon as accepting stops";
  EXPECT_FALSE(served_.get());
  EXPECT_NE(HttpGet("127.0.0.1", port_, "/late", {}, 5s).error, "") << "no new connections";
  EXPECT_EQ(outcome.wait_for(0s), std::future_status::timeout) << "still waiting for the slow request";
  gate_.Open();
  auto reply = slow.get();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.Header("Connection"), "close");
  EXPECT_EQ(Ended(outcome.get()), Outcome::Done);
  EXPECT_EQ(Ended(server_->Shutdown(1s)), Outcome::Done) << "a second call finds nothing left";
}

TEST_F(HttpServerTest, ShutdownClosesIdleConnections) {
  Start();
  HttpConnection keptAlive("127.0.0.1", port_), silent("127.0.0.1", port_);
  EXPECT_EQ(keptAlive.Request("GET", "/").status, 200);
  ASSERT_TRUE(silent.Connected());
  EXPECT_EQ(Ended(server_->Shutdown(10s)), Outcome::Done);
  EXPECT_TRUE(keptAlive.WaitClosed(10s));
  EXPECT_TRUE(silent.WaitClosed(10s));
}

TEST_F(HttpServerTest, ShutdownBeforeServingMakesListenAndServeReturnAtOnce) {
  server_ = std::make_unique<HttpServer>(io_, "127.0.0.1", 0, [](const HttpRequest&) { return HttpResponse{}; });
  EXPECT_EQ(Ended(server_->Shutdown(1s)), Outcome::Done);
  EXPECT_FALSE(server_->ListenAndServe());
  EXPECT_EQ(server_->BoundPort(), 0);
}

TEST_F(HttpServerTest, ConnectionsBeyondTheCapWaitInTheBacklogUntilOneEnds) {
  server::http::HttpServerLimits limits;
  limits.maxConnections = 2;
  Start(limits);
  auto first = std::make_unique<HttpConnection>("127.0.0.1", port_);
  HttpConnection second("127.0.0.1", port_);
  ASSERT_EQ(first->Request("GET", "/a").status, 200);
  ASSERT_EQ(second.Request("GET", "/b").status, 200);

  // The kernel completes the third connection, but nobody reads its request.
  const int third = sendRequest(port_, "/c");
  ASSERT_GE(third, 0);
  pollfd answered{third, POLLIN, 0};
  EXPECT_EQ(::poll(&answered, 1, 500), 0) << "served beyond the cap";

  first.reset();  // a slot comes free: the waiting connection is served
  EXPECT_EQ(::poll(&answered, 1, 10000), 1) << "still waiting after a slot came free";
  char head[16] = {};
  EXPECT_GT(::recv(third, head, sizeof head - 1, 0), 0);
  EXPECT_THAT(head, ::testing::StartsWith("HTTP/1.1 200"));
  ::close(third);
}

TEST_F(HttpServerTest, LargeRequestHeadsTakeFromTheBudgetAndOneThatFindsNoRoomGetsA503) {
  // The holder below takes two steps of 64 KiB; the refused head finds room
  // for one step only.
  utils::MemoryBudget& budget = Budget(200 * 1024);
  server::http::HttpServerLimits limits;
  limits.budget = &budget;
  Start(limits);
  // Fields of 40 KiB, each below the bound on one field.
  const auto fields = [](int n, char c) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "X-Big" + std::to_string(i) + ": " + std::string(40 * 1024, c) + "\r\n";
    return out;
  };
  const std::string head = "GET /big HTTP/1.1\r\nHost: h\r\n";

  // Within the free part, nothing is taken.
  EXPECT_EQ(HttpGet("127.0.0.1", port_, "/small", {{"X-Test", std::string(8000, 's')}}).status, 200);
  EXPECT_EQ(budget.Used(), 0u);

  // One head holds most of the budget, unfinished...
  HttpConnection holder("127.0.0.1", port_);
  ASSERT_TRUE(holder.Send(head + fields(2, 'h') + "X-Last: h"));
  ASSERT_TRUE(testsupport::Eventually([&] { return budget.Used() == 128u * 1024; }));
  // ...so the next large one finds no room.
  const std::string refused = Raw(head + fields(5, 'r') + "\r\n");
  EXPECT_EQ(ParseHttpReply(refused).status, 503) << refused.substr(0, 200);
  EXPECT_THAT(ParseHttpReply(refused).body, ::testing::HasSubstr("short of memory for request headers"));

  // Finished, the holder's head is served and its share given back.
  ASSERT_TRUE(holder.Send("\r\n\r\n"));
  EXPECT_EQ(holder.ReadReply().status, 200);
  EXPECT_TRUE(testsupport::Eventually([&] { return budget.Used() == 0; }));
}

TEST_F(HttpServerTest, WhenMemoryRunsShortTheAnswerLongestUnreadIsCut) {
  auto log = std::make_shared<loggertest::CaptureOutput>();
  logger::Init(log, "info");
  utils::MemoryBudget& budget = Budget(1024);
  server::http::HttpServerLimits limits;
  limits.budget = &budget;
  constexpr size_t kBody = 16 << 20;  // far more than the socket buffers take
  Start(limits, "127.0.0.1", [](const HttpRequest&) {
    HttpResponse out;
    out.body = std::string(kBody, 'x');
    return out;
  });
  HttpConnection reader("127.0.0.1", port_, 10s);
  ASSERT_TRUE(reader.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));  // and reads nothing
  ASSERT_TRUE(budget.TryTake(1024));

  // Each failed take asks for room; once the write has lasted kStalledWrite
  // its connection is closed.
  const auto cut = [&] {
    for (const std::string& line : log->Lines())
      if (line.find("closed a connection whose client had not read its answer") != std::string::npos) return true;
    return false;
  };
  ASSERT_TRUE(testsupport::Eventually([&] {
    EXPECT_FALSE(budget.TryTake(1));
    return cut();
  })) << "the reader that never read was not cut";
  EXPECT_TRUE(reader.WaitClosed(10s)) << "its connection ends, before the whole answer";
  budget.Give(1024);
  EXPECT_EQ(HttpGet("127.0.0.1", port_, "/").body.size(), kBody) << "the server serves on";
}
