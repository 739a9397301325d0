// Gathering: merging runs into families, ordering, and the checks that fail
// a scrape.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "prom/gather_result.h"
#include "prom/registry.h"
#include "prom/text_encoder.h"

namespace {

using prom::MetricSink;
using prom::MetricType;

// A collector that runs whatever the test asks for.
struct Scripted : prom::Collector {
  // Called anew on every gather, so a script that reads a captured variable can send different
  // series each time.
  std::function<void(MetricSink&)> script;
  explicit Scripted(std::function<void(MetricSink&)> s) : script(std::move(s)) {}
  void Collect(MetricSink& sink) override { script(sink); }
};

// Shows what a result still serves: series that were refused are missing from this text and appear
// in Errors() instead.
std::string text(const prom::GatherResult& r) {
  std::string out;
  prom::EncodeText(r, out);
  return out;
}

// Two collectors each send a part of family zeta, and the output must hold it once, with the four
// series merged. Alpha is sent last and written first.
TEST(Gather, SortsFamiliesByNameAndSeriesByLabelValue) {
  Scripted first([](MetricSink& s) {
    const auto z = s.Family("zeta", "z", MetricType::Gauge, "server");
    s.Value(z, "b", 2);
    s.Value(z, "a", 1);
    // Leaves no trace in the expected text, not even HELP and TYPE lines, because a family without
    // series is not written.
    s.Family("empty", "declares a family but sends no series", MetricType::Gauge, "server");
  });
  Scripted second([](MetricSink& s) {
    const auto z = s.Family("zeta", "z", MetricType::Gauge, "server");
    s.Value(z, "", 0);
    // Order is by byte value, not alphabetical without regard to case: the empty value comes
    // first, then "B" (0x42), then "a" (0x61) and "b".
    s.Value(z, "B", 3);
    const auto a = s.Family("alpha", "a", MetricType::Counter, "server");
    s.Value(a, "x", 1);
  });
  prom::Registry registry;
  // Register returns something that tests true when it refuses a collector, so false means
  // success.
  ASSERT_FALSE(registry.Register(first));
  ASSERT_FALSE(registry.Register(second));
  const auto result = registry.Gather();
  ASSERT_EQ(result.Errors(), std::vector<std::string>{});
  EXPECT_EQ(text(result),
            "# HELP alpha a\n# TYPE alpha counter\nalpha{server=\"x\"} 1\n"
            "# HELP zeta z\n# TYPE zeta gauge\n"
            "zeta{server=\"\"} 0\nzeta{server=\"B\"} 3\nzeta{server=\"a\"} 1\nzeta{server=\"b\"} 2\n");
}

TEST(Gather, NothingRegisteredGathersNothing) {
  prom::Registry registry;
  const auto result = registry.Gather();
  EXPECT_TRUE(result.Families().empty());
  EXPECT_TRUE(result.Errors().empty());
  // With no errors the text is empty rather than a line saying that 0 errors occurred.
  EXPECT_EQ(result.ErrorText(), "");
}

TEST(Gather, RefusesInconsistentSeries) {
  // Both arrays are captured by reference in the histogram cases, so they have to live until the
  // loop below has run every send.
  const double bounds[] = {1};
  const uint64_t counts[] = {1};
  struct Case {
    const char* what;
    std::function<void(MetricSink&)> send;
    // The complete list in order of arrival; an empty list means that everything sent was
    // accepted.
    std::vector<std::string> errors;
    const char* kept;  // what is still encoded beside the errors
  };
  const Case cases[] = {
      {"duplicate series in one run",
       [](MetricSink& s) {
         // The first value wins: the series stays at 1 and the later 2 is dropped with an error.
         const auto f = s.Family("m", "h", MetricType::Gauge, "server");
         s.Value(f, "a", 1);
         s.Value(f, "a", 2);
       },
       {"collected metric m{server=\"a\"} was collected before with the same name and label values"},
       "# HELP m h\n# TYPE m gauge\nm{server=\"a\"} 1\n"},
      {"mismatched help across runs",
       [](MetricSink& s) {
         // Opening the same name twice in one sink gives two runs, so no second collector is
         // needed. The first run fixes the help and the type of the family, and a later run that
         // differs loses its series.
         s.Value(s.Family("m", "one", MetricType::Gauge, "server"), "a", 1);
         // The newline in the help must come out escaped in the message, which keeps each error on
         // one line.
         s.Value(s.Family("m", "two\n", MetricType::Gauge, "server"), "b", 1);
       },
       {"collected metric m{server=\"b\"} has help \"two\\n\" but its family has help \"one\""},
       "# HELP m one\n# TYPE m gauge\nm{server=\"a\"} 1\n"},
      {"mismatched type across runs",
       [](MetricSink& s) {
         s.Value(s.Family("m", "h", MetricType::Gauge, "server"), "a", 1);
         s.Value(s.Family("m", "h", MetricType::Counter, "server"), "b", 1);
       },
       {"collected metric m{server=\"b\"} is a counter but its family is a gauge"},
       "# HELP m h\n# TYPE m gauge\nm{server=\"a\"} 1\n"},
      {"invalid metric name",
       [](MetricSink& s) { s.Value(s.Family("1m", "h", MetricType::Gauge, "server"), "a", 1); },
       {"collected metric name \"1m\" is not a valid metric name"},
       ""},
      {"reserved label name",
       [](MetricSink& s) { s.Value(s.Family("m", "h", MetricType::Gauge, "__name"), "a", 1); },
       {"collected metric m has an invalid or reserved label name \"__name\""},
       ""},
      {"le on a histogram",
       [&](MetricSink& s) { s.Histogram(s.Family("m", "h", MetricType::Histogram, "le", bounds), "a", 1, 1, counts); },
       {"collected metric m has an invalid or reserved label name \"le\""},
       ""},
      {"label value not UTF-8",
       [](MetricSink& s) { s.Value(s.Family("m", "h", MetricType::Gauge, "server"), "\xc3", 1); },
       {"collected metric m has a label value that is not valid UTF-8"},
       ""},
      {"histogram values in a gauge family",
       [&](MetricSink& s) { s.Histogram(s.Family("m", "h", MetricType::Gauge, "server"), "a", 1, 1, counts); },
       {"collected metric m{server=\"a\"} does not carry the values of a gauge"},
       ""},
      {"duplicate series with several labels",
       [](MetricSink& s) {
         // Values are matched to names by position, so ax stands for server="a", step="x". The
         // second series differs from it in the last label alone and is kept; the repeat of ax is
         // refused and its value 3 is lost.
         const std::string_view names[] = {"server", "step"}, ax[] = {"a", "x"}, ay[] = {"a", "y"};
         const auto f = s.Family("m", "h", MetricType::Gauge, names);
         s.Value(f, ax, 1);
         s.Value(f, ay, 2);
         s.Value(f, ax, 3);
       },
       {"collected metric m{server=\"a\",step=\"x\"} was collected before with the same name and label values"},
       "# HELP m h\n# TYPE m gauge\nm{server=\"a\",step=\"x\"} 1\nm{server=\"a\",step=\"y\"} 2\n"},
      {"several labels sorted label by label, not by their joined text",
       [](MetricSink& s) {
         // Joined, the values read "aba" and "az", which would put the first one ahead. Compared
         // label by label, "a" sorts before "ab", so az is written first although it was sent
         // second.
         const std::string_view names[] = {"server", "step"}, aba[] = {"ab", "a"}, az[] = {"a", "z"};
         const auto f = s.Family("m", "h", MetricType::Gauge, names);
         s.Value(f, aba, 1);
         s.Value(f, az, 2);
       },
       {},
       "# HELP m h\n# TYPE m gauge\nm{server=\"a\",step=\"z\"} 2\nm{server=\"ab\",step=\"a\"} 1\n"},
      {"a label name declared twice",
       [](MetricSink& s) {
         // Three values go with the three names, so the count is right and the repeated name is
         // the sole reason for the error.
         const std::string_view names[] = {"server", "step", "server"}, values[] = {"a", "x", "b"};
         s.Value(s.Family("m", "h", MetricType::Gauge, names), values, 1);
       },
       {"collected metric m has the label name \"server\" twice"},
       ""},
      {"an invalid label name after the first",
       [](MetricSink& s) {
         // A label name may not begin with a digit. The valid first name shows that the check goes
         // on past it.
         const std::string_view names[] = {"server", "1step"}, values[] = {"a", "x"};
         s.Value(s.Family("m", "h", MetricType::Gauge, names), values, 1);
       },
       {"collected metric m has an invalid or reserved label name \"1step\""},
       ""},
      {"one label value for a run of several labels",
       [](MetricSink& s) {
         const std::string_view names[] = {"server", "step"}, values[] = {"b", "x"};
         const auto f = s.Family("m", "h", MetricType::Gauge, names);
         // A single value cannot fill two labels, so this series is refused. The run itself stays
         // usable, as the correct series sent next is kept.
         s.Value(f, "a", 1);
         s.Value(f, values, 2);
       },
       {"collected metric m has one label value for 2 label names"},
       "# HELP m h\n# TYPE m gauge\nm{server=\"b\",step=\"x\"} 2\n"},
      {"a label value after the first not UTF-8",
       [](MetricSink& s) {
         // The byte 0xff occurs nowhere in UTF-8. The first value is valid, so the check has to
         // look at each value and not just the first.
         const std::string_view names[] = {"server", "step"}, values[] = {"a", "\xff"};
         s.Value(s.Family("m", "h", MetricType::Gauge, names), values, 1);
       },
       {"collected metric m has a label value that is not valid UTF-8"},
       ""},
      {"equal label values under different label names are distinct",
       [](MetricSink& s) {
         // Name, help and type agree, so both runs join one family. The label name is part of a
         // series' identity, which keeps x="a" and y="a" apart.
         s.Value(s.Family("m", "h", MetricType::Gauge, "x"), "a", 1);
         s.Value(s.Family("m", "h", MetricType::Gauge, "y"), "a", 2);
       },
       {},
       "# HELP m h\n# TYPE m gauge\nm{x=\"a\"} 1\nm{y=\"a\"} 2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Works on a result directly, without a registry, so the test itself has to do the two steps
    // of a gather: fill the sink, then call Finish before anything is read.
    prom::GatherResult result;
    c.send(result.Sink());
    result.Finish();
    EXPECT_EQ(result.Errors(), c.errors);
    // Checked along with the errors, because one bad series must not take the good ones of its
    // family with it.
    EXPECT_EQ(text(result), c.kept);
  }
}

// The errors concern b, then c, then a, which is the order in which the series were sent. Sorting
// the series for output must not reorder them.
TEST(Gather, ErrorsComeInArrivalOrderAndJoinIntoOneText) {
  prom::GatherResult result;
  auto& s = result.Sink();
  const auto f = s.Family("m", "h", MetricType::Gauge, "server");
  s.Value(f, "b", 1);
  s.Value(f, "b", 1);  // second error by arrival, though "b" sorts after "a"
  // Opens a second run of m with another help text. The handle f from the first run is used again
  // afterwards and must still be valid.
  s.Value(s.Family("m", "other", MetricType::Gauge, "server"), "c", 1);
  s.Value(f, "a", 1);
  s.Value(f, "a", 1);
  result.Finish();
  ASSERT_EQ(result.Errors().size(), 3u);
  // The head line gives the count, each error follows on a line of its own behind "* ", and no
  // newline ends the text.
  EXPECT_EQ(result.ErrorText(),
            "3 error(s) occurred:\n"
            "* collected metric m{server=\"b\"} was collected before with the same name and label values\n"
            "* collected metric m{server=\"c\"} has help \"other\" but its family has help \"h\"\n"
            "* collected metric m{server=\"a\"} was collected before with the same name and label values");
}

TEST(Gather, ReusedResultStartsAfresh) {
  // Captured by reference, so setting it to 1 between the gathers changes what the registered
  // collector sends.
  int round = 0;
  Scripted changing([&](MetricSink& s) {
    const auto f = s.Family("m", "h", MetricType::Gauge, "server");
    s.Value(f, round == 0 ? "first" : "second", round);
    if (round == 0) s.Value(f, "first", 0);  // a duplicate only in the first gather
  });
  prom::Registry registry;
  ASSERT_FALSE(registry.Register(changing));
  prom::GatherResult result;
  registry.Gather(result);
  EXPECT_EQ(result.Errors().size(), 1u);
  round = 1;
  // The same result object is filled again. Had anything survived the first gather, the old error
  // or the series "first" would show up in the checks below.
  registry.Gather(result);
  EXPECT_TRUE(result.Errors().empty());
  EXPECT_EQ(text(result), "# HELP m h\n# TYPE m gauge\nm{server=\"second\"} 1\n");
}

}  // namespace
