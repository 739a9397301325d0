/*
 * Runs a table of address strings through utils::SplitHostPort and checks the fault, host and port
 * that come back together. The rows cover plain hosts, bracketed IPv6 literals, empty parts and
 * misplaced colons or brackets. Each row stands alone, so new ones can go anywhere.
 */
#include "utils/host_port.h"

#include <gtest/gtest.h>

using utils::HostPortFault;

// The shape rules both the listener and the SMTP dialler rely on; each words
// the faults itself (tests/server/http, tests/metrics/smtp).
TEST(HostPort, SplitsAtTheLastColonAndNamesTheFault) {
  struct Case {
    const char* address;
    // None speaks for the shape only: "host:" and "host:-1" both split without a fault, so a
    // caller that needs a usable port number has to check that itself.
    HostPortFault fault;
    const char* host;  // also checked for the faults that keep the parts
    const char* port;
  } cases[] = {
      {"mx.example:25", HostPortFault::None, "mx.example", "25"},
      {"127.0.0.1:8080", HostPortFault::None, "127.0.0.1", "8080"},
      {"[::1]:587", HostPortFault::None, "::1", "587"},
      {"[fe80::1%eth0]:25", HostPortFault::None, "fe80::1%eth0", "25"},
      {":25", HostPortFault::None, "", "25"},
      {"[]:25", HostPortFault::None, "", "25"},
      {"host:", HostPortFault::None, "host", ""},
      {"host:-1", HostPortFault::None, "host", "-1"},
      {"host", HostPortFault::MissingPort, "", ""},
      {"", HostPortFault::MissingPort, "", ""},
      {"[::1]", HostPortFault::MissingPort, "", ""},
      {"[::1]x:25", HostPortFault::MissingPort, "", ""},
      {"[::1:25", HostPortFault::MissingCloseBracket, "", ""},
      {"[host", HostPortFault::MissingCloseBracket, "", ""},
      {"::1:25", HostPortFault::ColonInHost, "", ""},
      {"a:b:25", HostPortFault::ColonInHost, "", ""},
      {"[::1]:25:26", HostPortFault::ColonInPort, "::1", "25:26"},
      {"[[::1]:25", HostPortFault::UnexpectedOpenBracket, "[::1", "25"},
      {"a[b:25", HostPortFault::UnexpectedOpenBracket, "a[b", "25"},
      {"a:2[5", HostPortFault::UnexpectedOpenBracket, "a", "2[5"},
      {"a]b:25", HostPortFault::UnexpectedCloseBracket, "a]b", "25"},
      {"[a]:2]", HostPortFault::UnexpectedCloseBracket, "a", "2]"},
      {"a[b]:25", HostPortFault::UnexpectedOpenBracket, "a[b]", "25"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const utils::HostPortSplit split = utils::SplitHostPort(c.address);
    EXPECT_EQ(split.fault, c.fault);
    // Compared for faults too: "a:b:25" must leave both parts empty, while "[::1]:25:26" must
    // still hand back "::1" and "25:26" for use in a message.
    EXPECT_EQ(split.host, c.host);
    EXPECT_EQ(split.port, c.port);
  }
}
