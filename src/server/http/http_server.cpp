#include "server/http/http_server.h"

#include <fmt/format.h>
#include <sys/resource.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/spawn.h"
#include "logger/logger.h"
#include "server/http/http_server_impl.h"

namespace server::http {

namespace asio = boost::asio;
using asio::ip::tcp;
using Impl = HttpServer::Impl;

// Lines that could come in a flood under attack come at most this often.
constexpr std::chrono::minutes kRareLineInterval{1};

Impl::Impl(asio::io_context& io_, std::string address_, int64_t port_, Handler handler_, HttpServerLimits limits_)
    : io(io_),
      address(std::move(address_)),
      port(port_),
      addr(fmt::format("{}:{}", address, port)),
      handler(std::move(handler_)),
      limits(limits_),
      acceptStrand(asio::make_strand(io_)) {}

bool Impl::Admit(const std::shared_ptr<HttpSession>& session) {
  std::lock_guard lock(mu);
  if (shuttingDown) return false;
  connections.emplace(session.get(), Connection{session, false, std::nullopt});
  return true;
}

bool Impl::BeginRequest(const HttpSession* session) {
  std::lock_guard lock(mu);
  if (shuttingDown) return false;
  if (auto it = connections.find(session); it != connections.end()) it->second.busy = true;
  return true;
}

void Impl::StartWriting(const HttpSession* session) {
  std::lock_guard lock(mu);
  if (auto it = connections.find(session); it != connections.end())
    it->second.writingSince = std::chrono::steady_clock::now();
}

bool Impl::EndRequest(const HttpSession* session) {
  std::lock_guard lock(mu);
  if (auto it = connections.find(session); it != connections.end()) {
    it->second.busy = false;
    it->second.writingSince.reset();
  }
  return !shuttingDown;
}

void Impl::Forget(const HttpSession* session) {
  {
    std::lock_guard lock(mu);
    connections.erase(session);
    changed.notify_all();
  }
  // A slot is free: an accept loop waiting for one goes on.
  if (limits.maxConnections > 0)
    asio::post(acceptStrand, [self = shared_from_this()] {
      if (self->slotWait) self->slotWait->cancel();
    });
}

void Impl::CutStalledWriter() {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu);
  const Connection* oldest = nullptr;
  for (const auto& [key, connection] : connections) {
    if (!connection.writingSince || now - *connection.writingSince < kStalledWrite) continue;
    if (!oldest || *connection.writingSince < *oldest->writingSince) oldest = &connection;
  }
  if (!oldest) return;
  const auto waited = std::chrono::duration_cast<std::chrono::seconds>(now - *oldest->writingSince);
  CloseHttpSession(oldest->session);
  connections.at(oldest->session.get()).writingSince.reset();  // cut once
  ++cutsUnreported;
  if (now - lastCutLine < kRareLineInterval) return;
  logger::Warnf(
      "http: memory for answers is short: closed a connection whose client had not read its answer for {}s "
      "({} such connection(s) closed since the last line)",
      waited.count(), cutsUnreported);
  lastCutLine = now;
  cutsUnreported = 0;
}

void Impl::ReportHandshakeFailure(const std::string& connection, const std::string& why) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu);
  ++handshakeFailures;
  if (lastHandshakeLine != std::chrono::steady_clock::time_point{} && now - lastHandshakeLine < kRareLineInterval)
    return;
  logger::Warnf("http: TLS handshake error from {}: {} ({} failed handshake(s) since the last line)", connection, why,
                handshakeFailures);
  lastHandshakeLine = now;
  handshakeFailures = 0;
}

bool Impl::ShuttingDown() const {
  std::lock_guard lock(mu);
  return shuttingDown;
}

bool Impl::Forced() const {
  std::lock_guard lock(mu);
  return forced;
}

namespace {

bool outOfDescriptors(const boost::system::error_code& ec) {
  return ec.category() == boost::system::system_category() && (ec.value() == EMFILE || ec.value() == ENFILE);
}

uint64_t descriptorLimit() {
  rlimit limit{};
  return ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 0;
}

// Logs running out of descriptors once per kRareLineInterval, not once per
// retry: the accept loop meets it every few milliseconds while it lasts.
void reportDescriptorShortage(Impl& self, const boost::system::error_code& ec) {
  const auto now = std::chrono::steady_clock::now();
  ++self.descriptorShortages;
  if (self.lastDescriptorLine != std::chrono::steady_clock::time_point{} &&
      now - self.lastDescriptorLine < kRareLineInterval)
    return;
  logger::Errorf(
      "http: out of file descriptors ({}; the limit is {}): new connections wait in the listen backlog until "
      "some close ({} time(s) since the last line); raise LimitNOFILE or lower --http_max_connections",
      SystemErrorText(ec), descriptorLimit(), self.descriptorShortages);
  self.lastDescriptorLine = now;
  self.descriptorShortages = 0;
}

// Errors after which accepting can go on: resource shortage or a peer that
// gave up while queued. Anything else ends serving.
bool temporary(const boost::system::error_code& ec) {
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case ECONNRESET:
    case EAGAIN:
    case EINTR:
    case ETIMEDOUT:
    case EPROTO: return ec.category() == boost::system::system_category();
    default: return false;
  }
}

asio::awaitable<void> acceptLoop(std::shared_ptr<Impl> self) {
  using namespace std::chrono_literals;
  std::chrono::milliseconds delay{0};
  asio::steady_timer backoff(self->acceptStrand);
  asio::steady_timer slot(self->acceptStrand);
  for (;;) {
    // At the cap, the next connection waits in the listen backlog.
    while (self->limits.maxConnections > 0) {
      {
        std::lock_guard lock(self->mu);
        if (self->shuttingDown) co_return;
        if (self->connections.size() < self->limits.maxConnections) break;
      }
      slot.expires_at(asio::steady_timer::time_point::max());
      self->slotWait = &slot;
      co_await slot.async_wait(asio::as_tuple(asio::use_awaitable));
      self->slotWait = nullptr;
    }
    auto [ec, socket] =
        co_await self->acceptor->async_accept(asio::make_strand(self->io), asio::as_tuple(asio::use_awaitable));
    if (self->ShuttingDown()) co_return;
    if (!ec) {
      delay = 0ms;
      std::shared_ptr<asio::ssl::context> tls = self->onAccept ? self->onAccept() : nullptr;
      StartHttpSession(self, tcp::socket(std::move(socket)), std::move(tls));
      continue;
    }
    if (!temporary(ec)) {
      boost::system::error_code ignored;
      auto local = self->acceptor->local_endpoint(ignored);
      std::lock_guard lock(self->mu);
      self->serveError =
          fmt::format("accept tcp {}:{}: accept4: {}", local.address().to_string(), local.port(), SystemErrorText(ec));
      co_return;
    }
    // Out of descriptors, say: wait a little longer each time, up to a second.
    delay = delay == 0ms ? 5ms : std::min<std::chrono::milliseconds>(delay * 2, 1s);
    if (outOfDescriptors(ec))
      reportDescriptorShortage(*self, ec);
    else
      logger::Errorf("http: Accept error: {}; retrying in {}ms", SystemErrorText(ec), delay.count());
    backoff.expires_after(delay);
    self->backoff = &backoff;
    co_await backoff.async_wait(asio::as_tuple(asio::use_awaitable));
    self->backoff = nullptr;
    if (self->ShuttingDown()) co_return;
  }
}

// Stops accepting; runs on the accept strand. The accept loop then ends.
void closeListener(const std::shared_ptr<Impl>& self) {
  asio::post(self->acceptStrand, [self] {
    if (self->backoff) self->backoff->cancel();
    if (self->slotWait) self->slotWait->cancel();
    if (!self->acceptor || !self->acceptor->is_open()) return;
    boost::system::error_code ec;
    self->acceptor->close(ec);
    if (ec) {
      std::lock_guard lock(self->mu);
      self->closeError = fmt::format("close tcp {}: {}", self->addr, SystemErrorText(ec));
    }
  });
}

}  // namespace

HttpServer::HttpServer(asio::io_context& io, std::string address, int64_t port, Handler handler,
                       HttpServerLimits limits)
    : impl_(std::make_shared<Impl>(io, std::move(address), port, std::move(handler), limits)) {
  if (limits.budget)
    limits.budget->OnShortage([weak = std::weak_ptr<Impl>(impl_)] {
      if (auto self = weak.lock()) self->CutStalledWriter();
    });
}

HttpServer::~HttpServer() {
  std::unique_lock lock(impl_->mu);
  impl_->shuttingDown = true;
  impl_->forced = true;
  if (impl_->serving) closeListener(impl_);
  for (auto& [key, connection] : impl_->connections) CloseHttpSession(connection.session);
}

void HttpServer::OnAccept(ConnectionSetup setup) { impl_->onAccept = std::move(setup); }

const std::string& HttpServer::Addr() const { return impl_->addr; }

utils::Error HttpServer::ListenAndServe() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->shuttingDown) return {};
    if (impl_->started) return utils::Error("http: Server already started");
    impl_->started = true;
  }
  utils::Result<tcp::acceptor> listener = OpenListener(impl_->io, impl_->address, impl_->port);
  if (!listener) {
    std::lock_guard lock(impl_->mu);
    impl_->listenFailed = true;
    impl_->changed.notify_all();
    return listener.error();
  }

  {
    std::lock_guard lock(impl_->mu);
    if (impl_->shuttingDown) return {};  // the listener closes as it goes out of scope
    boost::system::error_code ec;
    impl_->boundPort = listener->local_endpoint(ec).port();
    impl_->acceptor = *std::move(listener);
    impl_->serving = true;
    impl_->changed.notify_all();
  }
  // An escaped exception (logged by Spawn) ends serving like an accept error.
  async::Spawn(impl_->acceptStrand, "http accept loop", acceptLoop(impl_), [self = impl_](bool failed) {
    std::lock_guard lock(self->mu);
    if (failed && self->serveError.empty()) self->serveError = "http: accept loop failed";
    self->serving = false;
    self->changed.notify_all();
  });
  std::unique_lock lock(impl_->mu);
  impl_->changed.wait(lock, [&] { return !impl_->serving; });
  if (impl_->shuttingDown) return {};
  return utils::Error(impl_->serveError);
}

utils::Result<HttpServer::ShutdownOutcome> HttpServer::Shutdown(std::chrono::steady_clock::duration deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  std::unique_lock lock(impl_->mu);
  impl_->shuttingDown = true;
  if (impl_->serving) closeListener(impl_);
  // Idle connections go now; busy ones close themselves after their answer.
  for (auto& [key, connection] : impl_->connections)
    if (!connection.busy) CloseHttpSession(connection.session);

  bool done = impl_->changed.wait_until(lock, until, [&] { return !impl_->serving && impl_->connections.empty(); });
  if (!done) {
    // The caller is about to end the process; leave nothing half-open.
    impl_->forced = true;
    for (auto& [key, connection] : impl_->connections) CloseHttpSession(connection.session);
    return ShutdownOutcome::TimedOut;
  }
  if (!impl_->closeError.empty()) return utils::Error(impl_->closeError);
  return ShutdownOutcome::Done;
}

int HttpServer::BoundPort(std::chrono::steady_clock::duration wait) const {
  std::unique_lock lock(impl_->mu);
  impl_->changed.wait_for(lock, wait, [&] { return impl_->serving || impl_->shuttingDown || impl_->listenFailed; });
  return impl_->serving ? impl_->boundPort : 0;
}

}  // namespace server::http
