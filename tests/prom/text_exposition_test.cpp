// The text exposition of the probe collector's eight families, compared
// byte for byte with what the reference Prometheus client prints for the
// same series (captured once, checked by hand, kept here as it stands).

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>

#include "metrics/metric_set.h"
#include "prom/registry.h"
#include "prom/serve_metrics.h"
#include "prom/text_encoder.h"

namespace {

// Two servers, one with a name that needs every label-value escape, the
// other with values that exercise the number layout.
constexpr const char* kReferenceText = R"EXPO(# HELP mail_deliver_durations_seconds Histogram of mail delivery durations
# TYPE mail_deliver_durations_seconds histogram
mail_deliver_durations_seconds_bucket{server="a",le="0.1"} 1
mail_deliver_durations_seconds_bucket{server="a",le="0.6"} 1
mail_deliver_durations_seconds_bucket{server="a",le="1.1"} 1
mail_deliver_durations_seconds_bucket{server="a",le="1.6"} 1
mail_deliver_durations_seconds_bucket{server="a",le="2.1"} 1
mail_deliver_durations_seconds_bucket{server="a",le="2.6"} 1
mail_deliver_durations_seconds_bucket{server="a",le="3.1"} 1
mail_deliver_durations_seconds_bucket{server="a",le="3.6"} 1
mail_deliver_durations_seconds_bucket{server="a",le="4.1"} 1
mail_deliver_durations_seconds_bucket{server="a",le="4.6"} 1
mail_deliver_durations_seconds_bucket{server="a",le="+Inf"} 2
mail_deliver_durations_seconds_sum{server="a"} 5
mail_deliver_durations_seconds_count{server="a"} 2
mail_deliver_durations_seconds_bucket{server="b\"\\\nz",le="0.1"} 1
mail_deliver_durations_seconds_bucket{server="b\"\\\nz",le="0.6"} 1
mail_deliver_durations_seconds_bucket{server="b\"\\\nz",le="1.1"} 1
mail_deliver_durations_seconds_bucket{server="b\"\\\nz",le="1.6"} 1
mail_deliver_durations_seconds_bucket{server="b\"\\\nz",le="2.1"} 1
mail_deliver_durations_seconds_bucket{server="b\"\\\nz",le="2.6"} 1
mail_deliver_durations_seconds_bucket{server="b\"\\\nz",le="3.1"} 1
mail_deliver_durations_seconds_bucket{server="b\"\\\nz",le="3.6"} 1
mail_deliver_durations_seconds_bucket{server="b\"\\\nz",le="4.1"} 1
mail_deliver_durations_seconds_bucket{server="b\"\\\nz",le="4.6"} 1
mail_deliver_durations_seconds_bucket{server="b\"\\\nz",le="+Inf"} 1
mail_deliver_durations_seconds_sum{server="b\"\\\nz"} 0
mail_deliver_durations_seconds_count{server="b\"\\\nz"} 1
# HELP mail_deliver_success Successful mail delivery status
# TYPE mail_deliver_success gauge
mail_deliver_success{server="a"} NaN
mail_deliver_success{server="b\"\\\nz"} 0
# HELP mail_last_deliver_duration_seconds Duration of the last successful mail delivery
# TYPE mail_last_deliver_duration_seconds gauge
mail_last_deliver_duration_seconds{server="a"} 123456
mail_last_deliver_duration_seconds{server="b\"\\\nz"} 0
# HELP mail_last_deliver_time Timestamp of last successful delivery
# TYPE mail_last_deliver_time gauge
mail_last_deliver_time{server="a"} 1.7659872345e+09
mail_last_deliver_time{server="b\"\\\nz"} 0
# HELP mail_last_send_duration_seconds Duration of the last successful mail send
# TYPE mail_last_send_duration_seconds gauge
mail_last_send_duration_seconds{server="a"} 1e-05
mail_last_send_duration_seconds{server="b\"\\\nz"} 0
# HELP mail_late_mails_total Total late delivered mails
# TYPE mail_late_mails_total counter
mail_late_mails_total{server="a"} 0.30000000000000004
mail_late_mails_total{server="b\"\\\nz"} 0
# HELP mail_send_durations_seconds Histogram of mail send durations
# TYPE mail_send_durations_seconds histogram
mail_send_durations_seconds_bucket{server="a",le="0.1"} 2
mail_send_durations_seconds_bucket{server="a",le="0.2"} 2
mail_send_durations_seconds_bucket{server="a",le="0.4"} 2
mail_send_durations_seconds_bucket{server="a",le="0.8"} 2
mail_send_durations_seconds_bucket{server="a",le="1.6"} 2
mail_send_durations_seconds_bucket{server="a",le="3.2"} 2
mail_send_durations_seconds_bucket{server="a",le="6.4"} 2
mail_send_durations_seconds_bucket{server="a",le="12.8"} 2
mail_send_durations_seconds_bucket{server="a",le="25.6"} 2
mail_send_durations_seconds_bucket{server="a",le="51.2"} 2
mail_send_durations_seconds_bucket{server="a",le="+Inf"} 3
mail_send_durations_seconds_sum{server="a"} 60.1
mail_send_durations_seconds_count{server="a"} 3
mail_send_durations_seconds_bucket{server="b\"\\\nz",le="0.1"} 1
mail_send_durations_seconds_bucket{server="b\"\\\nz",le="0.2"} 1
mail_send_durations_seconds_bucket{server="b\"\\\nz",le="0.4"} 1
mail_send_durations_seconds_bucket{server="b\"\\\nz",le="0.8"} 1
mail_send_durations_seconds_bucket{server="b\"\\\nz",le="1.6"} 1
mail_send_durations_seconds_bucket{server="b\"\\\nz",le="3.2"} 1
mail_send_durations_seconds_bucket{server="b\"\\\nz",le="6.4"} 1
mail_send_durations_seconds_bucket{server="b\"\\\nz",le="12.8"} 1
mail_send_durations_seconds_bucket{server="b\"\\\nz",le="25.6"} 1
mail_send_durations_seconds_bucket{server="b\"\\\nz",le="51.2"} 1
mail_send_durations_seconds_bucket{server="b\"\\\nz",le="+Inf"} 1
mail_send_durations_seconds_sum{server="b\"\\\nz"} 0
mail_send_durations_seconds_count{server="b\"\\\nz"} 1
# HELP mail_send_fails_total Total failed send attempts
# TYPE mail_send_fails_total counter
mail_send_fails_total{server="a"} 1e+06
mail_send_fails_total{server="b\"\\\nz"} 0
)EXPO";

// Pins down the text format through two routes. The first fills a full metric set, registers it
// and compares the body served for a request with the reference text. The second writes families
// straight into a gather result, closes it with Finish and encodes it, which allows shapes the
// metric set does not produce. Both compare whole strings, so order, escapes, number layout and
// the last newline all count. The values set here are chosen to match the reference line by line,
// so a change to one needs the same change in the other.
void fillProbeFamilies(metrics::Metrics& f) {
  f.InitSeries("b\"\\\nz");
  // InitSeries already leaves one observation of 0 in each histogram, which is why the untouched
  // server shows a count of 1, a sum of 0 and 1 in every bucket.
  f.InitSeries("a");
  // Printed as 1.7659872345e+09: large values take an exponent but keep all their digits, here
  // down to the half second.
  f.lastDeliverTime.Set("a", 1765987234.5);
  // Above the last bound of 51.2, so it shows up only in +Inf, which reads 3 while the bucket
  // before it reads 2.
  f.sendDurationHist.Observe("a", 60);
  // Exactly on the first bound, which includes it: with the initial 0 the le="0.1" bucket reads 2.
  // The sum is 0 + 60 + 0.1 = 60.1.
  f.sendDurationHist.Observe("a", 0.1);
  // One million already switches to an exponent, 1e+06, while the six digits of 123456 below are
  // printed plainly.
  f.sendFailures.Add("a", 1e6);
  // The small end of the layout: the exponent is padded to two digits, giving 1e-05.
  f.lastSendDuration.Set("a", 1e-5);
  // Beyond the last bound of 4.6, so the finite buckets stay at 1 from the initial 0 and +Inf
  // reads 2.
  f.deliverDurationHist.Observe("a", 5);
  f.lastDeliverDuration.Set("a", 123456);
  // A NaN built from its bits, with a nonzero payload; the output has to be plain NaN, with no
  // trace of sign or payload.
  f.deliverSuccess.Set("a", std::bit_cast<double>(uint64_t{0x7FF8000000000001}));
  // The double just above 0.3, which is what 0.1 + 0.2 gives. It takes 17 significant digits to
  // tell it from 0.3, so rounding to fewer would show here.
  f.lateMails.Add("a", 0.30000000000000004);
}

TEST(TextExposition, MatchesReferenceClientByteForByte) {
  metrics::Metrics f;
  fillProbeFamilies(f);
  prom::Registry registry;
  // One call registers the whole set; a failure stops the test here, as the body comparison would
  // then say nothing useful.
  ASSERT_FALSE(registry.Register(f));
  const auto answer = prom::ServeMetrics(registry, "", "");
  EXPECT_EQ(answer.status, 200);
  // The raw string starts right at the first # and ends after a newline, so a missing or extra
  // final newline fails too.
  EXPECT_EQ(answer.body, kReferenceText);
}

// Shapes the probe families never take: no label, a help text that needs
// escaping, negative zero, and a histogram whose bounds already end in +Inf.
TEST(TextExposition, LabelLessSeriesAndExplicitInfBound) {
  prom::GatherResult result;
  auto& sink = result.Sink();
  // Family returns a handle that ties later values to it. The help text checks that a backslash
  // and a newline are escaped.
  const auto up = sink.Family("up", "with \\ and\nnewline", prom::MetricType::Untyped, "");
  // Negative zero has to be printed as 0, without its sign.
  sink.Value(up, "", -0.0);
  // The encoder normally adds the +Inf bucket itself; with infinity already among the bounds it
  // must print that line once, not twice.
  const double bounds[] = {1, INFINITY};
  // Counts are cumulative: 1 up to the bound 1, then 3 in total, which agrees with the count of 3
  // passed below.
  const uint64_t counts[] = {1, 3};
  const auto h = sink.Family("h", "", prom::MetricType::Histogram, "", bounds);
  sink.Histogram(h, "", 3, 2.5, counts);
  // Finish closes the result before its errors are looked at and it is encoded.
  result.Finish();
  ASSERT_TRUE(result.Errors().empty());
  std::string out;
  prom::EncodeText(result, out);
  // "h" was added second but comes first, so families are ordered by name. Its empty help text
  // still leaves the space after the name.
  EXPECT_EQ(out,
            "# HELP h \n# TYPE h histogram\n"
            "h_bucket{le=\"1\"} 1\nh_bucket{le=\"+Inf\"} 3\nh_sum 2.5\nh_count 3\n"
            "# HELP up with \\\\ and\\nnewline\n# TYPE up untyped\nup 0\n");
}

}  // namespace
