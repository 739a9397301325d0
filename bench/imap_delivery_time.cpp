// imap_delivery_time [PROBES]
//
// How soon a probe appended to an IMAP mailbox is detected by the mailbox
// session the delivery pollers share, with IDLE, against a private Dovecot
// (the test harness's, tests/support/dovecot.h; needs dovecot-imapd).
// For each probe (default 20): a find for a fresh token waits in the
// session; once the session idles, the message is written into INBOX the
// way a delivery agent does (tmp/, then a rename into new/), and then:
//   append    = when that rename returned;
//   report    = when Dovecot's EXISTS ended the session's IDLE;
//   detection = the find's detection time (the search reply naming it).
// Prints p50/p95/max of detection - append and of detection - report, and
// of report - append: the part that is Dovecot's own.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "metrics/imap/mailbox.h"
#include "metrics/probe_message.h"
#include "metrics/token.h"
#include "support/dovecot.h"
#include "support/test_ca.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace imap = metrics::imap;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void PrintQuantiles(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  const auto at = [&](double q) { return ms[static_cast<size_t>(q * static_cast<double>(ms.size() - 1) + 0.5)]; };
  std::printf("%-22s p50 %8.1f ms   p95 %8.1f ms   max %8.1f ms\n", what, at(0.5), at(0.95), ms.back());
}

// Counts IDLEs the session began, and remembers when news ended the last.
struct SessionEvents {
  void Idle() {
    std::lock_guard lock(mu);
    ++idles;
    changed.notify_all();
  }
  void News() {
    std::lock_guard lock(mu);
    news = Clock::now();
  }
  bool WaitIdlesAbove(int n, std::chrono::seconds timeout) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, timeout, [&] { return idles > n; });
  }

  std::mutex mu;
  std::condition_variable changed;
  int idles = 0;
  Clock::time_point news{};
};

// In an optional, as a future needs a result it can make empty.
boost::asio::awaitable<std::optional<utils::Result<std::optional<imap::Found>>>> FindOnce(imap::Mailbox& mailbox,
                                                                                          imap::Query query) {
  co_return co_await mailbox.Find(std::move(query), Clock::now() + std::chrono::seconds(30));
}

}  // namespace

int main(int argc, char** argv) {
  const int probes = argc > 1 ? std::atoi(argv[1]) : 20;
  if (probes < 1 || !testsupport::Dovecot::Installed()) {
    std::fprintf(stderr, "usage: imap_delivery_time [PROBES >= 1]; needs %s (dovecot-imapd)\n",
                 testsupport::Dovecot::Binary().c_str());
    return 2;
  }
  testsupport::TestCa ca;
  setenv("SSL_CERT_FILE", ca.CaFile().c_str(), 1);
  unsetenv("SSL_CERT_DIR");
  testsupport::Dovecot dovecot(ca);

  SessionEvents events;
  imap::MailboxOptions options;
  options.onIdle = [&] { events.Idle(); };
  options.onNews = [&] { events.News(); };
  options.onError = [](const utils::Error& e) { std::fprintf(stderr, "mailbox: %s\n", e.Text().c_str()); };
  imap::Settings settings{.host = "127.0.0.1",
                          .port = dovecot.ImapsPort(),
                          .tls = imap::TlsMode::Implicit,
                          .username = dovecot.Options().user,
                          .password = dovecot.Options().password};

  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  std::vector<double> sinceAppend, sinceReport, reportDelay;
  {
    imap::Mailbox mailbox(io.get_executor(), settings, options);
    metrics::ServerConfig server;
    server.From = "probe@example.test";
    server.To = "probe@example.test";
    for (int i = 0; i < probes; ++i) {
      const std::string token = metrics::generateToken();
      int idlesBefore;
      {
        std::lock_guard lock(events.mu);
        idlesBefore = events.idles;
      }
      imap::Query query{token, {}, false};
      auto result = boost::asio::co_spawn(io, FindOnce(mailbox, std::move(query)), boost::asio::use_future);
      if (!events.WaitIdlesAbove(idlesBefore, std::chrono::seconds(30))) {
        std::fprintf(stderr, "the session did not idle within 30 s\n");
        return 1;
      }
      dovecot.Deliver("INBOX", metrics::BuildProbeMessage(token, server));
      const Clock::time_point append = Clock::now();
      auto found = *result.get();
      if (!found || !*found) {
        std::fprintf(stderr, "probe %d not found: %s\n", i + 1, found ? "deadline" : found.error().Text().c_str());
        return 1;
      }
      Clock::time_point report;
      {
        std::lock_guard lock(events.mu);
        report = events.news;
      }
      const Clock::time_point detected = (*found)->detectedAt;
      sinceAppend.push_back(Ms(detected - append));
      if (report > append) {
        sinceReport.push_back(Ms(detected - report));
        reportDelay.push_back(Ms(report - append));
      }
    }
    mailbox.Stop();
  }
  work.reset();
  runner.join();

  std::printf("%d probes, IDLE on INBOX of a private Dovecot (%zu came with its EXISTS)\n", probes, sinceReport.size());
  PrintQuantiles("detection - append", sinceAppend);
  if (!sinceReport.empty()) {
    PrintQuantiles("detection - report", sinceReport);
    PrintQuantiles("report - append", reportDelay);
  }
  return 0;
}
