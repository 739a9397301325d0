/*
 * Runs the sink on a real loopback port and talks to it over TCP, checking both the replies and
 * the files left in the Maildirs. RunningSink serves on a thread of its own while the test thread
 * uses the blocking Client, so the two meet only through the socket and the file system. Tests
 * therefore wait for a certain reply before they count files or open the next connection. The
 * TempDir comes first in each test, so that it outlives the sink writing into it.
 */
#include "mailsink/sink.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "support/process.h"

namespace mailsink {
namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using testsupport::Eventually;
using testsupport::TempDir;

// A blocking SMTP client connection whose every wait has a deadline.
class Client {
 public:
  explicit Client(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect leaves fd_ at -1, which is how Connected() reports it and what keeps the
    // destructor from closing twice.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Connected() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  void Send(std::string_view bytes) {
    // MSG_NOSIGNAL turns a send to a closed peer into an error instead of a SIGPIPE that would end
    // the test program. The ASSERT leaves only Send; the calling test goes on.
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
  }
  // Everything received until `text` has arrived, the peer closed, or the time is up.
  std::string ReadUntil(std::string_view text, std::chrono::milliseconds timeout = 10s) {
    // One deadline covers the whole call, so a peer sending small pieces cannot stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // received_ is never emptied: the search covers everything since the connection opened, and a
    // text that came earlier returns at once.
    while (received_.find(text) == std::string::npos && !closed_) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // Zero is the peer's orderly end; an error such as a reset counts as closed too.
      if (n <= 0)
        closed_ = true;
      else
        received_.append(buf, static_cast<size_t>(n));
    }
    return received_;
  }
  bool Closed(std::chrono::milliseconds timeout = 10s) {
    // The text is one that no reply is expected to contain, so the wait ends only with the close
    // or the time-out.
    ReadUntil("\x01never", timeout);
    return closed_;
  }

 private:
  int fd_ = -1;
  std::string received_;
  bool closed_ = false;
};

// The sink on a loopback port chosen by the kernel, run on its own thread.
class RunningSink {
 public:
  explicit RunningSink(SinkOptions options) : sink_(io_, std::move(options)) {
    // Listening comes before the thread starts, so the port is known and clients can connect as
    // soon as the constructor returns. A constructor cannot use ASSERT, hence EXPECT.
    const utils::Error error = sink_.Listen();
    EXPECT_FALSE(error) << error.Text();
    sink_.Start();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~RunningSink() {
    // Stop is posted so that it runs on the io thread, where the sink does its work, and not
    // beside it. The join then makes sure nothing runs when the members go.
    boost::asio::post(io_, [this] {
      sink_.Stop();
      io_.stop();
    });
    thread_.join();
  }
  uint16_t Port() const { return sink_.Port(); }

 private:
  // Declared before sink_, which refers to it and so has to be destroyed first.
  boost::asio::io_context io_{1};
  Sink sink_;
  std::thread thread_;
};

SinkOptions optionsFor(const TempDir& dir) {
  SinkOptions o;
  o.maildir = dir.File("Maildir");
  return o;
}

size_t delivered(const TempDir& dir, const std::string& maildir = "Maildir") {
  size_t n = 0;
  // A missing new/ directory makes the iterator throw, so it fails the test instead of counting as
  // zero.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.File(maildir + "/new"))) ++n;
  return n;
}

// Sent in one piece, the message and QUIT arrive without waiting for the 354, as a pipelining
// client might send them.
const char* kDialogue = "EHLO c\r\nMAIL FROM:<a@b>\r\nRCPT TO:<x@y>\r\nDATA\r\nSubject: t\r\n\r\nbody\r\n.\r\nQUIT\r\n";

TEST(Sink, ServesPipelinedDialogueAndDelivers) {
  TempDir dir;
  RunningSink sink(optionsFor(dir));
  ASSERT_NE(sink.Port(), 0);
  Client c(sink.Port());
  ASSERT_TRUE(c.Connected());
  c.Send(kDialogue);
  // The 221 answers QUIT, which follows the ending dot, so the delivery is over once it shows.
  const std::string replies = c.ReadUntil("221 ");
  EXPECT_THAT(replies, HasSubstr("250 2.0.0 delivered as new/"));
  EXPECT_TRUE(c.Closed());
  EXPECT_EQ(delivered(dir), 1u);
}

// With a root, each recipient's local part picks its Maildir; one that
// could name a path outside the root is refused before the data is sent.
TEST(Sink, DeliversIntoAMaildirPerRecipientUnderTheRoot) {
  TempDir dir;
  SinkOptions o;
  o.maildirRoot = dir.File("root");
  RunningSink sink(o);
  Client c(sink.Port());
  ASSERT_TRUE(c.Connected());
  c.Send(
      "EHLO c\r\nMAIL FROM:<a@b>\r\nRCPT TO:<probe+mx1@y>\r\nRCPT TO:<a/../../etc@y>\r\nRCPT TO:<.hidden@y>\r\n"
      "RCPT TO:<mx2@y>\r\nRCPT TO:<mx2@z>\r\nDATA\r\nSubject: t\r\n\r\nbody\r\n.\r\nQUIT\r\n");
  const std::string replies = c.ReadUntil("221 ");
  EXPECT_THAT(replies, HasSubstr("550 5.1.1 a local part with characters other than"));
  EXPECT_THAT(replies, HasSubstr("550 5.1.1 a local part starting with a dot"));
  // Two mailboxes get the message, and the reply names the file in the later one, mx2.
  EXPECT_THAT(replies, HasSubstr("250 2.0.0 delivered as mx2/new/"));
  EXPECT_EQ(delivered(dir, "root/probe+mx1"), 1u);
  EXPECT_EQ(delivered(dir, "root/mx2"), 1u);  // two addresses, one mailbox: one copy
  // Joined to the root, a/../../etc would come out right here, beside the root and inside the
  // TempDir.
  EXPECT_FALSE(std::filesystem::exists(dir.File("etc")));
  EXPECT_FALSE(std::filesystem::exists(dir.File("root/.hidden")));
}

TEST(Sink, AnIdleConnectionDoesNotHoldUpOthers) {
  TempDir dir;
  RunningSink sink(optionsFor(dir));
  Client idle(sink.Port());
  idle.Send("EHLO idle\r\nMAIL FROM:<a@b>\r\n");  // and then nothing
  // Waiting for this reply makes sure the idle session is in the middle of a transaction before
  // the busy one begins.
  ASSERT_THAT(idle.ReadUntil("250 2.1.0"), HasSubstr("250 2.1.0"));
  Client busy(sink.Port());
  busy.Send(kDialogue);
  EXPECT_THAT(busy.ReadUntil("221 "), HasSubstr("250 2.0.0 delivered"));
  EXPECT_EQ(delivered(dir), 1u);
}

TEST(Sink, ClosesIdleClientsWithA421) {
  TempDir dir;
  SinkOptions o = optionsFor(dir);
  o.idleTimeout = 200ms;
  RunningSink sink(o);
  Client c(sink.Port());
  EXPECT_THAT(c.ReadUntil("421 "), EndsWith("421 4.4.2 idle for too long, closing\r\n"));
  EXPECT_TRUE(c.Closed());
}

// A client that trickles a byte now and then is not idle by any single
// read, yet must not keep its connection past the deadline of its command,
// or of its message's data.
TEST(Sink, ATricklingClientIsClosedAtTheDeadlineOfItsCommandOrMessage) {
  struct Case {
    const char* name;
    std::string before;  // sent at once
    const char* reply;   // the 421 expected
  } cases[] = {
      {"a command", "", "421 4.4.2 idle for too long, closing\r\n"},
      {"a message", "EHLO t\r\nMAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nDATA\r\n",
       "421 4.4.2 message not received in time, closing\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    SinkOptions o = optionsFor(dir);
    // Both limits are equal and well above the 100 ms between bytes, so only the reply's text
    // tells which of them ended the connection.
    o.idleTimeout = 400ms;
    o.messageTimeout = 400ms;
    RunningSink sink(o);
    Client client(sink.Port());
    ASSERT_THAT(client.ReadUntil("220 "), HasSubstr("220 "));
    if (!std::string(c.before).empty()) {
      client.Send(c.before);
      // Only after the 354 do the trickled bytes count as message data and not as a command.
      ASSERT_THAT(client.ReadUntil("354 "), HasSubstr("354 "));
    }
    const auto start = std::chrono::steady_clock::now();
    std::atomic<bool> stop{false};
    // One byte every 100 ms, each well inside the time-out, never a line end.
    std::thread trickle([&] {
      // A hundred rounds of 100 ms last about 10 s, longer than the 8 s allowed below, so a close
      // within that bound cannot come from the trickle running out.
      for (int i = 0; i < 100 && !stop; ++i) {
        if (::send(client.Fd(), "x", 1, MSG_NOSIGNAL) != 1) return;
        std::this_thread::sleep_for(100ms);
      }
    });
    EXPECT_THAT(client.ReadUntil("421 ", 8s), EndsWith(c.reply));
    EXPECT_TRUE(client.Closed());
    // The thread uses the client's socket and must be joined before the client goes. The checks
    // since its start are EXPECTs, because an early return would destroy a joinable thread and end
    // the program.
    stop = true;
    trickle.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s) << "closed by the deadline, not by the trickle's end";
  }
}

TEST(Sink, TurnsAwayConnectionsBeyondTheLimit) {
  TempDir dir;
  SinkOptions o = optionsFor(dir);
  o.maxConnections = 1;
  RunningSink sink(o);
  Client first(sink.Port());
  // The greeting shows that the sink has taken the first connection, so the second is surely the
  // one beyond the limit.
  ASSERT_THAT(first.ReadUntil("220 "), HasSubstr("220 "));
  Client second(sink.Port());
  EXPECT_THAT(second.ReadUntil("421 "), HasSubstr("421 4.3.2 too many connections"));
  EXPECT_TRUE(second.Closed());
  // Once the first leaves, a new client is served again.
  first.Send("QUIT\r\n");
  ASSERT_TRUE(first.Closed());
  // The client may see the close before the sink has freed the place, so an attempt may still be
  // turned away. Each try opens a fresh connection, and only one that begins with the greeting
  // counts.
  EXPECT_TRUE(Eventually([&] {
    Client third(sink.Port());
    return third.ReadUntil("220 ", 2s).find("220 ") == 0;
  }));
}

TEST(Sink, OverlongLineIsRefusedAndTheDialogueGoesOn) {
  TempDir dir;
  SinkOptions o = optionsFor(dir);
  o.limits.maxLineBytes = 64;
  RunningSink sink(o);
  Client c(sink.Port());
  c.Send(std::string(10000, 'A') + "\r\nNOOP\r\n");
  const std::string replies = c.ReadUntil("250 2.0.0 ok");
  // The two replies stand side by side: the 10000 characters bring a single refusal, and none of
  // their remainder is taken for a command.
  EXPECT_THAT(replies, HasSubstr("500 5.5.2 line longer than 64 bytes\r\n250 2.0.0 ok\r\n"));
}

TEST(Sink, ListenFailsWithAClearMessage) {
  TempDir dir;
  dir.Write("file", "x");
  boost::asio::io_context io;
  SinkOptions o;
  o.maildir = dir.File("file");
  // This io_context is never run; Listen reports its failures directly.
  Sink notADirectory(io, o);
  EXPECT_THAT(notADirectory.Listen().Text(), HasSubstr("is not a directory"));

  // Has to stay alive until the second Listen, since it holds the port that one is to find
  // occupied.
  RunningSink taken(optionsFor(dir));
  o = optionsFor(dir);
  o.port = taken.Port();
  Sink clash(io, o);
  EXPECT_THAT(clash.Listen().Text(), HasSubstr("cannot listen on 127.0.0.1:"));
}

}  // namespace
}  // namespace mailsink
