/*
 * Starts coroutines on an executor and turns an exception that escapes one into a log line plus
 * either a flag or an error value. Spawn does this in its completion handler; a caller that waits
 * goes through EscapedExceptionError, which logs the same text first.
 */
#include "async/spawn.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <exception>

#include "logger/logger.h"

namespace async {

// Rethrowing is the only way to look inside an exception_ptr. `error` must not be null, which
// Spawn checks before calling.
std::string EscapedExceptionText(const std::string& name, const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return fmt::format("task {} ended by an exception: {}", name, e.what());
  } catch (...) {
    return fmt::format("task {} ended by an exception", name);
  }
}

void Spawn(const boost::asio::any_io_executor& executor, std::string name, boost::asio::awaitable<void> task,
           TaskEnd onEnd) {
  boost::asio::co_spawn(executor, std::move(task),
                        [name = std::move(name), onEnd = std::move(onEnd)](std::exception_ptr error) {
                          if (error) logger::Errorf("{}", EscapedExceptionText(name, error));
                          // An empty std::function would throw when called, so the default TaskEnd
                          // is skipped.
                          if (onEnd) onEnd(error != nullptr);
                        });
}

utils::Error EscapedExceptionError(const std::string& name, std::string_view errorPrefix,
                                   const std::exception_ptr& error) {
  logger::Errorf("{}", EscapedExceptionText(name, error));
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return utils::Error(fmt::format("{}: {}", errorPrefix, e.what()));
  } catch (...) {
    return utils::Error(fmt::format("{}: an exception of unknown type", errorPrefix));
  }
}

}  // namespace async
