// Which servers share a mailbox session, and how a mailbox is named in logs.

#include "metrics/imap_mailboxes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "metrics/imap/client.h"

namespace metrics {
namespace {

// Builds a server with a complete IMAP block. `change` edits the block before it is copied into
// the server, so a test states just the field that differs. Port and TLS mode keep their defaults
// unless changed.
ServerConfig WithImap(const std::string& name, const std::function<void(ImapConfig&)>& change = nullptr) {
  ServerConfig server;
  server.Name = name;
  ImapConfig imap;
  imap.Host = "imap.example.test";
  imap.Username = "probe";
  imap.Password = "app-password";
  // Calling an empty std::function throws, and the default argument makes it empty.
  if (change) change(imap);
  server.Imap = imap;
  return server;
}

// Sharing is judged by comparing what For returns. The server's own name differs in every row, so
// it must not take part in the match.
TEST(ImapMailboxes, ServersShareASessionExactlyWhenTheyNameTheSameMailbox) {
  const ServerConfig base = WithImap("base");
  const struct {
    const char* what;
    ServerConfig server;
    bool shared;
  } cases[] = {
      {"the same block", WithImap("same"), true},
      {"tls spelled out as the default", WithImap("implicit", [](ImapConfig& i) { i.Tls = "implicit"; }), true},
      {"another folder", WithImap("folder", [](ImapConfig& i) { i.Folder = "Probes"; }), false},
      {"another user", WithImap("user", [](ImapConfig& i) { i.Username = "other"; }), false},
      {"another password", WithImap("password", [](ImapConfig& i) { i.Password = "other"; }), false},
      {"another port", WithImap("port", [](ImapConfig& i) { i.Port = 143; }), false},
      {"STARTTLS", WithImap("starttls", [](ImapConfig& i) { i.Tls = "starttls"; }), false},
      {"another host", WithImap("host", [](ImapConfig& i) { i.Host = "imap2.example.test"; }), false},
  };
  // Every server looked up below is also in the list handed to the constructor.
  std::vector<ServerConfig> servers{base};
  for (const auto& c : cases) servers.push_back(c.server);
  ServerConfig maildirOnly;
  maildirOnly.Name = "maildir";
  servers.push_back(maildirOnly);

  boost::asio::io_context io;  // never run: sessions connect only for a find
  ImapMailboxes mailboxes(io.get_executor(), servers);
  ASSERT_NE(mailboxes.For(base), nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(mailboxes.For(c.server) == mailboxes.For(base), c.shared);
    // Without this, a row expecting no sharing would also pass if For had returned null.
    EXPECT_NE(mailboxes.For(c.server), nullptr);
  }
  // A server with no IMAP block has no session.
  EXPECT_EQ(mailboxes.For(maildirOnly), nullptr);
}

// The port 993 comes from the defaults. An IPv6 host is put in brackets, since its own colons
// would run into the one before the port.
TEST(ImapMailboxes, TheNameShowsUserAddressAndFolderButNoPassword) {
  const struct {
    const char* host;
    const char* expected;
  } cases[] = {
      {"imap.example.test", "IMAP mailbox probe@imap.example.test:993/[Gmail]/Spam"},
      {"::1", "IMAP mailbox probe@[::1]:993/[Gmail]/Spam"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    // The block is copied out before the temporary server is destroyed.
    ImapConfig imap = *WithImap("a").Imap;
    imap.Host = c.host;
    imap.Folder = "[Gmail]/Spam";
    EXPECT_EQ(ImapMailboxName(ImapSettingsOf(imap)), c.expected);
  }
}

}  // namespace
}  // namespace metrics
