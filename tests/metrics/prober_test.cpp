#include <gtest/gtest.h>

#include <filesystem>

#include "collector_harness.h"
#include "utils/tick_schedule.h"
#include "support/smtp_server.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using utils::TickSchedule;
using probetest::RunningCollector;
using probetest::Server;
using testsupport::Eventually;

TEST(TickSchedule, KeepsOnePendingTickAndDropsTheRest) {
  // Period 100: ticks at 100, 200, 300, ...; each row is one round of work
  // that becomes ready at `ready` and lasts `busy`.
  const TickSchedule::Clock::time_point t0{};
  auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
  TickSchedule schedule(t0, 100ms);
  struct Round {
    int ready, busy, wantStart;
  } rounds[] = {
      {0, 10, 100},     // the first tick comes one period after the start
      {110, 10, 200},   // short work: the next regular tick
      {210, 250, 300},  // long work, ready again at 550: ticks 400 and 500 fired
      {550, 10, 550},   // one of them was kept: at once
      {560, 10, 600},   // the other was dropped: next regular tick
      {610, 0, 700},
  };
  for (const Round& r : rounds) {
    SCOPED_TRACE(r.ready);
    const auto due = schedule.Due();
    const auto start = std::max(due, at(r.ready));
    EXPECT_EQ(start, at(r.wantStart));
    schedule.Take(start);
  }
  TickSchedule endless(t0, TickSchedule::Clock::duration::max());
  EXPECT_EQ(endless.Due(), TickSchedule::Clock::time_point::max());
}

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
  static double Value(const prom::CounterVec& v, const std::string& server) {
    return v.Value(server).value_or(-1);
  }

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
  ASSERT_TRUE(Eventually([&] { return Value(*m.deliverSuccess, "ok") == 1; })) << err.Text();

  auto send = m.sendDurationHist->Get("ok");
  auto deliver = m.deliverDurationHist->Get("ok");
  ASSERT_TRUE(send && deliver);
  EXPECT_GE(send->count, 2u);  // the initial 0 and at least one probe
  EXPECT_GE(deliver->count, 2u);
  EXPECT_GT(Value(*m.lastSendDuration, "ok"), 0);
  // Both durations run from the same start, so delivery includes sending.
  EXPECT_GE(deliver->sum, send->sum);
  EXPECT_GE(Value(*m.lastDeliverTime, "ok"),
            std::chrono::duration<double>(beforeStart.time_since_epoch()).count());
  EXPECT_EQ(Value(*m.sendFailures, "ok"), 0);
  EXPECT_EQ(Value(*m.lateMails, "ok"), 0);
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
  ASSERT_TRUE(Eventually([&] { return Value(*m.lateMails, "late") >= 1; })) << err.Text();
  EXPECT_EQ(Value(*m.deliverSuccess, "late"), 0);
  EXPECT_TRUE(err.Contains("Mail delivery timed out for config: late\n"));
  // Its poller goes on and removes the message once it arrives.
  ASSERT_TRUE(Eventually([&] { return smtp.Messages().size() >= 1 && Entries(maildir + "/new") == 0; }));
  // The prober stopped waiting at its time-out, before its poller saw the
  // message: it does not wait for the poller.
  const std::string log = err.Text();
  EXPECT_LT(log.find("Mail delivery timed out for config: late"), log.find("files: [" + maildir + "/new/"));
  EXPECT_EQ(m.deliverDurationHist->Get("late")->count, 1u);  // never delivered in time
}

TEST_F(ProberTest, RefusedSubmissionIsCountedOnlyBelowTwoRetries) {
  struct {
    const char* name;
    int64_t maxRetries;
    const char* reply;
  } refusing[] = {{"counted", 1, "554 5.3.2 counted"}, {"logged", 2, "554 5.3.2 logged"}};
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
  ASSERT_TRUE(Eventually([&] { return Value(*m.sendFailures, "counted") >= 1; }));
  EXPECT_EQ(Value(*m.deliverSuccess, "counted"), 0);
  EXPECT_EQ(Value(*m.sendFailures, "logged"), 0);
  EXPECT_EQ(Value(*m.deliverSuccess, "logged"), 0);
  EXPECT_TRUE(err.Contains("Failed to send mail: 554 5.3.2 counted\n"));
  EXPECT_FALSE(err.Contains("Mail sent successfully"));
}

}  // namespace
