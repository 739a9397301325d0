#pragma once
// One SMTP submission of a probe message: connect, greeting, EHLO (HELO as
// fallback), STARTTLS when offered, AUTH PLAIN when a user name is set,
// MAIL, RCPT, DATA, the message, and the close. The TLS policy can demand
// STARTTLS or TLS from the first byte instead.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>

#include "metrics/smtp/limits.h"
#include "metrics/smtp/send_report.h"
#include "utils/error.h"

namespace metrics::smtp {

enum class TlsPolicy {
  // STARTTLS when the server offers it, the clear otherwise.
  StartTls,
  // STARTTLS or nothing: a server that does not offer it (or an attacker who
  // strips the offer) fails the submission before AUTH and MAIL.
  Require,
  // TLS from the first byte, as on port 465; no STARTTLS inside.
  Implicit,
};

// How long one submission may take.
struct Bounds {
  // The whole call, connecting to closing.
  std::chrono::steady_clock::time_point deadline;
  // Each single network wait, but for the reply to the end of data: the
  // server may run content filters or a slow disk before it answers (RFC
  // 5321 suggests 10 minutes), so that reply is waited for up to the
  // deadline. Only tests change it.
  std::chrono::steady_clock::duration step = limits::kStep;
};

// Where and as whom one submission goes.
struct Settings {
  std::string host;  // as configured: a name, an IPv4 address or a bracketed IPv6 one
  int64_t port = 0;
  std::string username;  // empty: no AUTH
  std::string password;
  std::string from;  // the envelope sender
  std::string to;    // the envelope recipient
  TlsPolicy tlsPolicy = TlsPolicy::StartTls;
};

// Runs one complete client dialogue with settings.host:settings.port and
// returns only after the connection is closed.
//
// Returns an empty error on success; otherwise the text of the first step that
// failed: a refused reply as "%03d %s" (lines of a multi-line reply joined by
// "\n"), the network or TLS layer's text, a client-side refusal ("unencrypted
// connection", "wrong host name", "smtp: A line must not contain CR or LF"),
// or "smtp: timed out ..." naming the step. The reply to the end of data
// counts like any other: only a 2xx means the server took the message (a
// content filter's 554, a full disk's 452 fail the submission). A reply that
// can't be read as one fails its step, and nothing more is sent on that
// connection. Credentials never appear in an error text and never travel in
// the clear except to localhost, 127.0.0.1 or ::1.
//
// With TlsPolicy::Require a server without STARTTLS gets only QUIT and the
// error "smtp: the server does not offer STARTTLS and tls: require is set".
// With TlsPolicy::Implicit the handshake comes first and its failure is the
// error, as a failed STARTTLS handshake is.
//
// When `report` is given it is overwritten with the duration of each step
// taken, the step that failed and the TLS the connection used; it is written
// only when the call completes.
//
// Every network wait is bounded by `bounds.step` (but the reply to the end of
// data) and the whole call by `bounds.deadline`. Logs nothing and never
// retries. Calls for different servers may run at the same time on any
// executor: each has its own connection and strand.
boost::asio::awaitable<utils::Error> SendMail(std::string message, Settings settings, Bounds bounds,
                                              SendReport* report = nullptr);

}  // namespace metrics::smtp
