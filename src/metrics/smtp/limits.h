#pragma once
// Every time limit of an SMTP submission, in one place.
//
// A submission never outlasts the deadline its caller passes to SendMail (the
// prober passes a fixed five minutes after the start, kMaxSubmissionTime). Within that deadline each
// single wait on the network is bounded by its own limit below, so a server
// that accepts the connection and then stays silent turns into an error that
// names the step ("smtp: timed out waiting for the greeting after 30s")
// instead of holding its prober for as long as the TCP connection lives.

#include <chrono>
#include <cstddef>

namespace metrics::smtp::limits {

// Each step: resolving and connecting, the TLS handshake, waiting for one
// reply, writing one command or the message. The reply to the end of data
// alone is waited for up to the deadline: filters may take minutes.
inline constexpr std::chrono::seconds kStep{30};

// Closing an encrypted connection (close_notify both ways). Closing never
// changes the outcome, so it gets a short bound of its own.
inline constexpr std::chrono::seconds kTlsShutdown{5};

// Largest reply accepted, all lines of a multi-line reply together (a long
// EHLO list is a few hundred bytes). Beyond it the submission fails.
inline constexpr std::size_t kMaxReplyBytes = 64 * 1024;

}  // namespace metrics::smtp::limits
