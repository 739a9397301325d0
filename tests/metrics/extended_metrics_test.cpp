// The extended metric set: what one submission's report and one delivered
// message's facts leave in the exposition, and what they remove.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "metrics/extended_metrics.h"
#include "prom/registry.h"
#include "prom/text_encoder.h"

namespace {

using metrics::smtp::SendReport;
using metrics::smtp::Step;
using metrics::smtp::TlsFacts;
using std::chrono::milliseconds;

// The series lines of one server, in exposition order.
std::vector<std::string> seriesOf(metrics::ExtendedMetrics& m, const std::string& server) {
  // The registry lives for one call, so the same metrics object can be registered anew each time a
  // test looks at it. Register returns an error value, so a false result means it went in.
  prom::Registry registry;
  EXPECT_FALSE(registry.Register(m));
  const auto result = registry.Gather();
  EXPECT_EQ(result.ErrorText(), "");
  std::string text;
  prom::EncodeText(result, text);
  std::vector<std::string> lines;
  std::istringstream in(text);
  // The searched text runs from the opening brace to the closing quote, so server has to be the
  // first label and its value has to match whole: asking for "a" does not pick up a server "ab".
  // TYPE lines have no labels and drop out here.
  for (std::string line; std::getline(in, line);)
    if (line.find("{server=\"" + server + "\"") != std::string::npos) lines.push_back(line);
  return lines;
}

// Builds a report from step times in milliseconds. Without `failed` the submission went through.
// Without `tls` the report has no TLS facts, and what that means depends on the outcome: after a
// completed submission it means sent in the clear, after a failure at connect or in the TLS step
// it means nothing was learned.
SendReport report(std::vector<std::pair<Step, int>> stepsMs, std::optional<Step> failed = std::nullopt,
                  std::optional<TlsFacts> tls = std::nullopt) {
  SendReport r;
  // Steps are appended in the order given and a repeated step stays a separate entry, so a case
  // can hand the same step to RecordSubmission twice.
  for (auto [step, ms] : stepsMs) r.steps.emplace_back(step, milliseconds(ms));
  r.failedStep = failed;
  r.tls = std::move(tls);
  return r;
}

// The last field is the certificate's expiry in Unix seconds. The exposition prints it in short
// form, so 1767225600 appears as 1.7672256e+09 in the expected lines.
const TlsFacts kTls13{"TLSv1.3", "TLS_AES_256_GCM_SHA384", 1767225600};

// Every step of an encrypted, authenticated submission.
SendReport fullEncrypted() {
  // This is the state the cases overwrite. It has a time for each step the cases use, and TLS
  // facts, so a series that should have been removed has an old value to show.
  return report({{Step::Connect, 1},
                 {Step::Greeting, 2},
                 {Step::Hello, 3},
                 {Step::Tls, 4},
                 {Step::Auth, 5},
                 {Step::Envelope, 6},
                 {Step::Data, 7}},
                std::nullopt, kTls13);
}

// Each case puts a second report for "a" over a full encrypted one. Step times are replaced as a
// set, so a step the new report lacks disappears. TLS facts are replaced when the report brings
// new ones, removed when the submission completed without TLS, and kept when it failed before TLS
// was settled. A new certificate without a known expiry removes the old expiry as well.
TEST(ExtendedMetrics, ASubmissionReplacesWhatItSawAndKeepsWhatItCouldNotSee) {
  struct Case {
    const char* what;
    SendReport report;
    // The complete set of lines for "a", so a leftover series fails the case just as a missing one
    // does. Lines are sorted by label value, which puts "data" before "greeting" although the
    // steps run the other way round.
    std::vector<std::string> after;
  } cases[] = {
      {"delivered in the clear without AUTH: the steps not taken and the TLS facts go",
       report({{Step::Connect, 10}, {Step::Greeting, 20}, {Step::Hello, 30}, {Step::Envelope, 40}, {Step::Data, 50}}),
       {"mail_send_step_duration_seconds{server=\"a\",step=\"connect\"} 0.01",
        "mail_send_step_duration_seconds{server=\"a\",step=\"data\"} 0.05",
        "mail_send_step_duration_seconds{server=\"a\",step=\"envelope\"} 0.04",
        "mail_send_step_duration_seconds{server=\"a\",step=\"greeting\"} 0.02",
        "mail_send_step_duration_seconds{server=\"a\",step=\"hello\"} 0.03", "mail_tls_used{server=\"a\"} 0"}},
      {"failed in the envelope over TLS 1.2: one failed step, the new TLS facts",
       report({{Step::Connect, 1}, {Step::Greeting, 1}, {Step::Hello, 1}, {Step::Tls, 2}}, Step::Envelope,
              TlsFacts{"TLSv1.2", "ECDHE-RSA-AES128-GCM-SHA256", 1700000000}),
       {"mail_send_failed_step_info{server=\"a\",step=\"envelope\"} 1",
        "mail_send_step_duration_seconds{server=\"a\",step=\"connect\"} 0.001",
        "mail_send_step_duration_seconds{server=\"a\",step=\"greeting\"} 0.001",
        "mail_send_step_duration_seconds{server=\"a\",step=\"hello\"} 0.001",
        "mail_send_step_duration_seconds{server=\"a\",step=\"tls\"} 0.002",
        "mail_tls_cert_expiry_timestamp_seconds{server=\"a\"} 1.7e+09",
        "mail_tls_info{server=\"a\",version=\"TLSv1.2\",cipher=\"ECDHE-RSA-AES128-GCM-SHA256\"} 1",
        "mail_tls_used{server=\"a\"} 1"}},
      {"refused at connect: no steps, and nothing known about TLS",
       report({}, Step::Connect),
       {"mail_send_failed_step_info{server=\"a\",step=\"connect\"} 1",
        "mail_tls_cert_expiry_timestamp_seconds{server=\"a\"} 1.7672256e+09",
        "mail_tls_info{server=\"a\",version=\"TLSv1.3\",cipher=\"TLS_AES_256_GCM_SHA384\"} 1",
        "mail_tls_used{server=\"a\"} 1"}},
      {"failed in the TLS step (STARTTLS required, not offered): not counted as the clear",
       report({{Step::Connect, 1}, {Step::Greeting, 1}, {Step::Hello, 1}}, Step::Tls),
       {"mail_send_failed_step_info{server=\"a\",step=\"tls\"} 1",
        "mail_send_step_duration_seconds{server=\"a\",step=\"connect\"} 0.001",
        "mail_send_step_duration_seconds{server=\"a\",step=\"greeting\"} 0.001",
        "mail_send_step_duration_seconds{server=\"a\",step=\"hello\"} 0.001",
        "mail_tls_cert_expiry_timestamp_seconds{server=\"a\"} 1.7672256e+09",
        "mail_tls_info{server=\"a\",version=\"TLSv1.3\",cipher=\"TLS_AES_256_GCM_SHA384\"} 1",
        "mail_tls_used{server=\"a\"} 1"}},
      {"a step taken twice (HELO after a refused EHLO) shows its whole time; no expiry known",
       report({{Step::Connect, 1},
               {Step::Greeting, 1},
               {Step::Hello, 1},
               {Step::Hello, 2},
               {Step::Tls, 1},
               {Step::Envelope, 1},
               {Step::Data, 1}},
              std::nullopt, TlsFacts{"TLSv1.3", "TLS_AES_128_GCM_SHA256", std::nullopt}),
       {"mail_send_step_duration_seconds{server=\"a\",step=\"connect\"} 0.001",
        "mail_send_step_duration_seconds{server=\"a\",step=\"data\"} 0.001",
        "mail_send_step_duration_seconds{server=\"a\",step=\"envelope\"} 0.001",
        "mail_send_step_duration_seconds{server=\"a\",step=\"greeting\"} 0.001",
        "mail_send_step_duration_seconds{server=\"a\",step=\"hello\"} 0.003",
        "mail_send_step_duration_seconds{server=\"a\",step=\"tls\"} 0.001",
        "mail_tls_info{server=\"a\",version=\"TLSv1.3\",cipher=\"TLS_AES_128_GCM_SHA256\"} 1",
        "mail_tls_used{server=\"a\"} 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new object per case, so no case depends on what the one before it left.
    metrics::ExtendedMetrics m;
    ASSERT_TRUE(m.RecordSubmission("a", fullEncrypted()));
    ASSERT_TRUE(m.RecordSubmission("b", fullEncrypted()));
    const auto b = seriesOf(m, "b");
    // Seven step times plus mail_tls_used, mail_tls_info and the expiry make ten. The check makes
    // sure that the later comparison for "b" does not compare two empty lists.
    ASSERT_EQ(b.size(), 10u);
    // Milliseconds come out as seconds and repeated steps are added up: Hello at 1 ms and again at
    // 2 ms gives 0.003.
    ASSERT_TRUE(m.RecordSubmission("a", c.report));
    EXPECT_EQ(seriesOf(m, "a"), c.after);
    EXPECT_EQ(seriesOf(m, "b"), b);  // another server's series stay
  }
}

// The failed step is a record of the last failure, not of the last submission, so a success in
// between must not clear it.
TEST(ExtendedMetrics, TheLastFailureStaysUntilTheNextOne) {
  metrics::ExtendedMetrics m;
  ASSERT_TRUE(m.RecordSubmission("a", report({}, Step::Connect)));
  // This report has no failed step and therefore leaves "connect" standing.
  ASSERT_TRUE(m.RecordSubmission("a", fullEncrypted()));
  // Reads the label values and the number straight from the metric, without going through the
  // exposition.
  EXPECT_EQ(m.failedStep.SeriesOf("a"),
            (std::vector<std::pair<std::vector<std::string>, double>>{{{"a", "connect"}, 1}}));
  // A new failure replaces the old one. Were "connect" still there, two series would claim to be
  // the last failure.
  ASSERT_TRUE(m.RecordSubmission("a", report({{Step::Connect, 1}}, Step::Greeting)));
  EXPECT_EQ(m.failedStep.SeriesOf("a"),
            (std::vector<std::pair<std::vector<std::string>, double>>{{{"a", "greeting"}, 1}}));
}

// Unlike the submission cases, these share one object and build on each other: each arrival must
// clear what the previous one left. Changing their order changes what they prove, since the last
// case needs earlier series to remove.
TEST(ExtendedMetrics, AnArrivalReplacesTheHopsAndResultsOfTheLastOne) {
  using metrics::message::ArrivalFacts;
  struct Arrival {
    const char* what;
    // nullopt and facts without results differ: the second still sets the hop count, the first
    // leaves the server with no series at all.
    std::optional<ArrivalFacts> facts;
    std::vector<std::string> after;
  } arrivals[] = {
      {"two hops, three methods, two DKIM signatures",
       ArrivalFacts{2, {{"spf", "pass"}, {"dkim", "pass"}, {"dkim", "fail"}, {"dmarc", "pass"}}},
       {"mail_auth_result{server=\"a\",method=\"dkim\",result=\"fail\"} 1",
        "mail_auth_result{server=\"a\",method=\"dkim\",result=\"pass\"} 1",
        "mail_auth_result{server=\"a\",method=\"dmarc\",result=\"pass\"} 1",
        "mail_auth_result{server=\"a\",method=\"spf\",result=\"pass\"} 1", "mail_delivery_hops{server=\"a\"} 2"}},
      {"no field for the id: the earlier results go", ArrivalFacts{3, {}}, {"mail_delivery_hops{server=\"a\"} 3"}},
      {"a result that is not UTF-8 is left out, not the others",
       ArrivalFacts{1, {{"spf", "\xff"}, {"dmarc", "fail"}}},
       {"mail_auth_result{server=\"a\",method=\"dmarc\",result=\"fail\"} 1", "mail_delivery_hops{server=\"a\"} 1"}},
      {"unreadable header block: nothing known", std::nullopt, {}},
  };
  metrics::ExtendedMetrics m;
  // Recorded once before the arrivals for "a" and compared after them, to show that clearing one
  // server's series leaves the other's alone.
  ASSERT_TRUE(m.RecordArrival("b", ArrivalFacts{4, {{"spf", "none"}}}));
  for (const Arrival& a : arrivals) {
    SCOPED_TRACE(a.what);
    // The call also returns true for the arrival with the byte 0xff, which cannot occur in UTF-8:
    // a result that cannot be shown is skipped, and the arrival still counts as recorded.
    ASSERT_TRUE(m.RecordArrival("a", a.facts));
    EXPECT_EQ(seriesOf(m, "a"), a.after);
  }
  EXPECT_EQ(seriesOf(m, "b"),
            (std::vector<std::string>{"mail_auth_result{server=\"b\",method=\"spf\",result=\"none\"} 1",
                                      "mail_delivery_hops{server=\"b\"} 4"}));
}

}  // namespace
