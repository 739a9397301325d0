// The metric vectors: series creation, bucket rules, refusals, concurrency.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "prom/buckets.h"
#include "prom/counter_vec.h"
#include "prom/gauge_vec.h"
#include "prom/histogram_vec.h"
#include "prom/metric_sink.h"

namespace {

// Exercises counters, gauges and histograms directly, without a registry or an encoder, along with
// the helpers that build bucket bounds. An update creates its series on first use and reports
// whether it was accepted; a lookup gives an empty result when the series does not exist. Where
// the exported form matters, the vectors are collected into a sink and its runs and series
// counted. Bounds and sums are compared exactly, so the order of floating-point operations
// matters.
TEST(Buckets, BuiltStepByStep) {
  EXPECT_EQ(prom::ExponentialBuckets(0.1, 2, 10),
            (std::vector<double>{0.1, 0.2, 0.4, 0.8, 1.6, 3.2, 6.4, 12.8, 25.6, 51.2}));
  // Running sums, not start + i*width: 0.1 + 0.5 + 0.5 is the double that
  // prints as 1.1 (0.1 + 2*0.5 would be another one for some steps).
  std::vector<double> expected;
  double v = 0.1;
  for (int i = 0; i < 10; ++i, v += 0.5) expected.push_back(v);
  EXPECT_EQ(prom::LinearBuckets(0.1, 0.5, 10), expected);
  EXPECT_TRUE(prom::LinearBuckets(1, 1, 0).empty());
}

TEST(HistogramVec, BoundsAreInclusiveAndExcessGoesToInf) {
  prom::HistogramVec h("h", "help", "server", prom::ExponentialBuckets(0.1, 2, 10));
  struct Case {
    double v;
    // Buckets are cumulative: every one from this index on reads 1 and those before it read 0. The
    // value 10 lies past the ten finite buckets, so all of them must read 0.
    size_t firstBucket;  // index of the first bucket that counts it; 10 = +Inf only
  };
  // 0.1 stays in bucket 0 because bounds are inclusive, and 0.1000001 moves to bucket 1. NaN is
  // not below any bound, so it adds to the count but to no finite bucket.
  const Case cases[] = {{0, 0}, {0.1, 0}, {0.1000001, 1}, {51.2, 9}, {60, 10}, {NAN, 10}, {-1, 0}};
  for (size_t n = 0; n < std::size(cases); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(c.v);
    // A series per case keeps counts apart, so each snapshot holds exactly one observation.
    const std::string label = "series" + std::to_string(n);
    ASSERT_TRUE(h.Observe(label, c.v));
    const auto snap = h.Get(label);
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->count, 1u);
    for (size_t i = 0; i < snap->cumulative.size(); ++i) EXPECT_EQ(snap->cumulative[i], i >= c.firstBucket ? 1u : 0u);
  }
}

TEST(HistogramVec, AccumulatesPerLabel) {
  prom::HistogramVec h("h", "help", "server", {1, 2});
  h.Observe("a", 0);
  h.Observe("a", 0);
  h.Observe("a", 1.5);
  h.Observe("b", 3);
  const auto a = h.Get("a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->count, 3u);
  EXPECT_EQ(a->sum, 1.5);
  // Two zeros are within 1, and 1.5 joins them within 2, giving 2 and 3. The snapshot has no +Inf
  // entry; the total count stands for it, as with the 3 observed for "b".
  EXPECT_EQ(a->cumulative, (std::vector<uint64_t>{2, 3}));
  EXPECT_EQ(h.Get("b")->cumulative, (std::vector<uint64_t>{0, 0}));
  EXPECT_FALSE(h.Get("c"));
}

TEST(Vectors, RefuseLabelValuesThatAreNotUtf8) {
  prom::GaugeVec g("g", "help", "server");
  prom::CounterVec c("c", "help", "server");
  prom::HistogramVec h("h", "help", "server", {1});
  // The byte 0xFF never occurs in valid UTF-8.
  const std::string bad = "x\xff";
  EXPECT_FALSE(g.Set(bad, 1));
  EXPECT_FALSE(g.SetToCurrentTime(bad));
  EXPECT_FALSE(c.Add(bad, 1));
  EXPECT_FALSE(h.Observe(bad, 1));
  // A refused update must not leave a series behind either.
  EXPECT_FALSE(g.Value(bad));
  EXPECT_FALSE(c.Value(bad));
  EXPECT_FALSE(h.Get(bad));
  EXPECT_TRUE(g.Set("é", 1));
  EXPECT_TRUE(g.Set("", 2));
  EXPECT_EQ(g.Value(""), 2);
}

TEST(CounterVec, OnlyGrows) {
  prom::CounterVec c("c", "help", "server");
  // Adding 0 is accepted and creates the series, so it can be exported before anything has
  // happened.
  EXPECT_TRUE(c.Add("a", 0));
  EXPECT_EQ(c.Value("a"), 0);
  EXPECT_TRUE(c.Add("a", 1));
  EXPECT_TRUE(c.Add("a", 1));
  // A refused negative amount leaves the total as it was, at 2.
  EXPECT_FALSE(c.Add("a", -1));
  EXPECT_EQ(c.Value("a"), 2);
}

TEST(GaugeVec, SetToCurrentTimeIsUnixSeconds) {
  prom::GaugeVec g("g", "help", "server");
  const auto seconds = [] {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  };
  const double before = seconds();
  ASSERT_TRUE(g.SetToCurrentTime("a"));
  const double after = seconds();
  // Doubles near the current Unix time are about 0.24 microseconds apart, so a microsecond of
  // slack absorbs rounding in the conversion.
  EXPECT_GE(*g.Value("a"), before - 1e-6);
  EXPECT_LE(*g.Value("a"), after + 1e-6);
}

// A server that leaves the configuration takes its series with it; the
// others keep theirs, and a series made again later starts afresh.
TEST(Vectors, DeleteRemovesOneSeriesAndItsFamilyWithTheLast) {
  prom::GaugeVec g("g", "help", "server");
  prom::CounterVec c("c", "help", "server");
  prom::HistogramVec h("h", "help", "server", {1});
  for (const char* server : {"a", "b"}) {
    ASSERT_TRUE(g.Set(server, 1));
    ASSERT_TRUE(c.Add(server, 3));
    ASSERT_TRUE(h.Observe(server, 0.5));
  }
  // Collects into a fresh sink on each call, and returns the number of families and of series.
  const auto collected = [&] {
    prom::MetricSink sink;
    g.Collect(sink);
    c.Collect(sink);
    h.Collect(sink);
    return std::pair(sink.Runs().size(), sink.AllSeries().size());
  };
  EXPECT_TRUE(g.Delete("a"));
  EXPECT_TRUE(c.Delete("a"));
  EXPECT_TRUE(h.Delete("a"));
  EXPECT_FALSE(g.Delete("a"));
  EXPECT_FALSE(c.Delete("never"));
  EXPECT_FALSE(h.Delete("a"));
  EXPECT_FALSE(g.Value("a"));
  EXPECT_FALSE(c.Value("a"));
  EXPECT_FALSE(h.Get("a"));
  EXPECT_EQ(g.Value("b"), 1);
  EXPECT_EQ(c.Value("b"), 3);
  EXPECT_EQ(h.Get("b")->count, 1u);
  EXPECT_EQ(collected(), (std::pair<size_t, size_t>(3, 3)));

  // Reads 0 and not the earlier 3, so deletion dropped the old total for good.
  ASSERT_TRUE(c.Add("a", 0));
  EXPECT_EQ(c.Value("a"), 0);
  ASSERT_TRUE(h.Observe("a", 2));
  // 2 is above the only bound, so the bucket reads 0; had the old observation of 0.5 survived, it
  // would read 1.
  EXPECT_EQ(h.Get("a")->cumulative, std::vector<uint64_t>{0});

  for (const char* server : {"a", "b"}) {
    g.Delete(server);
    c.Delete(server);
    h.Delete(server);
  }
  // With no series left a family yields no run at all, not an empty one.
  EXPECT_EQ(collected(), (std::pair<size_t, size_t>(0, 0)));
}

TEST(Vectors, ConcurrentUpdatesAreNotLost) {
  prom::CounterVec c("c", "help", "server");
  prom::HistogramVec h("h", "help", "server", {1});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) {
        c.Add("shared", 1);
        // Two threads share each histogram series while all four share the counter, so creating a
        // series is raced as well as updating it.
        h.Observe(t % 2 ? "x" : "y", 0.5);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.Value("shared"), 4000);
  EXPECT_EQ(h.Get("x")->count + h.Get("y")->count, 4000u);
}

}  // namespace
