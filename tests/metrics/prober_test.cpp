#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>

#include "collector_harness.h"
#include "support/smtp_server.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using probetest::RunningCollector;
using probetest::Server;
using testsupport::Eventually;

testsupport::SmtpServerOptions Delivering(const std::string& maildir, std::chrono::milliseconds delay) {
  testsupport::SmtpServerOptions o;
  o.maildir = maildir;
  o.deliveryDelay = delay;
  return o;
}

testsupport::SmtpServerOptions Refusing(const std::string& greeting) {
  testsupport::SmtpServerOptions o;
  o.script = std::vector<testsupport::SmtpStep>{{"", greeting}};
  return o;
}

metrics::Config Probing(utils::Duration interval, utils::Duration timeout) {
  metrics::Config cfg;
  cfg.Interval = interval;
  cfg.Timeout = timeout;
  return cfg;
}

class ProberTest : public ::testing::Test {
 protected:
  std::string Maildir(const std::string& name) {
    std::string path = dir_.File(name);
    fs::create_directories(path + "/new");
    fs::create_directories(path + "/tmp");
    return path;
  }
  static size_t Entries(const std::string& dir) {
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
  }
  static double Value(const prom::GaugeVec& v, const std::string& server) { return v.Value(server).value_or(-1); }
  static double Value(const prom::CounterVec& v, const std::string& server) { return v.Value(server).value_or(-1); }

  const metrics::ProbeTiming timing_{.pollPeriod = 20ms};
  testsupport::TempDir dir_;
};

TEST_F(ProberTest, DeliveredProbeRecordsSendAndDelivery) {
  const std::string maildir = Maildir("ok");
  testsupport::ScriptedSmtpServer smtp(Delivering(maildir, 50ms));
  metrics::Config cfg = Probing(300ms, 10s);
  cfg.Servers.push_back(Server("ok", maildir));
  cfg.Servers.back().SMTPPort = smtp.port();

  probetest::StderrCapture err;
  RunningCollector c(cfg, timing_);
  const auto beforeStart = std::chrono::system_clock::now();
  c.StartProbing();
  const metrics::Metrics& m = c->metrics();
  ASSERT_TRUE(Eventually([&] { return Value(m.deliverSuccess, "ok") == 1; })) << err.Text();

  auto send = m.sendDurationHist.Get("ok");
  auto deliver = m.deliverDurationHist.Get("ok");
  ASSERT_TRUE(send && deliver);
  EXPECT_GE(send->count, 2u);  // the initial 0 and at least one probe
  EXPECT_GE(deliver->count, 2u);
  EXPECT_GT(Value(m.lastSendDuration, "ok"), 0);
  // Both durations run from the same start, so delivery includes sending.
  EXPECT_GE(deliver->sum, send->sum);
  EXPECT_GE(Value(m.lastDeliverTime, "ok"), std::chrono::duration<double>(beforeStart.time_since_epoch()).count());
  EXPECT_EQ(Value(m.sendFailures, "ok"), 0);
  EXPECT_EQ(Value(m.lateMails, "ok"), 0);
  EXPECT_TRUE(err.WaitFor("Mail delivered successfully for config: ok\n"));
  EXPECT_TRUE(err.Contains("Starting probe for config: ok\n"));
  EXPECT_TRUE(err.Contains("Mail sent successfully for config: ok\n"));
  EXPECT_TRUE(Eventually([&] { return Entries(maildir + "/new") == 0; }));
}

TEST_F(ProberTest, LateMessageCountsAsLateAndIsStillRemoved) {
  const std::string maildir = Maildir("late");
  testsupport::ScriptedSmtpServer smtp(Delivering(maildir, 400ms));
  metrics::Config cfg = Probing(1s, 100ms);
  cfg.Servers.push_back(Server("late", maildir));
  cfg.Servers.back().SMTPPort = smtp.port();

  probetest::StderrCapture err;
  RunningCollector c(cfg, timing_);
  c.StartProbing();
  const metrics::Metrics& m = c->metrics();
  ASSERT_TRUE(Eventually([&] { return Value(m.lateMails, "late") >= 1; })) << err.Text();
  EXPECT_EQ(Value(m.deliverSuccess, "late"), 0);
  // The count comes before the line: wait for it.
  EXPECT_TRUE(err.WaitFor("Mail delivery timed out for config: late\n"));
  // Its poller goes on and removes the message once it arrives.
  ASSERT_TRUE(Eventually([&] { return smtp.Messages().size() >= 1 && Entries(maildir + "/new") == 0; }));
  // The prober stopped waiting at its time-out, before its poller saw the
  // message: it does not wait for the poller.
  const std::string log = err.Text();
  EXPECT_LT(log.find("Mail delivery timed out for config: late"), log.find("files: [" + maildir + "/new/"));
  EXPECT_EQ(m.deliverDurationHist.Get("late")->count, 1u);  // never delivered in time
}

// Below two retries every failure counts; from two on a lone one is only
// logged (a run that long is never completed here).
TEST_F(ProberTest, RefusedSubmissionIsCountedAtOnceOnlyBelowTwoRetries) {
  struct {
    const char* name;
    int64_t maxRetries;
    const char* reply;
  } refusing[] = {{"counted", 1, "554 5.3.2 counted"}, {"logged", 1000, "554 5.3.2 logged"}};
  std::vector<std::unique_ptr<testsupport::ScriptedSmtpServer>> smtp;
  metrics::Config cfg = Probing(200ms, 1s);
  for (const auto& r : refusing) {
    smtp.push_back(std::make_unique<testsupport::ScriptedSmtpServer>(Refusing(r.reply)));
    cfg.Servers.push_back(Server(r.name, Maildir(r.name)));
    cfg.Servers.back().SMTPPort = smtp.back()->port();
    cfg.Servers.back().MaxRetries = r.maxRetries;
    cfg.Servers.back().Retrydelay = "abc";
  }

  probetest::StderrCapture err;
  RunningCollector c(cfg, timing_);
  c.StartProbing();
  const metrics::Metrics& m = c->metrics();
  ASSERT_TRUE(err.WaitFor("Failed to send mail: 554 5.3.2 logged\n")) << err.Text();
  ASSERT_TRUE(Eventually([&] { return Value(m.sendFailures, "counted") >= 1; }));
  EXPECT_EQ(Value(m.deliverSuccess, "counted"), 0);
  EXPECT_EQ(Value(m.sendFailures, "logged"), 0);
  EXPECT_EQ(Value(m.deliverSuccess, "logged"), 0);
  EXPECT_TRUE(err.Contains("Failed to send mail: 554 5.3.2 counted\n"));
  EXPECT_FALSE(err.Contains("Mail sent successfully"));
}

// Under max_retries 2 or more a lone failure is only logged, but a run of
// max_retries failures in a row counts as one failed send: a dead server
// must not keep mail_deliver_success at 1 for ever. A success resets the
// run. Each case stops probing after its last probe, so the figures are
// exact.
TEST_F(ProberTest, ARunOfMaxRetriesFailedSubmissionsCountsAsOneFailedSend) {
  struct Case {
    const char* name;
    int64_t maxRetries;
    std::function<bool(size_t)> refuses;  // by connection, from 0
    size_t probes;
    double fails, success;
  } cases[] = {
      {"every connection after the first refused", 2, [](size_t i) { return i >= 1; }, 5, 2, 0},
      {"every connection refused, runs of three", 3, [](size_t) { return true; }, 7, 2, 0},
      {"every other connection refused", 2, [](size_t i) { return i % 2 == 1; }, 5, 0, 1},
      {"refused twice after every success, runs of three", 3, [](size_t i) { return i % 3 != 0; }, 7, 0, 1},
  };
  std::vector<std::unique_ptr<testsupport::ScriptedSmtpServer>> smtp;
  metrics::Config cfg = Probing(100ms, 5s);
  std::map<std::string, size_t> probesOf;
  for (const Case& c : cases) {
    const std::string maildir = Maildir(c.name);
    testsupport::SmtpServerOptions o = Delivering(maildir, 0ms);
    o.refuses = c.refuses;
    smtp.push_back(std::make_unique<testsupport::ScriptedSmtpServer>(o));
    cfg.Servers.push_back(Server(c.name, maildir));
    cfg.Servers.back().SMTPPort = smtp.back()->port();
    cfg.Servers.back().MaxRetries = c.maxRetries;
    probesOf[c.name] = c.probes;
  }
  std::mutex mu;
  std::map<std::string, size_t> started;
  metrics::ProbeTiming timing = timing_;
  timing.beforeProbe = [&](const std::string& server) {
    std::lock_guard lock(mu);
    if (++started[server] > probesOf[server]) throw std::runtime_error("enough probes");
  };

  probetest::StderrCapture err;
  RunningCollector c(cfg, timing);
  c.StartProbing();
  const metrics::Metrics& m = c->metrics();
  for (size_t k = 0; k < std::size(cases); ++k) {
    const Case& want = cases[k];
    SCOPED_TRACE(want.name);
    // Every probe ran to its end once the next one has been stopped.
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard lock(mu);
      return started[want.name] > want.probes;
    })) << err.Text();
    EXPECT_TRUE(smtp[k]->WaitForClosedConnections(want.probes));
    EXPECT_EQ(Value(m.sendFailures, want.name), want.fails);
    EXPECT_EQ(Value(m.deliverSuccess, want.name), want.success);
  }
  EXPECT_TRUE(err.Contains(std::string("Failed to send mail: ") + testsupport::kRefusedGreeting + "\n"));
}

TEST_F(ProberTest, AProbeThatThrowsEndsOnlyThatProbe) {
  const std::string maildir = Maildir("ok");
  testsupport::ScriptedSmtpServer smtp(Delivering(maildir, 0ms));
  metrics::Config cfg = Probing(200ms, 10s);
  cfg.Servers.push_back(Server("broken", Maildir("broken")));
  cfg.Servers.push_back(Server("ok", maildir));
  cfg.Servers.back().SMTPPort = smtp.port();
  metrics::ProbeTiming timing = timing_;
  timing.beforeProbe = [](const std::string& server) {
    if (server == "broken") throw std::runtime_error("injected fault");
  };

  probetest::StderrCapture err;
  RunningCollector c(cfg, timing);
  c.StartProbing();
  // Logged with the task's name, and the same prober probes again at its next tick.
  ASSERT_TRUE(Eventually([&] { return err.Count("task probe broken ended by an exception: injected fault") >= 2; }))
      << err.Text();
  EXPECT_GE(err.Count("Starting probe for config: broken\n"), 2u);
  // The other prober goes on, and scrapes are still served.
  const metrics::Metrics& m = c->metrics();
  ASSERT_TRUE(Eventually([&] { return Value(m.deliverSuccess, "ok") == 1; })) << err.Text();
  EXPECT_EQ(probetest::Scrape(*c).size(), 16u);
  // The failed probes never reached the metrics.
  EXPECT_EQ(Value(m.sendFailures, "broken"), 0);
  EXPECT_EQ(m.sendDurationHist.Get("broken")->count, 1u);
}

TEST_F(ProberTest, ASlowButWorkingServerIsMeasuredNotFailedWhateverTheInterval) {
  const std::string maildir = Maildir("slow");
  testsupport::SmtpServerOptions slow = Delivering(maildir, 0ms);
  slow.greetingDelay = 3s;
  testsupport::ScriptedSmtpServer smtp(slow);
  metrics::Config cfg = Probing(2s, 10s);
  cfg.Servers.push_back(Server("slow", maildir));
  cfg.Servers.back().SMTPPort = smtp.port();

  probetest::StderrCapture err;
  RunningCollector c(cfg, timing_);
  c.StartProbing();
  ASSERT_TRUE(err.WaitFor("Mail sent successfully for config: slow\n")) << err.Text();
  const metrics::Metrics& m = c->metrics();
  EXPECT_GE(Value(m.lastSendDuration, "slow"), 3);
  EXPECT_EQ(Value(m.sendFailures, "slow"), 0);
  EXPECT_FALSE(err.Contains("Failed to send mail"));
}

TEST_F(ProberTest, ADeliveryIsMeasuredWhenItLandsNotAtTheNextCheck) {
  const std::string maildir = Maildir("fast");
  testsupport::ScriptedSmtpServer smtp(Delivering(maildir, 300ms));
  metrics::Config cfg = Probing(1s, 20s);
  cfg.Servers.push_back(Server("fast", maildir));
  cfg.Servers.back().SMTPPort = smtp.port();

  probetest::StderrCapture err;
  // Pollers that look only every 30 s: only the watch on new/ can find the
  // message in time.
  RunningCollector c(cfg, {.pollPeriod = 30s});
  c.StartProbing();
  const metrics::Metrics& m = c->metrics();
  ASSERT_TRUE(Eventually([&] { return Value(m.deliverSuccess, "fast") == 1; }, 10s)) << err.Text();
  const double delivered = Value(m.lastDeliverDuration, "fast");
  EXPECT_GE(delivered, 0.3);
  EXPECT_LT(delivered, 3);
  EXPECT_TRUE(Eventually([&] { return Entries(maildir + "/new") == 0; }));
}

}  // namespace
