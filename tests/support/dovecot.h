#pragma once
// A private Dovecot IMAP server for tests: Debian's own binary
// (`dovecot -F -c <conf>`, package dovecot-imapd) started in a temporary
// directory with a configuration of its own, so the machine's Dovecot, if
// any, and its files stay untouched.
//
// The directory holds dovecot.conf, the runtime and state directories, the
// log (dovecot.log), a certificate issued by the given test CA, a
// passwd-file with one user, and that user's Maildir with a Junk folder.
// Dovecot listens on 127.0.0.1 only, on two ports the kernel picked: IMAP
// with STARTTLS, and IMAP over TLS. Ports are found by binding port 0 and
// releasing it; when Dovecot then fails to bind one, it starts again on
// fresh ports.
//
// Dovecot runs in a process group of its own under `setpriv --pdeathsig
// TERM`, so it ends with a test process that dies without running
// destructors, and Stop reaches every process it forked.
//
// The mail user is the running user; under root, which Dovecot refuses as a
// mail user, it is "nobody" and the Maildir belongs to nobody.
//
//   testsupport::TestCa ca;              // clients trust ca.CaFile()
//   testsupport::Dovecot dovecot(ca);    // started and answering
//   dovecot.Deliver("INBOX", message);   // IDLE reports it as EXISTS
//
// Not thread-safe; Deliver and Messages may run beside clients of the server.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/test_ca.h"

namespace testsupport {

struct DovecotOptions {
  std::string user = "probe";
  // Needs escaping in a quoted string, and a literal for its 8-bit bytes.
  std::string password = "s3cret \"q\" \\ p\xc3\xa4ss";
  // Subject alternative names of the server certificate.
  std::vector<std::string> certNames = {"127.0.0.1"};
};

class Dovecot {
 public:
  // Where Debian installs the binary; the tests skip when it is missing.
  static std::string Binary();
  static bool Installed();

  // Writes the set-up and starts the server; throws std::runtime_error
  // with Dovecot's own words when it does not answer within 20 s.
  Dovecot(const TestCa& ca, DovecotOptions options = {});
  ~Dovecot();  // Stop(), then removes the directory
  Dovecot(const Dovecot&) = delete;
  Dovecot& operator=(const Dovecot&) = delete;

  // SIGTERM to Dovecot's process group, a wait for its master to end, then
  // SIGKILL for what lingers. Clients are disconnected.
  void Stop();
  // Starts the stopped server again on the same ports.
  void Start();

  uint16_t ImapPort() const { return imapPort_; }    // STARTTLS offered
  uint16_t ImapsPort() const { return imapsPort_; }  // TLS from the first byte
  const DovecotOptions& Options() const { return options_; }

  // Writes `message` into the folder's Maildir the way a delivery agent
  // does (tmp/, then a rename into new/) and returns the file's name.
  // Folder "INBOX" or "Junk".
  std::string Deliver(const std::string& folder, const std::string& message) const;
  // Appends `message` to the folder with IMAP APPEND over a plain
  // connection of its own to the STARTTLS port (logged in, never
  // encrypted: loopback only), as a delivery agent that speaks IMAP would;
  // returns when the server's tagged OK arrived. Throws std::runtime_error
  // with the server's words when a step fails or 10 s pass.
  std::chrono::steady_clock::time_point Append(const std::string& folder, const std::string& message) const;
  // The names of the messages in the folder's new/ and cur/.
  std::vector<std::string> Messages(const std::string& folder) const;
  // The folder's Maildir ("INBOX" or "Junk"), for a delivery agent of the
  // test's own, such as the scripted SMTP server's.
  std::string FolderPath(const std::string& folder) const;

  std::string Log() const;

 private:
  bool startOnce(std::string& why);
  void writeConfig() const;

  DovecotOptions options_;
  TempDir dir_;
  uid_t uid_;
  gid_t gid_;
  uint16_t imapPort_ = 0;
  uint16_t imapsPort_ = 0;
  std::unique_ptr<Process> process_;
};

}  // namespace testsupport
