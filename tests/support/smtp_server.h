#pragma once
// An in-process SMTP server for tests on a kernel-chosen loopback port, on
// its own thread with blocking sockets. It either plays a scripted dialogue
// or behaves as a small well-mannered MTA, records every byte clients send,
// can offer STARTTLS or speak TLS from the first byte (as on port 465), stay
// silent, inject bytes after its STARTTLS reply, and deliver accepted
// messages into a Maildir (tmp/ then rename into new/).
// Connections are served one after another. Thread-safe accessors.
//
//   ScriptedSmtpServer srv(options);
//   ... dial 127.0.0.1:srv.port() ...
//   srv.WaitForClosedConnections(1);
//   EXPECT_THAT(srv.Transcript(), HasSubstr("MAIL FROM:<a@b>\r\n"));

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/test_ca.h"

namespace testsupport {

// One turn of a scripted dialogue.
struct SmtpStep {
  // ECMAScript regex that the client's whole line (without CR LF) must match;
  // empty: answer without reading a line (the greeting). After a reply that
  // starts with 354 the data section is read up to its end line, and the next
  // step is matched against that end line ".".
  std::string expect;
  // Sent as is, followed by CR LF ("250-a\r\n250 b" for two lines); empty:
  // nothing is sent. A 220 reply to STARTTLS is followed by `afterStartTls`
  // and, when `tls` is set, the TLS handshake (without it the server just
  // goes on in the clear, which leaves a client's handshake unanswered).
  std::string reply;
  // Wait this long before sending `reply` (a slow step).
  std::chrono::milliseconds delay{0};
};

struct SmtpServerOptions {
  std::string address = "127.0.0.1";  // "127.0.0.2" or "::1" also work
  // The dialogue to play, per connection. Unset: behave as an MTA (greeting,
  // EHLO with `extensions`, HELO, STARTTLS, AUTH, MAIL, RCPT, DATA, RSET,
  // NOOP, QUIT). An empty script: accept and never send a byte. A line that
  // does not match its step gets "500 5.5.1 unexpected command" and is listed
  // in Mismatches(); the step stays. After the last step lines get no answer.
  std::optional<std::vector<SmtpStep>> script;
  // EHLO keywords the MTA offers; "STARTTLS" is added while unencrypted when
  // `tls` is set.
  std::vector<std::string> extensions = {"8BITMIME", "SMTPUTF8"};
  std::optional<TlsIdentity> tls;  // enables the TLS handshake after STARTTLS
  // TLS from the first byte with the `tls` identity: the handshake, then the
  // dialogue (greeting first) encrypted. The MTA then offers no STARTTLS.
  bool implicitTls = false;
  std::string afterStartTls;                        // raw bytes sent right behind the 220 to STARTTLS
  std::string endOfDataReply = "250 2.0.0 queued";  // the MTA's answer to "."
  // Accepted messages go here (unless empty) as a local delivery agent would
  // write them: "Return-Path: <sender>" first, LF line ends, dots unstuffed.
  std::string maildir;
  // Delivery this long after the 250 to the end of data (0: before that 250).
  // A delivery still pending when the server is destroyed is dropped.
  std::chrono::milliseconds deliveryDelay{0};
  // Wait this long after accepting a connection before the first byte (a
  // slow server's greeting).
  std::chrono::milliseconds greetingDelay{0};
  // Connections (counted from 0) for which it returns true get only the
  // greeting kRefusedGreeting and are closed: a server that refuses some.
  std::function<bool(size_t connection)> refuses;
};

inline constexpr const char* kRefusedGreeting = "554 5.3.2 no service for this connection";

class ScriptedSmtpServer {
 public:
  explicit ScriptedSmtpServer(SmtpServerOptions options = {});
  ~ScriptedSmtpServer();  // closes every socket, waits for the thread and pending deliveries
  ScriptedSmtpServer(const ScriptedSmtpServer&) = delete;
  ScriptedSmtpServer& operator=(const ScriptedSmtpServer&) = delete;

  uint16_t port() const { return port_; }

  // Every byte clients sent so far, all connections in order, TLS decrypted.
  std::string Transcript() const;
  // Data sections answered with a 2xx (dots unstuffed, CR LF kept, without
  // the end line).
  std::vector<std::string> Messages() const;
  std::vector<std::string> Mismatches() const;
  // TLS sessions the client ended with a close_notify rather than by
  // dropping the connection.
  size_t TlsCloseNotifies() const;
  // "version cipher" of every TLS session the server completed, in order, as
  // the server's side of the handshake names them ("TLSv1.3 TLS_AES_...").
  std::vector<std::string> TlsSessions() const;
  // Waits until at least `n` connections were accepted and closed again.
  bool WaitForClosedConnections(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
};

}  // namespace testsupport
