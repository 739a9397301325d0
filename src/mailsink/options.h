/*
 * Declares how the argument list becomes either settings for the sink or a request for help, with
 * errors carried by the Result around both. A caller checks the Result first and the variant
 * second, as main does: an error ends with status 2, help with status 0, and SinkOptions is used
 * to build the Sink.
 */
#pragma once
// The mail sink's command line.

#include <string>
#include <variant>
#include <vector>

#include "mailsink/sink.h"
#include "utils/result.h"

namespace mailsink {

// The defaults named here are plain text and must be kept in step with the code by hand: 2525 is
// set in ParseOptions, and 1MiB is Limits::maxMessageBytes. The listening line at the end mirrors
// what main prints.
inline constexpr const char* kUsage =
    "usage: pellor-mailsink (--maildir DIR | --maildir-root DIR) [--port N] [--address ADDR]\n"
    "                       [--idle-timeout DURATION] [--max-message-size SIZE]\n"
    "                       [--message-timeout DURATION] [--max-connections N]\n"
    "\n"
    "A loopback SMTP server that delivers every accepted message into one\n"
    "Maildir, or one per recipient (written in tmp/, renamed into new/). For trying out pellor and\n"
    "its configuration without a mail server. It accepts any sender, any\n"
    "recipient and any AUTH PLAIN login, so it only listens on loopback.\n"
    "\n"
    "  --maildir DIR             where messages go (created when missing)\n"
    "  --maildir-root DIR        instead: each message into DIR/LOCAL/, a Maildir per\n"
    "                            recipient's local part (letters, digits, ._+-; others\n"
    "                            are refused at RCPT), created when first delivered to\n"
    "  --port N                  TCP port, 0 for one chosen by the kernel (default 2525)\n"
    "  --address ADDR            a loopback address: 127.0.0.1 (default), 127.x.y.z or ::1\n"
    "  --idle-timeout DURATION   time for each command to arrive whole, counted from the\n"
    "                            reply before it; then the connection is closed (default 60s)\n"
    "  --message-timeout DURATION  time for a message's data, from the 354 reply to the\n"
    "                            final dot (default 5m)\n"
    "  --max-message-size SIZE   largest message accepted (default 1MiB)\n"
    "  --max-connections N       connections served at once; more get a 421 (default 32)\n"
    "  --help                    this text\n"
    "\n"
    "Once listening it prints one line on standard output:\n"
    "  pellor-mailsink: listening on ADDR:PORT, delivering into DIR\n";

// An empty marker type. As a variant alternative it makes help a successful result, so main can
// print the usage on standard output instead of reporting an error.
struct HelpRequested {};

// Everything but the program name. An error names the offending argument.
utils::Result<std::variant<SinkOptions, HelpRequested>> ParseOptions(const std::vector<std::string>& args);

}  // namespace mailsink
