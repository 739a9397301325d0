// pellor-mailsink: a loopback SMTP server that delivers into a Maildir, for
// the demo of `make run` and for trying out a configuration.

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include "mailsink/options.h"
#include "mailsink/sink.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = mailsink::ParseOptions(args);
  if (!parsed) {
    std::fprintf(stderr, "pellor-mailsink: %s\n", parsed.error().Text().c_str());
    return 2;
  }
  if (std::holds_alternative<mailsink::HelpRequested>(*parsed)) {
    std::fputs(mailsink::kUsage, stdout);
    return 0;
  }
  const mailsink::SinkOptions options = std::get<mailsink::SinkOptions>(*parsed);

  boost::asio::io_context io(1);
  mailsink::Sink sink(io, options);
  if (const utils::Error error = sink.Listen()) {
    std::fprintf(stderr, "pellor-mailsink: %s\n", error.Text().c_str());
    return 1;
  }
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    std::fprintf(stderr, "pellor-mailsink: stopping\n");
    sink.Stop();
    io.stop();
  });
  sink.Start();
  const std::string shown =
      options.address.find(':') == std::string::npos ? options.address : "[" + options.address + "]";
  // Scripts wait for this line to learn the port; flush it at once.
  const std::string into = options.maildirRoot.empty() ? options.maildir : options.maildirRoot + "/<local part>";
  std::printf("pellor-mailsink: listening on %s:%u, delivering into %s\n", shown.c_str(), sink.Port(), into.c_str());
  std::fflush(stdout);
  io.run();
  return 0;
}
