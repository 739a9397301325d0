// imap_hostile_memory [MEGABYTES]
//
// Peak resident memory of one IMAP search against a hostile scripted server
// (tests/support/imap_server.h) that answers UID SEARCH with an endless
// stream of "* SEARCH 1 2 ... 1000" lines, MEGABYTES of them (default 400)
// before its tagged OK. Prints how the search ended, how much the server got
// to send, and the process's peak resident set (getrusage).

#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "metrics/imap/client.h"
#include "support/imap_server.h"

namespace {

namespace asio = boost::asio;
namespace imap = metrics::imap;

asio::awaitable<void> Search(uint16_t port, std::string& outcome) {
  imap::ImapClient client(co_await asio::this_coro::executor);
  client.SetDeadline(std::chrono::steady_clock::now() + std::chrono::minutes(5));
  imap::Settings settings{"127.0.0.1", port, imap::TlsMode::StartTls, "probe", "secret"};
  utils::Error err = co_await client.Open(settings);
  if (!err) err = co_await client.Select("INBOX");
  if (!err) {
    auto found = co_await client.SearchSubject("tok");
    outcome = found ? "found " + std::to_string(found->size()) + " messages" : found.error().Text();
  } else {
    outcome = err.Text();
  }
  co_await client.Logout();
}

}  // namespace

int main(int argc, char** argv) {
  const long megabytes = argc > 1 ? std::atol(argv[1]) : 400;
  std::string line = "* SEARCH";
  for (int n = 1; n <= 1000; ++n) line += " " + std::to_string(n);
  testsupport::ScriptedImapServer server({.searchReply = "* SEARCH 7",
                                          .floodAfter = "UID SEARCH",
                                          .floodLine = line,
                                          .floodBytes = static_cast<std::size_t>(megabytes) * 1000 * 1000});
  asio::io_context io;
  std::string outcome;
  asio::co_spawn(io, Search(server.port(), outcome), asio::detached);
  io.run();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("flood of %ld MB after UID SEARCH: %s\n  the server sent %.1f MB; peak resident memory %.1f MB\n",
              megabytes, outcome.c_str(), static_cast<double>(server.Flooded()) / 1e6,
              static_cast<double>(usage.ru_maxrss) / 1024.0);
  return 0;
}
