#pragma once
// Every time and size limit of the IMAP client, in one place.
//
// Each single wait on the network is bounded by kStep, and every dialogue
// also by the deadline its caller gives, so a server that accepts the
// connection and then stays silent becomes an error that names the step
// ("imap: timed out waiting for the reply to SELECT after 30s") instead of
// holding a mailbox session for as long as the TCP connection lives.

#include <chrono>
#include <cstddef>

namespace metrics::imap::limits {

// Each step: resolving and connecting, the TLS handshake, writing one
// command, waiting for its tagged reply, or for the "+" that lets a literal
// or an IDLE go on.
inline constexpr std::chrono::seconds kStep{30};

// Closing: LOGOUT's reply and close_notify. Closing never changes an
// outcome, so it gets a short bound of its own.
inline constexpr std::chrono::seconds kClose{5};

// One round of a mailbox session (connect and log in, or search every folder
// and delete what was found) never outlasts this, however many steps it has.
inline constexpr std::chrono::minutes kRound{2};

// RFC 2177 asks clients to leave and re-issue IDLE at least every 29
// minutes, since servers may log out a client that stays silent for 30.
inline constexpr std::chrono::minutes kIdleRenew{25};

// A junk folder's own connection (see Mailbox) is closed once no find has
// named that folder for this long, and opened again by the next such find.
// Longer than the usual probe intervals, so that a server probed every
// minute or every few keeps it open between probes.
inline constexpr std::chrono::minutes kJunkSessionQuiet{10};

// One line of a response (between literals). A `* SEARCH` with ten thousand
// UIDs is about 100 KiB; a line beyond this bound fails the connection.
inline constexpr std::size_t kMaxLineBytes = 256 * 1024;

// One literal ("{n}" followed by n bytes). The client never fetches message
// bodies, so a literal is a folder name or a header at most.
inline constexpr std::size_t kMaxLiteralBytes = 1024 * 1024;

// One whole response: every line and literal of it together.
inline constexpr std::size_t kMaxResponseBytes = 4 * 1024 * 1024;

// Hits of one UID SEARCH. A probe's token is in one message, a few when a
// delivery was repeated; more is a server gone wrong, and a round that
// collected every number it sent would grow without end.
inline constexpr std::size_t kMaxSearchHits = 1000;

// Untagged responses while one command runs (or one IDLE lasts): a server
// that streams them without end fails the connection at this bound instead
// of keeping the session reading for ever. A busy mailbox's EXISTS, EXPUNGE
// and FETCH reports over the 25 minutes of an IDLE stay far below it.
inline constexpr std::size_t kMaxUntaggedBytes = 16 * 1024 * 1024;

}  // namespace metrics::imap::limits
