#include "async/signal.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <memory>

#include "logger/logger.h"

namespace async {
namespace {

const char* SignalName(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    case SIGHUP: return "hangup";
    default: return "unknown signal";
  }
}

// Keeps waiting for ever so the signals stay caught; only the first one acts.
void Watch(std::shared_ptr<boost::asio::signal_set> signals, std::shared_ptr<std::function<void()>> onSignal) {
  signals->async_wait([signals, onSignal](const boost::system::error_code& ec, int sig) {
    if (ec) return;  // the io_context is going away
    if (*onSignal) {
      logger::Infof("service received signal: {}", SignalName(sig));
      auto fn = std::move(*onSignal);
      *onSignal = nullptr;
      fn();
    }
    Watch(signals, onSignal);
  });
}

// Every hangup acts; the wait is renewed first, so one that comes while
// `onHangup` runs is not lost.
void WatchHangups(std::shared_ptr<boost::asio::signal_set> signals, std::shared_ptr<std::function<void()>> onHangup) {
  signals->async_wait([signals, onHangup](const boost::system::error_code& ec, int sig) {
    if (ec) return;  // the io_context is going away
    WatchHangups(signals, onHangup);
    logger::Infof("service received signal: {}", SignalName(sig));
    (*onHangup)();
  });
}

}  // namespace

void HandleHangups(boost::asio::io_context& io, std::function<void()> onHangup) {
  WatchHangups(std::make_shared<boost::asio::signal_set>(io, SIGHUP),
               std::make_shared<std::function<void()>>(std::move(onHangup)));
}

void IgnoreBrokenPipes() { std::signal(SIGPIPE, SIG_IGN); }

void HandleSignals(boost::asio::io_context& io, std::function<void()> onSignal) {
  auto signals = std::make_shared<boost::asio::signal_set>(io, SIGINT, SIGTERM);
  Watch(signals, std::make_shared<std::function<void()>>(std::move(onSignal)));
}

}  // namespace async
