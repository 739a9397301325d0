/*
 * Plays an SMTP server for tests, in the clear or over TLS, and keeps what clients sent. One
 * thread accepts connections and serves them one after another: each gets a Session for line and
 * data I/O, which is driven either by the test's script or by a small built-in mail server.
 * Accepted messages are stored and, when a maildir is set, written there at once or by a delayed
 * thread. Results are gathered under one mutex, whose condition variable also cuts delays short
 * when the server stops.
 */
#include "support/smtp_server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

namespace testsupport {
namespace {

// Everything the server thread and the accessors share.
struct ServerCore {
  // Filled in before the server thread starts and only read afterwards, so it needs no lock.
  SmtpServerOptions options;
  int listenFd = -1;
  SSL_CTX* tls = nullptr;

  std::mutex mutex;
  // Signalled when a connection has closed and when the server stops.
  std::condition_variable changed;
  bool stopping = false;
  int activeFd = -1;  // shut down on stop so a blocking read returns
  // Bytes as the session reads them, so after STARTTLS this holds the decrypted text.
  std::string transcript;
  std::vector<std::string> messages;
  std::vector<std::string> mismatches;
  size_t closed = 0;
  size_t closeNotifies = 0;
  std::vector<std::string> tlsSessions;
  // Atomic because delayed deliveries and the server thread can write messages at the same time,
  // without the mutex.
  std::atomic<unsigned> delivered{0};
  std::vector<std::thread> delayed;
  std::thread thread;

  void serve();
  void record(std::string_view bytes) {
    std::lock_guard lock(mutex);
    transcript.append(bytes);
  }
  void accept(const std::string& sender, const std::string& data);
  void writeMaildir(const std::string& sender, const std::string& data);
};

// substr stops at the end of `text`, so a text shorter than the prefix compares unequal.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::string upperVerb(std::string_view line) {
  // With no blank, find gives npos and the whole line is the verb: "quit" gives "QUIT".
  std::string verb(line.substr(0, line.find(' ')));
  // toupper is undefined for negative values, which a plain char can have for bytes above 127.
  for (char& c : verb) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return verb;
}

// "MAIL FROM:<a@b> BODY=8BITMIME" gives "a@b".
std::string senderOf(std::string_view line) {
  // Without a "<" the second search starts at npos and fails too, giving an empty sender; the null
  // sender "<>" gives the same.
  const std::size_t open = line.find('<');
  const std::size_t close = line.find('>', open);
  return open == std::string_view::npos || close == std::string_view::npos
             ? std::string()
             : std::string(line.substr(open + 1, close - open - 1));
}

void fail(bool bad, const char* what) {
  if (bad) throw std::runtime_error(std::string("test SMTP server: ") + what);
}

// One client connection, plain or upgraded to TLS, with blocking I/O.
class Session {
 public:
  Session(ServerCore& server, int fd) : server_(server), fd_(fd) {}
  // Says goodbye on the TLS layer but leaves the descriptor open: serve() owns it and closes it
  // after the session is gone.
  ~Session() {
    if (ssl_) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
  }

  // The next line without its line end; nullopt once the client is gone.
  std::optional<std::string> ReadLine() {
    std::size_t eol;
    // One read may bring several lines, so the buffer is searched before the socket is read again.
    while ((eol = buffer_.find('\n')) == std::string::npos)
      if (!fill()) return std::nullopt;
    std::string line = buffer_.substr(0, eol);
    buffer_.erase(0, eol + 1);
    // Lines ending in a bare LF are taken as well as those ending in CR LF.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }

  // The data section through its end line, dots unstuffed, CR LF line ends.
  std::optional<std::string> ReadData() {
    std::string data;
    for (;;) {
      std::optional<std::string> line = ReadLine();
      if (!line) return std::nullopt;
      // Only a line that is exactly "." ends the section. The client doubles a leading dot, so
      // "..x" is stored as ".x".
      if (*line == ".") return data;
      data += startsWith(*line, ".") ? line->substr(1) : *line;
      data += "\r\n";
    }
  }

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const long n = ssl_ ? SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()))
                          : ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // An empty reply sends nothing and counts as success, so a script step can stay silent.
  bool Reply(std::string_view reply) { return reply.empty() || Send(std::string(reply) + "\r\n"); }

  // Answers STARTTLS with `reply` (and the configured injected bytes in the
  // same write), then runs the server handshake when TLS is configured.
  bool StartTls(std::string_view reply) {
    // Without a TLS identity this succeeds after the reply alone, and the session goes on in the
    // clear.
    if (!Send(std::string(reply) + "\r\n" + server_.options.afterStartTls)) return false;
    return !server_.tls || AcceptTls();
  }

  // The server side of the handshake; false when the client gave up on it.
  bool AcceptTls() {
    // From here Send() and fill() go through TLS. Being set before the handshake, the object is
    // also freed by the destructor when the handshake fails.
    ssl_ = SSL_new(server_.tls);
    SSL_set_fd(ssl_, fd_);
    if (SSL_accept(ssl_) != 1) return false;
    std::lock_guard lock(server_.mutex);
    server_.tlsSessions.push_back(
        fmt::format("{} {}", SSL_get_version(ssl_), SSL_CIPHER_get_name(SSL_get_current_cipher(ssl_))));
    return true;
  }

  bool Encrypted() const { return ssl_ != nullptr; }

 private:
  bool fill() {
    char chunk[4096];
    const long n = ssl_ ? SSL_read(ssl_, chunk, sizeof chunk) : ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      // SSL_ERROR_ZERO_RETURN means that the client sent a close_notify; a connection simply
      // dropped is not counted.
      if (ssl_ && SSL_get_error(ssl_, static_cast<int>(n)) == SSL_ERROR_ZERO_RETURN) {
        std::lock_guard lock(server_.mutex);
        ++server_.closeNotifies;
      }
      return false;
    }
    server_.record(std::string_view(chunk, static_cast<std::size_t>(n)));
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  ServerCore& server_;
  int fd_;
  SSL* ssl_ = nullptr;
  std::string buffer_;
};

// Only a 220 reply starts a handshake; a script that answers STARTTLS with, say, 454 is played as
// an ordinary reply.
bool isStartTls(std::string_view line, std::string_view reply) {
  return upperVerb(line) == "STARTTLS" && startsWith(reply, "220");
}

void playScript(ServerCore& server, Session& session) {
  const std::vector<SmtpStep>& steps = *server.options.script;
  bool inData = false;
  std::string data;
  std::string sender;
  // `i` moves on only when a step has matched, so after an unexpected line the same step is tried
  // against the next one.
  for (std::size_t i = 0; i < steps.size();) {
    const SmtpStep& step = steps[i];
    std::string line;
    // A step that expects nothing reads nothing and only sends its reply, as a greeting does.
    if (!step.expect.empty()) {
      // After a 354 reply the next expecting step consumes the whole data section, and its pattern
      // is matched against the closing "." alone.
      if (inData) {
        std::optional<std::string> section = session.ReadData();
        if (!section) return;
        data = *section;
        line = ".";
        inData = false;
      } else {
        std::optional<std::string> got = session.ReadLine();
        if (!got) return;
        line = *got;
      }
      // The pattern has to cover the whole line: "MAIL" does not match "MAIL FROM:<a@b>", but
      // "MAIL .*" does.
      if (!std::regex_match(line, std::regex(step.expect))) {
        {
          std::lock_guard lock(server.mutex);
          server.mismatches.push_back(fmt::format("step {}: expected /{}/, got \"{}\"", i, step.expect, line));
        }
        if (!session.Reply("500 5.5.1 unexpected command")) return;
        continue;
      }
    }
    ++i;
    if (step.delay > std::chrono::milliseconds(0)) {
      std::unique_lock lock(server.mutex);
      // A sleep that stopping can interrupt; true means the server is stopping, and the script
      // ends.
      if (server.changed.wait_for(lock, step.delay, [&] { return server.stopping; })) return;
    }
    if (upperVerb(line) == "MAIL") sender = senderOf(line);
    if (isStartTls(line, step.reply)) {
      if (!session.StartTls(step.reply)) return;
      // StartTls has sent the reply already.
      continue;
    }
    if (!session.Reply(step.reply)) return;
    // Stored only after the reply is sent, so a client can see its 2xx slightly before Messages()
    // shows the message. Waiting for the connection to close settles that.
    if (line == "." && startsWith(step.reply, "2")) server.accept(sender, data);
    inData = startsWith(step.reply, "354");
  }
  // Script over: keep recording whatever the client still sends.
  while (session.ReadLine()) {
  }
}

void actAsMta(ServerCore& server, Session& session) {
  const SmtpServerOptions& o = server.options;
  if (!session.Reply("220 pellor-test ESMTP ready")) return;
  std::string sender;
  while (std::optional<std::string> line = session.ReadLine()) {
    const std::string verb = upperVerb(*line);
    std::string reply;
    if (verb == "EHLO") {
      std::vector<std::string> offered = o.extensions;
      // Offered only until the connection is encrypted.
      if (o.tls && !session.Encrypted()) offered.push_back("STARTTLS");
      reply = offered.empty() ? "250 pellor-test" : "250-pellor-test";
      // The last line has a blank after the code and the earlier ones a hyphen. One extension SIZE
      // plus STARTTLS gives "250-pellor-test", "250-SIZE", "250 STARTTLS".
      for (std::size_t k = 0; k < offered.size(); ++k)
        reply += fmt::format("\r\n250{}{}", k + 1 == offered.size() ? ' ' : '-', offered[k]);
    } else if (verb == "STARTTLS" && o.tls && !session.Encrypted()) {
      if (!session.StartTls("220 2.0.0 ready to start TLS")) return;
      continue;
    } else if (verb == "HELO" || verb == "RSET" || verb == "NOOP") {
      reply = "250 2.0.0 ok";
    } else if (verb == "AUTH") {
      reply = "235 2.7.0 authenticated";
    } else if (verb == "MAIL") {
      sender = senderOf(*line);
      reply = "250 2.1.0 ok";
    } else if (verb == "RCPT") {
      reply = "250 2.1.5 ok";
    } else if (verb == "DATA") {
      if (!session.Reply("354 end data with <CR><LF>.<CR><LF>")) return;
      std::optional<std::string> data = session.ReadData();
      if (!data) return;
      if (!session.Reply(o.endOfDataReply)) return;
      // The configured reply decides: only a 2xx answer makes the message count as accepted.
      if (startsWith(o.endOfDataReply, "2")) server.accept(sender, *data);
      continue;
    } else if (verb == "QUIT") {
      session.Reply("221 2.0.0 bye");
      return;
    } else {
      reply = "500 5.5.2 unknown command";
    }
    if (!session.Reply(reply)) return;
  }
}

void ServerCore::serve() {
  for (size_t index = 0;; ++index) {
    const int fd = ::accept(listenFd, nullptr, nullptr);
    if (fd < 0) {
      std::lock_guard lock(mutex);
      // The destructor's shutdown of the listener makes accept fail, which ends the thread here;
      // other failures are retried.
      if (stopping) return;
      continue;
    }
    {
      std::lock_guard lock(mutex);
      // Checking `stopping` and publishing activeFd under one lock leaves no gap: either the
      // destructor finds the descriptor and shuts it down, or this thread sees the stop.
      if (stopping) {
        ::close(fd);
        return;
      }
      activeFd = fd;
    }
    if (options.greetingDelay > std::chrono::milliseconds(0)) {
      std::unique_lock lock(mutex);
      changed.wait_for(lock, options.greetingDelay, [this] { return stopping; });
    }
    {
      // The inner block ends the session, and with it the TLS shutdown, before the descriptor is
      // closed below.
      Session session(*this, fd);
      // The handshake comes first, so with implicit TLS even a refusal travels encrypted.
      if (options.implicitTls && !session.AcceptTls()) {
        // The client refused the certificate or spoke no TLS: nothing to play.
      } else if (options.refuses && options.refuses(index)) {
        session.Reply(kRefusedGreeting);
      } else if (options.script) {
        playScript(*this, session);
      } else {
        actAsMta(*this, session);
      }
    }
    std::lock_guard lock(mutex);
    // Cleared under the same lock as the close, so the destructor can't shut down a number that
    // has since been reused.
    activeFd = -1;
    ::close(fd);
    // Counted last, so whoever waits for this connection finds its messages, mismatches and
    // close_notify already recorded.
    ++closed;
    changed.notify_all();
  }
}

void ServerCore::accept(const std::string& sender, const std::string& data) {
  {
    std::lock_guard lock(mutex);
    // Kept even when no maildir is configured.
    messages.push_back(data);
  }
  if (options.maildir.empty()) return;
  if (options.deliveryDelay.count() <= 0) return writeMaildir(sender, data);
  std::lock_guard lock(mutex);
  // The new thread needs the mutex held here, so its wait starts only once accept() has returned.
  delayed.emplace_back([this, sender, data] {
    std::unique_lock wait(mutex);
    // A stop before the delay is over drops the delivery.
    if (changed.wait_for(wait, options.deliveryDelay, [this] { return stopping; })) return;
    // Released before the file work, so accessors and the server thread aren't held up by it.
    wait.unlock();
    writeMaildir(sender, data);
  });
}

// The way a local delivery agent does it: the file is complete in tmp/
// before it appears in new/ under the same unique name.
void ServerCore::writeMaildir(const std::string& sender, const std::string& data) {
  namespace fs = std::filesystem;
  const fs::path root(options.maildir);
  fs::create_directories(root / "tmp");
  fs::create_directories(root / "new");
  fs::create_directories(root / "cur");
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now);
  // Only the part below a second: at 12.000345 s, secs is 12 and micros 345. The counter keeps
  // names apart even within one microsecond.
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - secs);
  const std::string name =
      fmt::format("{}.M{}P{}Q{}.pellor-test", secs.count(), micros.count(), ::getpid(), ++delivered);
  std::string text = "Return-Path: <" + sender + ">\n";
  // Drops a CR only in front of an LF: "a\r\nb\rc" becomes "a\nb\rc".
  for (std::size_t i = 0; i < data.size(); ++i)
    if (!(data[i] == '\r' && i + 1 < data.size() && data[i + 1] == '\n')) text.push_back(data[i]);
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the rename.
  std::ofstream(root / "tmp" / name, std::ios::binary) << text;
  fs::rename(root / "tmp" / name, root / "new" / name);
}

}  // namespace

// Gives the class the shared state as its private implementation, while the functions above work
// on ServerCore alone.
struct ScriptedSmtpServer::Impl : ServerCore {};

ScriptedSmtpServer::ScriptedSmtpServer(SmtpServerOptions options) : impl_(std::make_unique<Impl>()) {
  // SSL_write on a socket the client has closed would raise SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  impl_->options = std::move(options);
  fail(impl_->options.implicitTls && !impl_->options.tls, "implicit TLS needs a TLS identity");
  if (impl_->options.tls) {
    impl_->tls = SSL_CTX_new(TLS_server_method());
    const TlsIdentity& id = *impl_->options.tls;
    // The BIO reads the PEM text in place, so the identity must outlive it.
    BIO* certBio = BIO_new_mem_buf(id.certPem.data(), static_cast<int>(id.certPem.size()));
    X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
    BIO* keyBio = BIO_new_mem_buf(id.keyPem.data(), static_cast<int>(id.keyPem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
    // The context takes its own references to the certificate and key, so both are freed below
    // whatever the outcome; the free functions accept null.
    const bool ok =
        cert && key && SSL_CTX_use_certificate(impl_->tls, cert) == 1 && SSL_CTX_use_PrivateKey(impl_->tls, key) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(certBio);
    BIO_free(keyBio);
    fail(!ok, "cannot load the TLS identity");
  }

  // A colon occurs only in IPv6 addresses, such as "::1".
  const bool v6 = impl_->options.address.find(':') != std::string::npos;
  impl_->listenFd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  fail(impl_->listenFd < 0, "socket");
  // Large enough for either family. The port stays 0, so the kernel picks one.
  sockaddr_storage addr{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    fail(inet_pton(AF_INET6, impl_->options.address.c_str(), &a->sin6_addr) != 1, "bad address");
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    fail(inet_pton(AF_INET, impl_->options.address.c_str(), &a->sin_addr) != 1, "bad address");
    len = sizeof *a;
  }
  fail(::bind(impl_->listenFd, reinterpret_cast<sockaddr*>(&addr), len) != 0, "bind");
  fail(::listen(impl_->listenFd, 16) != 0, "listen");
  // Reads back the chosen port for clients to connect to.
  fail(::getsockname(impl_->listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0, "getsockname");
  port_ =
      ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  // Started last, when the options, the TLS context and the listener are all in place.
  impl_->thread = std::thread([impl = impl_.get()] { impl->serve(); });
}

ScriptedSmtpServer::~ScriptedSmtpServer() {
  {
    std::lock_guard lock(impl_->mutex);
    // Set under the mutex, so a thread about to wait can't miss it.
    impl_->stopping = true;
    if (impl_->activeFd >= 0) ::shutdown(impl_->activeFd, SHUT_RDWR);
  }
  impl_->changed.notify_all();
  ::shutdown(impl_->listenFd, SHUT_RDWR);
  // Joined before the delayed deliveries, since only this thread adds to them. The mutex is free
  // by now, as those threads need it to finish.
  impl_->thread.join();
  for (std::thread& t : impl_->delayed) t.join();
  ::close(impl_->listenFd);
  if (impl_->tls) SSL_CTX_free(impl_->tls);
}

std::string ScriptedSmtpServer::Transcript() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->transcript;
}

std::vector<std::string> ScriptedSmtpServer::Messages() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->messages;
}

std::vector<std::string> ScriptedSmtpServer::TlsSessions() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->tlsSessions;
}

std::vector<std::string> ScriptedSmtpServer::Mismatches() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->mismatches;
}

size_t ScriptedSmtpServer::TlsCloseNotifies() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->closeNotifies;
}

bool ScriptedSmtpServer::WaitForClosedConnections(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  // `closed` counts from the server's start, so `n` is a total and not a number of further
  // connections.
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->closed >= n; });
}

}  // namespace testsupport
