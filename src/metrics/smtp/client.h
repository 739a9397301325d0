#pragma once
// One SMTP submission of a probe message: connect, greeting, EHLO (HELO as
// fallback), STARTTLS when offered, AUTH PLAIN when a user name is set,
// MAIL, RCPT, DATA, the message, and the close.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>

#include "metrics/config.h"
#include "utils/error.h"

namespace metrics::smtp {

// Runs one complete client dialogue with cfg.SMTPHost:cfg.SMTPPort and returns
// only after the connection is closed. Uses cfg's SMTPHost, SMTPPort,
// Username, Password, From and To.
//
// Returns an empty error on success; otherwise the text of the first step that
// failed: a refused reply as "%03d %s" (lines of a multi-line reply joined by
// "\n"), the network or TLS layer's text, a client-side refusal ("unencrypted
// connection", "wrong host name", "smtp: A line must not contain CR or LF"),
// or "smtp: timed out ..." naming the step. A refusal of the end of data does
// not count: the message has been handed over. Credentials never appear in an
// error text and never travel in the clear except to localhost, 127.0.0.1 or
// ::1.
//
// Every network wait is bounded by limits::kStep and the whole call by
// `deadline`. Logs nothing and never retries. Calls for different servers may
// run at the same time on any executor: each has its own connection and strand.
boost::asio::awaitable<utils::Error> SendMail(std::string message, ServerConfig cfg,
                                              std::chrono::steady_clock::time_point deadline);

}  // namespace metrics::smtp
