#include "mailsink/sink.h"

#include <unistd.h>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstdio>
#include <list>

#include "async/spawn.h"
#include "mailsink/line_splitter.h"
#include "utils/printable.h"

namespace mailsink {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using boost::system::error_code;
using utils::Error;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

std::string shortHostname() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "localhost";
  return buf;
}

}  // namespace

struct Sink::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& io, SinkOptions o)
      : io(io),
        options(std::move(o)),
        writer(options.maildir),
        router(options.maildirRoot),
        acceptor(io),
        hostname(shortHostname()) {}

  bool routed() const { return !options.maildirRoot.empty(); }

  awaitable<void> acceptLoop();
  awaitable<void> serve(std::list<tcp::socket>::iterator socket);
  // Reads some bytes or gives up at `deadline` (0 bytes, timedOut set).
  awaitable<std::size_t> readSome(tcp::socket& socket, asio::mutable_buffer buffer,
                                  std::chrono::steady_clock::time_point deadline, bool& timedOut);
  awaitable<bool> send(tcp::socket& socket, const std::string& bytes);
  utils::Result<std::string> deliver(const Envelope& envelope, const std::string& content);

  asio::io_context& io;
  SinkOptions options;
  MaildirWriter writer;  // unused when routed()
  MaildirRouter router;  // used only when routed()
  tcp::acceptor acceptor;
  std::string hostname;
  std::list<tcp::socket> open;  // every connection being served, for Stop
  bool stopped = false;
};

Sink::Sink(asio::io_context& io, SinkOptions options) : impl_(std::make_shared<Impl>(io, std::move(options))) {}

Sink::~Sink() { Stop(); }

Error Sink::Listen() {
  if (Error e = impl_->routed() ? impl_->router.Prepare() : impl_->writer.Prepare()) return e;
  error_code ec;
  const asio::ip::address address = asio::ip::make_address(impl_->options.address, ec);
  if (ec) return Error(fmt::format("not an IP address: {}", impl_->options.address));
  const tcp::endpoint endpoint(address, impl_->options.port);
  tcp::acceptor& acceptor = impl_->acceptor;
  if (acceptor.open(endpoint.protocol(), ec); !ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return Error(fmt::format("cannot listen on {}: {}", impl_->options.address + ":" + std::to_string(endpoint.port()),
                             ec.message()));
  return {};
}

uint16_t Sink::Port() const {
  error_code ec;
  const tcp::endpoint local = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : local.port();
}

void Sink::Start() { async::Spawn(impl_->io.get_executor(), "mail sink accept loop", impl_->acceptLoop()); }

void Sink::Stop() {
  impl_->stopped = true;
  error_code ignored;
  impl_->acceptor.close(ignored);
  for (tcp::socket& socket : impl_->open) socket.close(ignored);
}

awaitable<void> Sink::Impl::acceptLoop() {
  auto self = shared_from_this();  // the loop may outlive the Sink object
  while (!stopped) {
    auto [ec, socket] = co_await acceptor.async_accept(kNoThrow);
    if (ec == asio::error::operation_aborted || stopped) co_return;
    if (ec) continue;  // a client that vanished before accept, or a full fd table
    if (open.size() >= options.maxConnections) {
      const std::string busy = "421 4.3.2 too many connections, try again later\r\n";
      error_code ignored;
      asio::write(socket, asio::buffer(busy), ignored);  // one short line into an empty send buffer
      continue;
    }
    open.push_front(std::move(socket));
    async::Spawn(io.get_executor(), "mail sink session", serve(open.begin()));
  }
}

awaitable<std::size_t> Sink::Impl::readSome(tcp::socket& socket, asio::mutable_buffer buffer,
                                            std::chrono::steady_clock::time_point deadline, bool& timedOut) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(io, deadline);
  auto first = co_await (socket.async_read_some(buffer, kNoThrow) || timer.async_wait(kNoThrow));
  if (first.index() == 1) {
    timedOut = true;
    co_return 0;
  }
  auto [ec, n] = std::get<0>(first);
  co_return ec ? 0 : n;
}

awaitable<bool> Sink::Impl::send(tcp::socket& socket, const std::string& bytes) {
  using namespace asio::experimental::awaitable_operators;
  // A client that stops reading is as idle as one that stops writing.
  asio::steady_timer timer(io, options.idleTimeout);
  auto first = co_await (asio::async_write(socket, asio::buffer(bytes), kNoThrow) || timer.async_wait(kNoThrow));
  co_return first.index() == 0 && !std::get<0>(std::get<0>(first));
}

utils::Result<std::string> Sink::Impl::deliver(const Envelope& envelope, const std::string& content) {
  // Written on the event loop: probe messages are small and the sink is a
  // test tool, so a short fsync pause of the other sessions is acceptable.
  utils::Result<std::string> name = routed() ? router.Deliver(envelope.recipients, content) : writer.Deliver(content);
  if (!name) {
    std::fprintf(stderr, "pellor-mailsink: delivery failed: %s\n", name.error().Text().c_str());
    return name.error();
  }
  std::string where = routed() ? *name : "new/" + *name;
  // Addresses come from clients: keep control bytes out of the log.
  const std::string sender =
      utils::Printable(envelope.sender, std::string_view::npos, utils::Unprintable::ControlsAsQuestionMarks);
  std::fprintf(stderr, "pellor-mailsink: delivered %s (%zu bytes) from <%s> to %zu recipient(s)\n", where.c_str(),
               content.size(), sender.c_str(), envelope.recipients.size());
  return where;
}

awaitable<void> Sink::Impl::serve(std::list<tcp::socket>::iterator it) {
  auto self = shared_from_this();
  tcp::socket& socket = *it;
  RecipientFilter filter;
  if (routed()) filter = &MaildirRouter::Refusal;
  Session session(
      options.limits, hostname, [this](const Envelope& e, const std::string& content) { return deliver(e, content); },
      std::move(filter));
  LineSplitter splitter(options.limits.maxLineBytes);
  std::array<char, 4096> chunk{};
  // One deadline per command, and one for a message's whole data section:
  // a deadline per read would let a client that sends a byte now and then
  // hold its connection, and with enough of them every slot, for ever.
  const auto now = [] { return std::chrono::steady_clock::now(); };
  auto deadline = now() + options.idleTimeout;
  bool open = co_await send(socket, session.Greeting());
  while (open) {
    while (std::optional<Line> line = splitter.Next()) {
      const bool wasInData = session.InData();
      const Answer answer = line->overlong ? session.OnOverlongLine() : session.OnLine(line->text);
      if (!wasInData && session.InData())
        deadline = now() + options.messageTimeout;
      else if (!session.InData())
        deadline = now() + options.idleTimeout;  // the next command's
      if (!answer.reply.empty()) open = co_await send(socket, answer.reply);
      if (!open || answer.close) {
        open = false;
        break;
      }
    }
    if (!open) break;
    bool timedOut = false;
    const std::size_t n = co_await readSome(socket, asio::buffer(chunk), deadline, timedOut);
    if (timedOut) {
      // Named, not a temporary of the co_await: g++ 12 destroys those twice.
      const std::string reply = session.InData() ? session.MessageTimeoutReply() : session.IdleTimeoutReply();
      co_await send(socket, reply);
    }
    if (n == 0) break;
    splitter.Feed(std::string_view(chunk.data(), n));
  }
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
  this->open.erase(it);
}

}  // namespace mailsink
