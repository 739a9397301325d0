// imap_delivery_time [PROBES]
//
// How soon the mailbox session that IMAP delivery pollers share detects a
// probe whose delivery was fast, against a private Dovecot (the test
// harness's, tests/support/dovecot.h; needs dovecot-imapd). As a local
// delivery agent appends within milliseconds of the 250, each probe message
// is appended with IMAP APPEND over a connection of its own
// (Dovecot::Append), and the find for its token starts once the APPEND's OK
// has come, as a poller starts after the submission. Two set-ups, PROBES
// probes each (default 100):
//   one server:    one prober, INBOX only;
//   three servers: three probers sharing the mailbox, each also searching
//                  Junk, every third probe appended to Junk.
// Prints p50/p95/max of detection - append (the end of the APPEND), apart
// from the probes whose detection had to wait for Dovecot's own report of
// the message, which came late (over 50 ms after the append, and the
// detection within 20 ms of it): those are counted and shown separately,
// with report - append, the part that is Dovecot's. In the shared set-up
// the probes appended to Junk are also shown on their own.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <random>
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
using namespace std::chrono_literals;
namespace imap = metrics::imap;

constexpr auto kLateReport = 50ms;        // a report later than this after the append is the server's delay
constexpr auto kDetectedOnReport = 20ms;  // a detection this close after a report came of it

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void PrintQuantiles(const char* what, std::vector<double> ms) {
  if (ms.empty()) {
    std::printf("  %-30s none\n", what);
    return;
  }
  std::sort(ms.begin(), ms.end());
  const auto at = [&](double q) { return ms[static_cast<size_t>(q * static_cast<double>(ms.size() - 1) + 0.5)]; };
  std::printf("  %-30s n %3zu   p50 %7.1f ms   p95 %7.1f ms   max %7.1f ms\n", what, ms.size(), at(0.5), at(0.95),
              ms.back());
}

// When the session heard of new messages (MailboxOptions::onNews).
struct Reports {
  void Add() {
    std::lock_guard lock(mu);
    times.push_back(Clock::now());
  }
  // The last report in (after, until], if any.
  std::optional<Clock::time_point> LastIn(Clock::time_point after, Clock::time_point until) {
    std::lock_guard lock(mu);
    std::optional<Clock::time_point> last;
    for (Clock::time_point t : times)
      if (t > after && t <= until) last = t;
    return last;
  }
  std::mutex mu;
  std::vector<Clock::time_point> times;
};

struct Probe {
  Clock::time_point append;
  Clock::time_point detected;
  bool junk = false;  // appended to Junk
};

// In an optional, as a future needs a result it can make empty.
boost::asio::awaitable<std::optional<utils::Result<std::optional<imap::Found>>>> FindOnce(imap::Mailbox& mailbox,
                                                                                          imap::Query query) {
  co_return co_await mailbox.Find(std::move(query), Clock::now() + 30s);
}

// One prober: `probes` probes one after the other, a short random pause
// between them so that several probers interleave.
bool RunProber(int index, int probes, bool junk, boost::asio::io_context& io, imap::Mailbox& mailbox,
               const testsupport::Dovecot& dovecot, std::vector<Probe>& out, std::mutex& outMu) {
  metrics::ServerConfig server;
  server.From = "probe@example.test";
  server.To = "probe@example.test";
  std::minstd_rand pauses(static_cast<unsigned>(index + 1));
  for (int i = 0; i < probes; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pauses() % 40));
    const Clock::time_point tokenTime = Clock::now();  // as the prober takes it, before the draw
    const std::string token = metrics::generateToken();
    const std::string folder = junk && i % 3 == 2 ? "Junk" : "INBOX";
    const Clock::time_point append = dovecot.Append(folder, metrics::BuildProbeMessage(token, server));
    imap::Query query;
    query.token = token;
    query.tokenTime = tokenTime;
    if (junk) query.junkFolders = {"Junk"};
    auto result = boost::asio::co_spawn(io, FindOnce(mailbox, std::move(query)), boost::asio::use_future);
    auto found = *result.get();
    if (!found || !*found) {
      std::fprintf(stderr, "prober %d, probe %d not found: %s\n", index, i + 1,
                   found ? "deadline" : found.error().Text().c_str());
      return false;
    }
    std::lock_guard lock(outMu);
    out.push_back({append, (*found)->detectedAt, folder == "Junk"});
  }
  return true;
}

bool RunSetUp(const char* name, int servers, bool junk, int probes, const testsupport::Dovecot& dovecot) {
  Reports reports;
  imap::MailboxOptions options;
  options.onNews = [&](const std::string&) { reports.Add(); };
  options.onError = [](const utils::Error& e) { std::fprintf(stderr, "mailbox: %s\n", e.Text().c_str()); };
  imap::Settings settings{.host = "127.0.0.1",
                          .port = dovecot.ImapsPort(),
                          .tls = imap::TlsMode::Implicit,
                          .username = dovecot.Options().user,
                          .password = dovecot.Options().password};

  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  std::vector<Probe> done;
  std::mutex doneMu;
  bool ok = true;
  {
    imap::Mailbox mailbox(io.get_executor(), settings, options);
    std::vector<std::thread> probers;
    std::vector<char> results(static_cast<size_t>(servers), 0);
    for (int s = 0; s < servers; ++s) {
      const int share = probes / servers + (s < probes % servers ? 1 : 0);
      probers.emplace_back([&, s, share] {
        results[static_cast<size_t>(s)] = RunProber(s, share, junk, io, mailbox, dovecot, done, doneMu) ? 1 : 0;
      });
    }
    for (std::thread& t : probers) t.join();
    ok = std::all_of(results.begin(), results.end(), [](char r) { return r != 0; });
    mailbox.Stop();
  }
  work.reset();
  runner.join();

  std::vector<double> ours, serverLate, afterServer, junkOurs;
  for (const Probe& p : done) {
    const std::optional<Clock::time_point> report = reports.LastIn(p.append, p.detected);
    if (p.detected - p.append > kLateReport && report && *report - p.append > kLateReport &&
        p.detected - *report <= kDetectedOnReport) {
      serverLate.push_back(Ms(*report - p.append));
      afterServer.push_back(Ms(p.detected - *report));
    } else {
      ours.push_back(Ms(p.detected - p.append));
      if (p.junk) junkOurs.push_back(ours.back());
    }
  }
  std::printf("%s: %zu probes\n", name, done.size());
  PrintQuantiles("detection - append", ours);
  if (junk) PrintQuantiles("  of which in Junk", junkOurs);
  std::printf("  waited for Dovecot's late report: %zu\n", serverLate.size());
  if (!serverLate.empty()) {
    PrintQuantiles("  report - append (Dovecot's)", serverLate);
    PrintQuantiles("  detection - report", afterServer);
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const int probes = argc > 1 ? std::atoi(argv[1]) : 100;
  if (probes < 3 || !testsupport::Dovecot::Installed()) {
    std::fprintf(stderr, "usage: imap_delivery_time [PROBES >= 3]; needs %s (dovecot-imapd)\n",
                 testsupport::Dovecot::Binary().c_str());
    return 2;
  }
  testsupport::TestCa ca;
  setenv("SSL_CERT_FILE", ca.CaFile().c_str(), 1);
  unsetenv("SSL_CERT_DIR");
  testsupport::Dovecot dovecot(ca);
  bool ok = RunSetUp("one server, INBOX", 1, false, probes, dovecot);
  ok = RunSetUp("three servers sharing the mailbox, with Junk", 3, true, probes, dovecot) && ok;
  return ok ? 0 : 1;
}
