#pragma once
// The signal watcher of the service.

#include <functional>

namespace boost::asio {
class io_context;
}

namespace async {

// From now on SIGINT and SIGTERM are caught on `io`. The first one is logged
// ("service received signal: interrupt|terminated") and `onSignal` is called
// once; later ones stay caught and are ignored, so a stop already under way is
// never cut short and no signal falls back to its default action.
void HandleSignals(boost::asio::io_context& io, std::function<void()> onSignal);

// From now on SIGHUP is caught on `io`: each one is logged ("service
// received signal: hangup") and calls `onHangup`, which must return soon
// (hand long work to a thread of its own). Without it a SIGHUP ends the
// process, its default action.
void HandleHangups(boost::asio::io_context& io, std::function<void()> onHangup);

// SIGPIPE is ignored for the whole process. Every socket write already
// handles its error; without this, a line written to a standard output whose
// reader has gone (a closed pipe) would kill the process mid-stop. Call it
// first thing in main, before any thread starts.
void IgnoreBrokenPipes();

}  // namespace async
