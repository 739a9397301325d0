#pragma once
// The signal watcher of the service.

#include <functional>

namespace boost::asio {
class io_context;
}

namespace utils::async {

// From now on SIGINT and SIGTERM are caught on `io`. The first one is logged
// ("service received signal: interrupt|terminated") and `onSignal` is called
// once; later ones stay caught and are ignored, so a stop already under way is
// never cut short and no signal falls back to its default action.
void HandleSignals(boost::asio::io_context& io, std::function<void()> onSignal);

}  // namespace utils::async
