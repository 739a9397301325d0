// What a scraper receives from the real binary right after start-up, in
// every format, and the log file the start-up writes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "support/http_client.h"
#include "support/pellor_config.h"
#include "support/process.h"

using namespace testsupport;
using ::testing::HasSubstr;

namespace {

constexpr const char* kHost = "127.0.0.1";

// The initial series of one server, as the text format shows them.
std::string InitialSeries(const std::string& family, const std::string& server, int observations) {
  // Buckets are cumulative and the initial observations are all zero, so each one falls into every
  // bucket. With observations = 2, every bucket and the count read 2 while the sum stays 0.
  auto histogram = [&](const std::vector<std::string>& bounds) {
    std::string out;
    for (const auto& le : bounds)
      out += family + "_bucket{server=\"" + server + "\",le=\"" + le + "\"} " + std::to_string(observations) + "\n";
    out += family + "_bucket{server=\"" + server + "\",le=\"+Inf\"} " + std::to_string(observations) + "\n";
    out += family + "_sum{server=\"" + server + "\"} 0\n";
    out += family + "_count{server=\"" + server + "\"} " + std::to_string(observations) + "\n";
    return out;
  };
  if (family == "mail_deliver_durations_seconds")
    return histogram({"0.1", "0.6", "1.1", "1.6", "2.1", "2.6", "3.1", "3.6", "4.1", "4.6"});
  if (family == "mail_send_durations_seconds")
    return histogram({"0.1", "0.2", "0.4", "0.8", "1.6", "3.2", "6.4", "12.8", "25.6", "51.2"});
  // Gauges and counters start at 0 whatever the number of observations, so entries sharing a name
  // change only the histograms.
  return family + "{server=\"" + server + "\"} 0\n";
}

// Builds the whole body for an exact comparison, so order matters: families stand in alphabetical
// order, and servers must be passed sorted and without duplicates. An empty list would still give
// the HELP and TYPE lines.
std::string Expected(const std::vector<std::string>& servers, int observations) {
  struct Family {
    const char* name;
    const char* help;
    const char* type;
  } families[] = {
      {"mail_deliver_durations_seconds", "Histogram of mail delivery durations", "histogram"},
      {"mail_deliver_success", "Successful mail delivery status", "gauge"},
      {"mail_last_deliver_duration_seconds", "Duration of the last successful mail delivery", "gauge"},
      {"mail_last_deliver_time", "Timestamp of last successful delivery", "gauge"},
      {"mail_last_send_duration_seconds", "Duration of the last successful mail send", "gauge"},
      {"mail_late_mails_total", "Total late delivered mails", "counter"},
      {"mail_send_durations_seconds", "Histogram of mail send durations", "histogram"},
      {"mail_send_fails_total", "Total failed send attempts", "counter"},
  };
  std::string out;
  for (const Family& f : families) {
    out += std::string("# HELP ") + f.name + " " + f.help + "\n# TYPE " + f.name + " " + f.type + "\n";
    for (const auto& s : servers) out += InitialSeries(f.name, s, observations);
  }
  return out;
}

class Exposition : public ::testing::Test {
 protected:
  // Returns once /healthz answers 200, so a test can scrape straight away. It appends to
  // cfg.servers, so a second call in one test would keep the earlier entries.
  void Start(const std::vector<std::string>& names) {
    cfg.port = FreePort();
    cfg.logPath = dir.File("log/exporter.log");
    for (const auto& n : names) {
      ProbeServer s;
      s.name = n;
      s.maildir = dir.File("Maildir-" + n);
      cfg.servers.push_back(s);
    }
    dir.Write("pellor.yaml", cfg.Yaml());
    proc = StartPellor(dir, cfg.Yaml(), {"--config", dir.File("pellor.yaml")});
    ASSERT_TRUE(Eventually([&] { return HttpGet(kHost, cfg.port, "/healthz").status == 200; })) << proc->Stderr();
  }

  // Declared first and so destroyed last: proc goes before the directory that holds its
  // configuration and log.
  TempDir dir;
  PellorConfig cfg;
  std::unique_ptr<Process> proc;
};

// The names are configured as b, a but expected as a, b: the output is sorted by label, not by
// configuration order.
TEST_F(Exposition, ShowsEveryServersInitialSeries) {
  Start({"b", "a"});
  HttpReply r = HttpGet(kHost, cfg.port, "/metrics");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8; escaping=underscores");
  EXPECT_EQ(r.body, Expected({"a", "b"}, 1));
}

TEST_F(Exposition, ProtobufDecodesToTheSameFamilies) {
  Start({"a", "b"});
  HttpReply r = HttpGet(kHost, cfg.port, "/metrics",
                        {{"Accept",
                          "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
                          "encoding=delimited;q=0.7,text/plain;version=0.0.4;q=0.3"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited; "
            "escaping=underscores");
  // Walk the length-delimited frames and pick out each family's name (field 1).
  std::vector<std::string> names;
  size_t at = 0;
  const std::string& b = r.body;
  while (at < b.size()) {
    uint64_t len = 0;
    // The frame length is a varint: seven bits per byte, lowest group first, with the high bit set
    // on all but the last byte. The bytes 0xAC 0x02 give 0x2C + (2 << 7) = 300.
    for (int shift = 0;; shift += 7) {
      unsigned char c = static_cast<unsigned char>(b[at++]);
      len |= static_cast<uint64_t>(c & 0x7f) << shift;
      if (!(c & 0x80)) break;
    }
    ASSERT_LE(at + len, b.size());
    ASSERT_EQ(b[at], 0x0a);  // field 1, length-delimited
    // Skips the tag and a length of one byte, which is enough for names under 128 bytes;
    // mail_deliver_success has length 20.
    names.push_back(b.substr(at + 2, static_cast<unsigned char>(b[at + 1])));
    // Here at still points to the start of the message, so adding len also skips the fields after
    // the name.
    at += len;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"mail_deliver_durations_seconds", "mail_deliver_success",
                                             "mail_last_deliver_duration_seconds", "mail_last_deliver_time",
                                             "mail_last_send_duration_seconds", "mail_late_mails_total",
                                             "mail_send_durations_seconds", "mail_send_fails_total"}));
}

// Each entry contributes one zero observation to the shared histograms, hence 2, while the series
// themselves appear once.
TEST_F(Exposition, EntriesWithOneNameShareTheirSeries) {
  Start({"a", "a"});
  EXPECT_EQ(HttpGet(kHost, cfg.port, "/metrics").body, Expected({"a"}, 2));
}

// Without servers even the HELP and TYPE lines are absent, so Expected({}, 0) would not match.
TEST_F(Exposition, NoServersGiveAnEmptyAnswer) {
  Start({});
  HttpReply r = HttpGet(kHost, cfg.port, "/metrics");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
}

// Covers a lower-case level, a mixed-case one, and an unknown one that falls back to warn.
TEST_F(Exposition, LogFileHoldsTemplateLinesAtTheConfiguredLevel) {
  struct Case {
    std::string level;
    bool debugShown;
    bool warningsFirst;
  } cases[] = {{"debug", true, false}, {"Info", false, false}, {"error", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    cfg = {};
    cfg.level = c.level;
    cfg.port = FreePort();
    // A directory per level keeps the lines of one run out of the next run's checks.
    cfg.logPath = dir.File("log-" + c.level + "/exporter.log");
    dir.Write("pellor.yaml", cfg.Yaml());
    // The rate limiter's set-up writes a debug line.
    proc = StartPellor(dir, cfg.Yaml(), {"--config", dir.File("pellor.yaml"), "--use_ratelimit"});
    ASSERT_TRUE(Eventually([&] { return HttpGet(kHost, cfg.port, "/healthz").status == 200; }));
    // The process must have exited before the log is read, so that no line is still to come.
    proc->Signal(SIGTERM);
    ASSERT_EQ(proc->Wait(), 0);
    std::string log = ReadFile(cfg.logPath);

    // Two spaces separate the timestamp from the source location, which must be an absolute path
    // to a .cpp file with a line number. The fraction of a second is optional.
    std::regex line(
        R"(\[(INFO|WARNING|ERROR|DEBUG)\] \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)  \[/[^\]]+\.cpp:\d+\]: .*)");
    std::istringstream lines(log);
    std::string l;
    int count = 0;
    while (std::getline(lines, l)) {
      if (l.empty()) continue;  // a message ending in a newline leaves an empty line
      EXPECT_TRUE(std::regex_match(l, line)) << l;
      ++count;
    }
    // An empty log would pass the loop above without a single line checked.
    EXPECT_GT(count, 0);
    EXPECT_EQ(log.find("[DEBUG]") != std::string::npos, c.debugShown) << log;
    if (c.warningsFirst) {
      EXPECT_THAT(log, ::testing::StartsWith("[WARNING] "));
      // The inner find locates the first newline and the outer one the second, so this holds the
      // first two lines, or the whole log if it has fewer newlines.
      std::string first2 = log.substr(0, log.find('\n', log.find('\n') + 1));
      EXPECT_THAT(first2, HasSubstr("unknown log level: error, use default level: warn"));
      EXPECT_THAT(first2, HasSubstr("support level is [debug,info,warn]"));
      // Shows that the fallback level is really in force, not just announced: at warn, no info
      // line is written.
      EXPECT_EQ(log.find("[INFO]"), std::string::npos);
    }
  }
}

}  // namespace
