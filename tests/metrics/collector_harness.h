#pragma once
// Helpers for the collector tests: a running io_context that owns a
// Collector, a scrape into plain records, and a live view of standard error.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "metrics/collector.h"
#include "prom/metric_sink.h"
#include "support/process.h"

namespace probetest {

// One series as a scrape hands it over.
struct Sample {
  std::string family;
  std::string help;
  prom::MetricType type;
  std::vector<double> bounds;
  std::string server;
  double value = 0;  // a histogram's sum
  uint64_t count = 0;
  std::vector<uint64_t> buckets;  // cumulative, histograms only
};

inline std::vector<Sample> Scrape(metrics::Collector& c) {
  prom::MetricSink sink;
  c.Collect(sink);
  std::vector<Sample> out;
  for (const auto& s : sink.AllSeries()) {
    const auto& run = sink.Runs()[s.run];
    auto bounds = sink.Bounds(run);
    Sample sample{std::string(sink.Bytes(run.name, run.nameLen)),
                  std::string(sink.Bytes(run.help, run.helpLen)),
                  run.type,
                  {bounds.begin(), bounds.end()},
                  std::string(sink.Bytes(s.labelValue, s.labelValueLen)),
                  s.value,
                  s.count,
                  {}};
    if (run.type == prom::MetricType::Histogram) {
      auto counts = sink.Counts(s);
      sample.buckets.assign(counts.begin(), counts.end());
    }
    out.push_back(std::move(sample));
  }
  return out;
}

// A Collector probing on an io_context run by two threads, stopped before
// the Collector goes.
class RunningCollector {
 public:
  explicit RunningCollector(const metrics::Config& cfg, metrics::ProbeTiming timing = {})
      : collector_(metrics::NewCollector(io_, cfg, timing)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~RunningCollector() {
    io_.stop();
    for (auto& t : threads_) t.join();
    collector_.reset();
  }
  metrics::Collector& operator*() { return *collector_; }
  metrics::Collector* operator->() { return collector_.get(); }
  void StartProbing() { Scrape(*collector_); }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::unique_ptr<metrics::Collector> collector_;
  std::vector<std::thread> threads_;
};

// Sends standard error into a file for the life of the object, readable at
// any time, so a test can wait for a line.
class StderrCapture {
 public:
  StderrCapture() : path_(dir_.File("stderr")) {
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrCapture() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    if (::testing::Test::HasFailure()) std::fprintf(stderr, "--- captured standard error ---\n%s", Text().c_str());
  }
  std::string Text() const {
    std::ifstream f(path_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  bool Contains(const std::string& text) const { return Text().find(text) != std::string::npos; }
  size_t Count(const std::string& text) const {
    const std::string all = Text();
    size_t n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }
  bool WaitFor(const std::string& text) const {
    return testsupport::Eventually([&] { return Contains(text); });
  }

 private:
  testsupport::TempDir dir_;
  std::string path_;
  int saved_ = -1;
};

inline metrics::ServerConfig Server(std::string name, std::string maildir) {
  metrics::ServerConfig s;
  s.Name = std::move(name);
  s.SMTPHost = "127.0.0.1";
  s.SMTPPort = 1;
  s.From = "probe@example.test";
  s.To = "probe@example.test";
  s.MaildirPath = std::move(maildir);
  return s;
}

}  // namespace probetest
