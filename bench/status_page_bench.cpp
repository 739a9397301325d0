// The status pages at scale: the heap the history holds at N servers with
// their rings full (probe_history 20), each record as a probe delivered by
// a plain SMTP server with STARTTLS leaves it (all alike, or differing
// where real probes do), and the cost of one overview
// render (copy out under the lock, HTML or JSON) and one server page.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <string>

#include "heap_peak.h"
#include "metrics/history/probe_history.h"
#include "metrics/probe_records.h"
#include "server/pages/status_pages.h"

namespace {

using namespace std::chrono_literals;
using metrics::history::ProbeRecord;

constexpr size_t kLength = 20;  // the default probe_history

std::string serverName(int i) { return "mx" + std::to_string(i) + ".mail.example.org"; }

// What SendMail reports of a submission with STARTTLS to a typical MTA.
metrics::smtp::SendReport typicalReport() {
  using metrics::smtp::Step;
  metrics::smtp::SendReport r;
  for (Step s : {Step::Connect, Step::Greeting, Step::Hello, Step::Tls, Step::Envelope, Step::Data})
    r.steps.emplace_back(s, 2ms);
  const std::string ehlo =
      "mx1.mail.example.org\nPIPELINING\nSIZE 52428800\nETRN\nSTARTTLS\nENHANCEDSTATUSCODES\n"
      "8BITMIME\nDSN\nSMTPUTF8\nCHUNKING";
  r.exchanges = {{Step::Greeting, "", 220, "mx1.mail.example.org ESMTP Postfix (Debian/GNU)"},
                 {Step::Hello, "EHLO localhost", 250, ehlo},
                 {Step::Tls, "STARTTLS", 220, "2.0.0 Ready to start TLS"},
                 {Step::Tls, "EHLO localhost", 250, ehlo},
                 {Step::Envelope, "MAIL FROM:<probe@example.org> BODY=8BITMIME SMTPUTF8", 250, "2.1.0 Ok"},
                 {Step::Envelope, "RCPT TO:<probe@example.org>", 250, "2.1.5 Ok"},
                 {Step::Data, "DATA", 354, "End data with <CR><LF>.<CR><LF>"},
                 {Step::Data, "", 250, "2.0.0 Ok: queued as 4XkQ2Z6Y0Zz9sTB"}};
  r.tls = metrics::net::TlsFacts{"TLSv1.3", "TLS_AES_256_GCM_SHA384", 1767225600};
  return r;
}

// Fills `history` with `servers` servers, each ring full. With `distinct`,
// what differs between real probes differs here too (each probe's token,
// queue id and file name, of the same lengths); without, every probe is the
// same.
void fill(metrics::history::ProbeHistory& history, int servers, bool distinct = false) {
  std::vector<std::string> names;
  for (int i = 0; i < servers; ++i) names.push_back(serverName(i));
  history.Configure(kLength, 60s, names);
  metrics::smtp::SendReport report = typicalReport();
  int serial = 0;
  for (const std::string& name : names)
    for (size_t p = 0; p < kLength; ++p) {
      std::string token = "Dk3fT9aQx2LmZ8rW4vBn7YcJ1sHe6UoKpG5iNq0E";
      std::string file = "1700000001.M503123P4567Q12.mx1.mail.example.org";
      if (distinct) {
        const std::string n = fmt::format("{:08d}", ++serial);
        token.replace(0, n.size(), n);
        file.replace(11, n.size(), n);
        report.exchanges.back().reply = "2.0.0 Ok: queued as 4XkQ2Z6" + n;
      }
      const uint64_t id = history.Begin(name, 1'700'000'000'000 + static_cast<int64_t>(p) * 60'000, token);
      history.Complete(name, id, [&](ProbeRecord& r) {
        r.outcome = metrics::history::Outcome::Delivered;
        r.sendSeconds = 0.012;
        r.deliverySeconds = 0.503;
        r.steps = metrics::StepRecords(report);
        r.tls = metrics::TlsRecordOf(report);
        r.found = metrics::history::FoundRecord{
            .atMs = r.startMs + 503, .where = "/var/mail/probe/Maildir/new/" + file, .removed = true, .by = "poller"};
      });
    }
}

void historyMemory(benchmark::State& state, bool distinct) {
  const int servers = static_cast<int>(state.range(0));
  int64_t held = 0;
  for (auto _ : state) {
    const int64_t before = HeapBytes();
    metrics::history::ProbeHistory history;
    fill(history, servers, distinct);
    held = HeapBytes() - before;
    benchmark::DoNotOptimize(&history);
  }
  state.counters["MiB"] = static_cast<double>(held) / (1 << 20);
  state.counters["KiB/server"] = static_cast<double>(held) / servers / 1024;
  state.counters["B/probe"] = static_cast<double>(held) / servers / static_cast<double>(kLength);
}
void BM_HistoryMemory(benchmark::State& state) { historyMemory(state, false); }
void BM_HistoryMemoryDistinct(benchmark::State& state) { historyMemory(state, true); }
BENCHMARK(BM_HistoryMemory)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_HistoryMemoryDistinct)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(1);

server::http::HttpRequest get(const std::string& path, const std::string& query) {
  return {.method = "GET", .target = path + "?" + query, .path = path, .query = query, .headers = {}};
}

void render(benchmark::State& state, const std::string& path, const std::string& query) {
  metrics::history::ProbeHistory history;
  fill(history, static_cast<int>(state.range(0)));
  server::pages::StatusPages pages(history);
  const server::http::HttpRequest request = get(path, query);
  size_t bytes = 0;
  for (auto _ : state) {
    server::http::HttpResponse r = path == "/probes" ? pages.ServeOverview(request) : pages.ServeServer(request);
    bytes = r.body.size();
    benchmark::DoNotOptimize(r.body.data());
  }
  state.counters["KiB"] = static_cast<double>(bytes) / 1024;
}

void BM_OverviewHtml(benchmark::State& state) { render(state, "/probes", ""); }
void BM_OverviewJson(benchmark::State& state) { render(state, "/probes", "format=json"); }
void BM_ServerPageHtml(benchmark::State& state) { render(state, "/probes/" + serverName(0), ""); }
void BM_ServerPageJson(benchmark::State& state) { render(state, "/probes/" + serverName(0), "format=json"); }
BENCHMARK(BM_OverviewHtml)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OverviewJson)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ServerPageHtml)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ServerPageJson)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
