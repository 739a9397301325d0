#pragma once
// The one way the service starts a task. An exception that escapes a task is
// a bug in that task, not a reason to lose the whole service: it is logged
// at error level on the application logger and ends that task only — one
// request, one probe, one poll — never the process.
//
// Thread-safety: Spawn may be called from any thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>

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

}  // namespace async
