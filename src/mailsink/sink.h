#pragma once
// The mail sink's network side: accepts SMTP connections on a loopback
// address and runs one Session per connection as a coroutine on the given
// io_context, delivering into one Maildir, or into one per recipient under
// a root directory. Each command must arrive whole
// within the idle time-out and each message's data within the message
// time-out, however the client trickles its bytes; connections beyond the
// limit are turned away with a 421. All
// calls from the thread that runs the io_context, except construction.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "mailsink/maildir_router.h"
#include "mailsink/maildir_writer.h"
#include "mailsink/session.h"
#include "utils/error.h"

namespace boost::asio {
class io_context;
}

namespace mailsink {

struct SinkOptions {
  std::string address = "127.0.0.1";
  uint16_t port = 0;        // 0: chosen by the kernel
  std::string maildir;      // every message into this Maildir, or
  std::string maildirRoot;  // each into ROOT/<recipient's local part>/ (MaildirRouter)
  Limits limits;
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(60);    // per command
  std::chrono::milliseconds messageTimeout = std::chrono::minutes(5);  // per message's data
  std::size_t maxConnections = 32;
};

class Sink {
 public:
  Sink(boost::asio::io_context& io, SinkOptions options);
  ~Sink();
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Prepares the Maildir (or the root), binds and listens; then Port() is the bound port.
  [[nodiscard]] utils::Error Listen();
  uint16_t Port() const;
  // Starts accepting; sessions run until their client leaves or idles out.
  void Start();
  // Stops accepting and closes every open connection.
  void Stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace mailsink
