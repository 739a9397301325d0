// Gauges with several labels: how their series are written in every format,
// how they come and go, and what is refused.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "prom/gauge_vec.h"
#include "prom/labeled_gauge_vec.h"
#include "prom/protobuf_encoder.h"
#include "prom/registry.h"
#include "prom/text_encoder.h"

namespace {

using prom::LabeledGaugeVec;

struct Encoded {
  std::string text, compact, delimited;
};

// Builds a new registry on each call, so a test may encode the same collector again after every
// change to it.
Encoded encode(prom::Collector& collector) {
  prom::Registry registry;
  // EXPECT rather than ASSERT, because the fatal macros contain a bare return and do not compile
  // in a function that returns a value.
  EXPECT_FALSE(registry.Register(collector));
  const auto result = registry.Gather();
  EXPECT_EQ(result.ErrorText(), "");
  Encoded e;
  prom::EncodeText(result, e.text);
  // With false the whole family comes out on one line ended by a newline, the form spelt out in
  // the cases below.
  prom::EncodeProtoText(result, e.compact, false);
  prom::EncodeProtoDelimited(result, e.delimited);
  return e;
}

TEST(LabeledGaugeVec, WritesLabelsInDeclaredOrderAndSortsLabelByLabel) {
  struct Case {
    const char* what;
    // The order given here is the order written out; it also decides which label is compared first
    // when series are sorted.
    std::vector<std::string> labels;
    std::function<void(LabeledGaugeVec&)> fill;
    const char* text;     // the series lines after HELP and TYPE
    const char* compact;  // the metrics of the protobuf text form
  };
  const Case cases[] = {
      {"sorted by the first label, then the second, not by the joined text",
       {"server", "step"},
       [](LabeledGaugeVec& v) {
         // Set in the reverse of the expected order. As joined text "aba" would come before "az",
         // but "a" sorts before "ab", so both series of server "a" lead, and "connect" comes ahead
         // of "z" among them.
         v.Set({"ab", "a"}, 1);
         v.Set({"a", "z"}, 2);
         v.Set({"a", "connect"}, 0.5);
       },
       "m{server=\"a\",step=\"connect\"} 0.5\nm{server=\"a\",step=\"z\"} 2\nm{server=\"ab\",step=\"a\"} 1\n",
       "metric:<label:<name:\"server\" value:\"a\" > label:<name:\"step\" value:\"connect\" > gauge:<value:0.5 > > "
       "metric:<label:<name:\"server\" value:\"a\" > label:<name:\"step\" value:\"z\" > gauge:<value:2 > > "
       "metric:<label:<name:\"server\" value:\"ab\" > label:<name:\"step\" value:\"a\" > gauge:<value:1 > > "},
      {"declared order kept though not alphabetical; every value escaped",
       {"server", "version", "cipher"},
       [](LabeledGaugeVec& v) {
         // Quote, backslash and newline are escaped in both forms. The two UTF-8 bytes 0xc3 0xa9
         // pass through the text format unchanged, while the protobuf text form writes them in
         // octal as \303\251.
         v.Set({"b\"\\\nz", "TLSv1.3", "\xc3\xa9"}, 1);
       },
       "m{server=\"b\\\"\\\\\\nz\",version=\"TLSv1.3\",cipher=\"\xc3\xa9\"} 1\n",
       "metric:<label:<name:\"server\" value:\"b\\\"\\\\\\nz\" > label:<name:\"version\" value:\"TLSv1.3\" > "
       "label:<name:\"cipher\" value:\"\\303\\251\" > gauge:<value:1 > > "},
      {"empty values are values",
       {"server", "method", "result"},
       [](LabeledGaugeVec& v) {
         // An empty value is still written as label="" and takes part in the sorting, so the
         // series with the empty server comes first.
         v.Set({"a", "", "pass"}, 1);
         v.Set({"", "spf", ""}, 1);
       },
       "m{server=\"\",method=\"spf\",result=\"\"} 1\nm{server=\"a\",method=\"\",result=\"pass\"} 1\n",
       "metric:<label:<name:\"server\" value:\"\" > label:<name:\"method\" value:\"spf\" > "
       "label:<name:\"result\" value:\"\" > gauge:<value:1 > > "
       "metric:<label:<name:\"server\" value:\"a\" > label:<name:\"method\" value:\"\" > "
       "label:<name:\"result\" value:\"pass\" > gauge:<value:1 > > "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LabeledGaugeVec v("m", "h", c.labels);
    c.fill(v);
    const Encoded e = encode(v);
    EXPECT_EQ(e.text, std::string("# HELP m h\n# TYPE m gauge\n") + c.text);
    EXPECT_EQ(e.compact, std::string("name:\"m\" help:\"h\" type:GAUGE ") + c.compact + "\n");
  }
}

// One label takes the very path of the one-label vectors, in every format.
TEST(LabeledGaugeVec, OneLabelIsWrittenAsAGaugeVecWritesIt) {
  // The backslash in the help text makes this comparison cover the escaping of help as well as
  // that of the label values.
  LabeledGaugeVec labeled("m", "h\\elp", {"server"});
  prom::GaugeVec plain("m", "h\\elp", "server");
  for (const char* server : {"b", "a\"\n", ""}) {
    ASSERT_TRUE(labeled.Set({server}, 1.5));
    ASSERT_TRUE(plain.Set(server, 1.5));
  }
  const Encoded a = encode(labeled), b = encode(plain);
  EXPECT_EQ(a.text, b.text);
  EXPECT_EQ(a.compact, b.compact);
  // The delimited form is binary, so it is checked against the output of GaugeVec instead of a
  // literal.
  EXPECT_EQ(a.delimited, b.delimited);
}

// The steps share one vector and build on each other, so their order matters and each expected
// text includes what earlier steps left behind.
TEST(LabeledGaugeVec, SeriesComeAndGo) {
  LabeledGaugeVec v("m", "h", {"server", "step"});
  // An entry names the labels after the first one. ReplaceSeriesOf supplies the first, so
  // {"hello"} becomes server="a", step="hello".
  const std::vector<LabeledGaugeVec::Entry> twoSteps = {{{"hello"}, 2}, {{"connect"}, 1}};
  struct Step {
    const char* what;
    std::function<void()> change;
    const char* series;  // every series afterwards, as the text form writes them
  } steps[] = {
      {"set",
       [&] {
         v.Set({"b", "data"}, 3);
         v.Set({"a", "tls"}, 4);
         v.Set({"a", "auth"}, 5);
         // Setting an existing series overwrites it: auth is written once, with 6.
         v.Set({"a", "auth"}, 6);
       },
       "m{server=\"a\",step=\"auth\"} 6\nm{server=\"a\",step=\"tls\"} 4\nm{server=\"b\",step=\"data\"} 3\n"},
      {"replace the series of one server", [&] { EXPECT_TRUE(v.ReplaceSeriesOf("a", twoSteps)); },
       "m{server=\"a\",step=\"connect\"} 1\nm{server=\"a\",step=\"hello\"} 2\nm{server=\"b\",step=\"data\"} 3\n"},
      {"delete one series, then one that is not there",
       [&] {
         EXPECT_TRUE(v.Delete({"a", "hello"}));
         // Deleting a series that is already gone reports false and changes nothing.
         EXPECT_FALSE(v.Delete({"a", "hello"}));
       },
       "m{server=\"a\",step=\"connect\"} 1\nm{server=\"b\",step=\"data\"} 3\n"},
      {"a server whose name begins with another's is another server",
       [&] {
         v.Set({"ab", "data"}, 7);
         // The first label is compared as a whole, not as a prefix, so just a/connect goes and
         // ab/data stays.
         EXPECT_EQ(v.DeleteSeriesOf("a"), 1u);
       },
       "m{server=\"ab\",step=\"data\"} 7\nm{server=\"b\",step=\"data\"} 3\n"},
      {"replace with nothing", [&] { EXPECT_TRUE(v.ReplaceSeriesOf("b", {})); }, "m{server=\"ab\",step=\"data\"} 7\n"},
      {"delete the last ones: the family is gone", [&] { EXPECT_EQ(v.DeleteSeriesOf("ab"), 1u); }, ""},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.change();
    const std::string text = encode(v).text;
    // An empty expectation stands for no output at all: without series the HELP and TYPE lines
    // vanish too.
    EXPECT_EQ(text, *s.series ? std::string("# HELP m h\n# TYPE m gauge\n") + s.series : "");
  }
}

TEST(LabeledGaugeVec, RefusesWrongLabelCountsAndInvalidUtf8) {
  LabeledGaugeVec v("m", "h", {"server", "step"});
  // This series is the baseline. Every refused call below must leave it as the sole one, still
  // with value 1.
  ASSERT_TRUE(v.Set({"a", "connect"}, 1));
  EXPECT_FALSE(v.Set({"a"}, 2));
  EXPECT_FALSE(v.Set({"a", "b", "c"}, 2));
  EXPECT_FALSE(v.Set({"a", "\xff"}, 2));
  EXPECT_FALSE(v.Set({"\xc3", "connect"}, 2));
  // One bad entry refuses the whole replacement.
  const std::vector<LabeledGaugeVec::Entry> entries = {{{"hello"}, 1}, {{"x\xff"}, 1}};
  // The valid "hello" comes first in the list, so entries have to be checked before any is stored;
  // otherwise it would be left behind or "connect" would be lost.
  EXPECT_FALSE(v.ReplaceSeriesOf("a", entries));
  // Two values plus the server make three, one more than the vector has labels.
  const std::vector<LabeledGaugeVec::Entry> tooMany = {{{"hello", "extra"}, 1}};
  EXPECT_FALSE(v.ReplaceSeriesOf("a", tooMany));
  EXPECT_EQ(v.SeriesOf("a"), (std::vector<std::pair<std::vector<std::string>, double>>{{{"a", "connect"}, 1}}));
}

// A scrape during a replacement sees the old set or the new one, never a
// server with some of its series missing.
TEST(LabeledGaugeVec, AScrapeNeverSeesAHalfReplacedServer) {
  LabeledGaugeVec v("m", "h", {"server", "step"});
  const std::vector<LabeledGaugeVec::Entry> two = {{{"connect"}, 1}, {{"data"}, 1}};
  const std::vector<LabeledGaugeVec::Entry> three = {{{"connect"}, 1}, {{"data"}, 1}, {{"tls"}, 1}};
  // Filled before the thread starts, so the first scrape cannot find an empty vector. A failed
  // ASSERT after that point would destroy a running thread and end the program.
  ASSERT_TRUE(v.ReplaceSeriesOf("a", two));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // Starts with three, as two is already in place, so each call really changes the set.
    for (int i = 0; i < 2000; ++i) (void)v.ReplaceSeriesOf("a", i % 2 ? two : three);
    done = true;
  });
  size_t odd = 0;
  while (!done) {
    // A fresh sink per pass, or the series of earlier scrapes would add up in the count.
    prom::MetricSink sink;
    v.Collect(sink);
    const size_t n = sink.AllSeries().size();
    // Clearing the server first and adding one by one would show up here as 0 or 1 series. The odd
    // counts are tallied and checked after the join, so the loop has no early exit past a joinable
    // thread.
    if (n != 2 && n != 3) ++odd;
  }
  writer.join();
  EXPECT_EQ(odd, 0u);
}

}  // namespace
