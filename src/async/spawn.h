#pragma once
// The one way the service starts a task. An exception that escapes a task is
// a bug in that task, not a reason to lose the whole service: it is logged
// at error level on the application logger and ends that task only — one
// request, one probe, one poll — never the process. A task whose caller
// waits for its result (SpawnAndWait) hands that caller an error instead.
//
// Thread-safety: Spawn and SpawnAndWait may be called from any thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "utils/error.h"

namespace async {

// Called once when the task has ended: `failed` tells whether an exception
// escaped it (already logged by then).
using TaskEnd = std::function<void(bool failed)>;

// Starts `task` on `executor`. `name` says in the log line which task it was
// ("http connection", "prober demo", ...).
void Spawn(const boost::asio::any_io_executor& executor, std::string name, boost::asio::awaitable<void> task,
           TaskEnd onEnd = {});

// The log line's text for an exception that escaped the task `name`.
std::string EscapedExceptionText(const std::string& name, const std::exception_ptr& error);

// Logs the exception that escaped the task `name`, as Spawn does, and gives
// the error its waiting caller gets: "<errorPrefix>: <what>".
utils::Error EscapedExceptionError(const std::string& name, std::string_view errorPrefix,
                                   const std::exception_ptr& error);

namespace detail {
// co_spawn needs a result it can make empty; a utils::Result cannot be.
template <typename T>
boost::asio::awaitable<std::optional<T>> optionalResult(boost::asio::awaitable<T> task) {
  co_return co_await std::move(task);
}
}  // namespace detail

// Runs `task` on `executor` (a strand of its own, say) and waits for what it
// returns: a utils::Error or a utils::Result<...>. An exception that escapes
// the task is logged (EscapedExceptionError) and comes back as an error, so
// the caller lives on: "smtp: std::bad_alloc" with `errorPrefix` "smtp".
template <typename T>
requires std::is_constructible_v<T, utils::Error> boost::asio::awaitable<T> SpawnAndWait(
    boost::asio::any_io_executor executor, std::string name, boost::asio::awaitable<T> task,
    std::string_view errorPrefix) {
  std::exception_ptr escaped;
  try {
    std::optional<T> result =
        co_await boost::asio::co_spawn(executor, detail::optionalResult(std::move(task)), boost::asio::use_awaitable);
    co_return *std::move(result);
  } catch (...) {
    escaped = std::current_exception();
  }
  co_return T(EscapedExceptionError(name, errorPrefix, escaped));
}

}  // namespace async
