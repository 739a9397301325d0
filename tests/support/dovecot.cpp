#include "support/dovecot.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace testsupport {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kStartTimeout = 20s;

// Connects to 127.0.0.1:port and reads the first line: true when it is an
// IMAP greeting (`greeting`), or when the connection was accepted at all.
bool answers(uint16_t port, bool greeting) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (ok && greeting) {
    std::string line;
    pollfd p{fd, POLLIN, 0};
    const auto deadline = Clock::now() + 5s;
    while (line.find('\n') == std::string::npos && Clock::now() < deadline) {
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    ok = line.rfind("* OK", 0) == 0;
  }
  close(fd);
  return ok;
}

// Whether `pid` still runs: not gone, and not a zombie waiting to be reaped.
bool running(pid_t pid) {
  const std::string stat = ReadFile(fmt::format("/proc/{}/stat", pid));
  const std::size_t close = stat.rfind(')');  // the name in parentheses may hold anything
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

void chownAll(const fs::path& root, uid_t uid, gid_t gid) {
  if (chown(root.c_str(), uid, gid) != 0) throw std::runtime_error("dovecot: chown " + root.string());
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (chown(entry.path().c_str(), uid, gid) != 0) throw std::runtime_error("dovecot: chown " + entry.path().string());
}

// A blocking IMAP dialogue on a plain loopback connection, every read
// bounded by one deadline: just enough to APPEND as a delivery agent would.
class PlainImapLine {
 public:
  PlainImapLine(uint16_t port, Clock::time_point deadline) : deadline_(deadline) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("dovecot append: cannot connect");
  }
  ~PlainImapLine() { close(fd_); }
  PlainImapLine(const PlainImapLine&) = delete;
  PlainImapLine& operator=(const PlainImapLine&) = delete;

  void Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = write(fd_, bytes.data(), bytes.size());
      if (n <= 0) throw std::runtime_error("dovecot append: write failed");
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Reads lines up to one that starts with `prefix` ("+", "a2 "); throws on
  // a tagged reply other than OK, or at the deadline.
  void Await(std::string_view prefix) {
    for (;;) {
      const std::size_t eol = buffer_.find("\r\n");
      if (eol == std::string::npos) {
        fill();
        continue;
      }
      const std::string line = buffer_.substr(0, eol);
      buffer_.erase(0, eol + 2);
      if (line.rfind(prefix, 0) != 0) continue;
      if (prefix.back() == ' ' && line.compare(prefix.size(), 2, "OK") != 0)
        throw std::runtime_error("dovecot append: " + line);
      return;
    }
  }

 private:
  void fill() {
    pollfd p{fd_, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
      throw std::runtime_error("dovecot append: no answer in time; so far: " + buffer_);
    char buf[4096];
    const ssize_t n = read(fd_, buf, sizeof buf);
    if (n <= 0) throw std::runtime_error("dovecot append: connection closed; so far: " + buffer_);
    buffer_.append(buf, static_cast<std::size_t>(n));
  }

  int fd_ = -1;
  Clock::time_point deadline_;
  std::string buffer_;
};

}  // namespace

std::string Dovecot::Binary() { return "/usr/sbin/dovecot"; }

bool Dovecot::Installed() { return access(Binary().c_str(), X_OK) == 0; }

Dovecot::Dovecot(const TestCa& ca, DovecotOptions options) : options_(std::move(options)) {
  // Dovecot's unprivileged processes and the mail user must reach the files.
  chmod(dir_.path().c_str(), 0755);
  if (geteuid() == 0) {
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) throw std::runtime_error("dovecot: no user \"nobody\" to read mail as");
    uid_ = nobody->pw_uid;
    gid_ = nobody->pw_gid;
  } else {
    uid_ = getuid();
    gid_ = getgid();
  }

  const TlsIdentity identity = ca.Issue(options_.certNames);
  dir_.Write("cert.pem", identity.certPem);
  dir_.Write("key.pem", identity.keyPem);
  chmod(dir_.File("key.pem").c_str(), 0600);
  dir_.Write("passwd", fmt::format("{}:{{PLAIN}}{}:{}:{}::{}::\n", options_.user, options_.password, uid_, gid_,
                                   dir_.File("home")));
  for (const std::string sub : {"home", "mail/cur", "mail/new", "mail/tmp", "mail/.Junk/cur", "mail/.Junk/new",
                                "mail/.Junk/tmp", "run", "state"})
    fs::create_directories(dir_.File(sub));
  dir_.Write("mail/.Junk/maildirfolder", "");
  if (geteuid() == 0) {
    chownAll(dir_.File("home"), uid_, gid_);
    chownAll(dir_.File("mail"), uid_, gid_);
  }

  std::string why;
  for (int attempt = 0; attempt < 5; ++attempt) {
    imapPort_ = static_cast<uint16_t>(FreePort());
    do imapsPort_ = static_cast<uint16_t>(FreePort());
    while (imapsPort_ == imapPort_);
    writeConfig();
    if (startOnce(why)) return;
    // Another process took a port between our probe and Dovecot's bind.
    if (why.find("Address already in use") == std::string::npos) break;
  }
  throw std::runtime_error("dovecot did not start: " + why);
}

Dovecot::~Dovecot() { Stop(); }

void Dovecot::writeConfig() const {
  const std::string& d = dir_.path();
  std::string conf = fmt::format(R"(# A private test server; see tests/support/dovecot.h.
base_dir = {d}/run
state_dir = {d}/state
log_path = {d}/dovecot.log
protocols = imap
listen = 127.0.0.1
ssl = yes
ssl_cert = <{d}/cert.pem
ssl_key = <{d}/key.pem
disable_plaintext_auth = no
auth_mechanisms = plain login
auth_failure_delay = 0
passdb {{
  driver = passwd-file
  args = scheme=PLAIN {d}/passwd
}}
userdb {{
  driver = passwd-file
  args = {d}/passwd
}}
mail_location = maildir:{d}/mail
namespace inbox {{
  inbox = yes
  separator = /
  mailbox Junk {{
    special_use = \Junk
    auto = create
  }}
}}
)",
                                 fmt::arg("d", d));
  std::string loginChroot;
  if (geteuid() != 0) {
    // Without root, Dovecot runs every process as the running user and
    // cannot chroot.
    const passwd* me = getpwuid(getuid());
    const std::string name = me ? me->pw_name : std::to_string(getuid());
    conf += fmt::format("default_internal_user = {0}\ndefault_login_user = {0}\n", name);
    conf += "service anvil {\n  chroot =\n}\n";
    loginChroot = "  chroot =\n";
  }
  conf += fmt::format(R"(service imap-login {{
{}  inet_listener imap {{
    port = {}
  }}
  inet_listener imaps {{
    port = {}
    ssl = yes
  }}
}}
)",
                      loginChroot, imapPort_, imapsPort_);
  dir_.Write("dovecot.conf", conf);
}

bool Dovecot::startOnce(std::string& why) {
  // In a process group of its own (setsid), so that Stop reaches the
  // processes Dovecot forks too; through setpriv, so that a test that dies
  // without its destructors (an abort, a sanitizer report) takes the server
  // with it.
  process_ = std::make_unique<Process>(std::vector<std::string>{
      "/usr/bin/setsid", "/usr/bin/setpriv", "--pdeathsig", "TERM", Binary(), "-F", "-c", dir_.File("dovecot.conf")});
  const auto deadline = Clock::now() + kStartTimeout;
  while (Clock::now() < deadline) {
    if (answers(imapPort_, true) && answers(imapsPort_, false)) return true;
    if (process_->Wait(0ms)) {
      why = process_->Stderr() + Log();
      process_.reset();
      return false;
    }
    std::this_thread::sleep_for(20ms);  // polling a port that is not open yet, within the deadline
  }
  why = "no answer within 20s: " + process_->Stderr() + Log();
  Stop();
  return false;
}

void Dovecot::Stop() {
  if (!process_) return;
  // SIGTERM to the whole group. The master ends within a second or so, but
  // lets the processes of connected clients linger for many more (they hold
  // the output pipe, which Process waits for): once the master has ended,
  // SIGKILL ends what is left.
  const pid_t group = process_->Pid();
  ::kill(-group, SIGTERM);
  const auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline && running(group))
    std::this_thread::sleep_for(20ms);  // polling for the master's end, within the deadline
  ::kill(-group, SIGKILL);
  (void)process_->Wait(10s);
  process_.reset();
}

void Dovecot::Start() {
  if (process_) return;
  std::string why;
  if (!startOnce(why)) throw std::runtime_error("dovecot did not start again: " + why);
}

std::string Dovecot::FolderPath(const std::string& folder) const {
  if (folder == "INBOX") return dir_.File("mail");
  return dir_.File("mail/." + folder);
}

std::string Dovecot::Deliver(const std::string& folder, const std::string& message) const {
  static std::atomic<int> counter{0};
  const std::string name = fmt::format(
      "{}.P{}Q{}.pellor-test", std::chrono::system_clock::now().time_since_epoch().count(), getpid(), ++counter);
  const std::string base = FolderPath(folder);
  const std::string tmp = base + "/tmp/" + name;
  {
    std::ofstream out(tmp, std::ios::binary);
    out << message;
    if (!out) throw std::runtime_error("dovecot: cannot write " + tmp);
  }
  if (geteuid() == 0 && chown(tmp.c_str(), uid_, gid_) != 0) throw std::runtime_error("dovecot: chown " + tmp);
  fs::rename(tmp, base + "/new/" + name);
  return name;
}

Clock::time_point Dovecot::Append(const std::string& folder, const std::string& message) const {
  PlainImapLine imap(imapPort_, Clock::now() + 10s);
  imap.Await("* OK");
  // Literals throughout: the password holds quotes, a backslash and 8-bit
  // bytes, and the message is many lines.
  imap.Send(fmt::format("a1 LOGIN {{{}}}\r\n", options_.user.size()));
  imap.Await("+");
  imap.Send(fmt::format("{} {{{}}}\r\n", options_.user, options_.password.size()));
  imap.Await("+");
  imap.Send(options_.password + "\r\n");
  imap.Await("a1 ");
  imap.Send(fmt::format("a2 APPEND \"{}\" {{{}}}\r\n", folder, message.size()));
  imap.Await("+");
  imap.Send(message + "\r\n");
  imap.Await("a2 ");
  const Clock::time_point appended = Clock::now();
  imap.Send("a3 LOGOUT\r\n");
  return appended;
}

std::vector<std::string> Dovecot::Messages(const std::string& folder) const {
  std::vector<std::string> names;
  for (const char* sub : {"/new", "/cur"}) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(FolderPath(folder) + sub, ec))
      names.push_back(entry.path().filename().string());
  }
  return names;
}

std::string Dovecot::Log() const { return ReadFile(dir_.File("dovecot.log")); }

}  // namespace testsupport
