// The ring of a server's recent probes and the history around it: what is
// kept, what a reload keeps, where late finds land.

#include "metrics/history/probe_history.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace metrics::history;
using namespace std::chrono_literals;

namespace {

// The other fields keep their defaults, so these tests tell records apart by id alone.
ProbeRecord withId(uint64_t id) {
  ProbeRecord r;
  r.id = id;
  return r;
}

// Keeps the order it is given. That order differs by source: a ring's Oldest() starts with the
// oldest record, a history's Probes() with the newest.
std::vector<uint64_t> idsOf(const std::vector<ProbeRecord>& records) {
  std::vector<uint64_t> ids;
  for (const ProbeRecord& r : records) ids.push_back(r.id);
  return ids;
}

// Each case pushes ids 1, 2, 3 and so on, then resizes. With {3, 7, 2} the seven pushes leave 5,
// 6, 7 and the resize drops 5. With {3, 7, 5} the larger ring still holds 5, 6, 7, because growing
// brings nothing back.
TEST(ProbeRing, KeepsTheNewestUpToItsCapacity) {
  struct Case {
    size_t capacity;
    int pushes;
    size_t resizeTo;  // after the pushes
    std::vector<uint64_t> kept;
  } cases[] = {
      {3, 2, 3, {1, 2}}, {3, 3, 3, {1, 2, 3}}, {3, 7, 3, {5, 6, 7}}, {0, 2, 0, {}},
      {3, 7, 2, {6, 7}}, {3, 7, 5, {5, 6, 7}}, {3, 4, 0, {}},        {1, 5, 1, {5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.capacity << " " << c.pushes << " " << c.resizeTo);
    ProbeRing ring(c.capacity);
    for (int i = 1; i <= c.pushes; ++i) ring.Push(withId(static_cast<uint64_t>(i)));
    ring.Resize(c.resizeTo);
    EXPECT_EQ(idsOf(ring.Oldest()), c.kept);
    // Pushing on after a resize still drops the oldest.
    ring.Push(withId(100));
    // Works out the expected content independently of the ring: append 100, then cut from the
    // front down to the new capacity. 6, 7 at capacity 2 becomes 7, 100, while 5, 6, 7 at capacity
    // 5 becomes 5, 6, 7, 100. At capacity 0 the push leaves nothing.
    std::vector<uint64_t> after = c.kept;
    after.push_back(100);
    if (after.size() > c.resizeTo) after.erase(after.begin(), after.end() - static_cast<std::ptrdiff_t>(c.resizeTo));
    EXPECT_EQ(idsOf(ring.Oldest()), after);
    EXPECT_LE(ring.size(), c.resizeTo);
  }
}

// The bound counts bytes. A text of exactly kMaxShownText bytes stays whole, and the dots come on
// top of the bound, so a cut text can be up to three bytes longer than it.
TEST(ProbeRecordText, ShownCutsLongTextsAtACharacterBoundary) {
  EXPECT_EQ(Shown("short"), "short");
  EXPECT_EQ(Shown(std::string(kMaxShownText, 'a')), std::string(kMaxShownText, 'a'));
  EXPECT_EQ(Shown(std::string(kMaxShownText + 1, 'a')), std::string(kMaxShownText, 'a') + "...");
  // "é" (two bytes) across the bound is left out whole.
  const std::string text = std::string(kMaxShownText - 1, 'a') + "\xC3\xA9";
  EXPECT_EQ(Shown(text), std::string(kMaxShownText - 1, 'a') + "...");
}

class History : public ::testing::Test {
 protected:
  // Three records per server, and the servers in this order: the tests rely on Summaries()[0]
  // being "a" and Summaries()[1] being "b".
  void SetUp() override { history.Configure(3, 10s, {"a", "b"}); }

  // A probe of `server` run to `outcome`.
  uint64_t probe(const std::string& server, Outcome outcome, std::optional<double> delivery = std::nullopt,
                 const std::string& token = "t") {
    const uint64_t id = history.Begin(server, 1000, token);
    // The outcome is written inside the callback, on the record that Begin opened. The send time
    // is 0.1 whatever the outcome, but a place found is set for delivered probes alone.
    history.Complete(server, id, [&](ProbeRecord& r) {
      r.outcome = outcome;
      r.sendSeconds = 0.1;
      r.deliverySeconds = delivery;
      if (outcome == Outcome::Delivered) r.found = FoundRecord{.atMs = 2000, .where = "/m/new/1"};
    });
    return id;
  }

  ProbeHistory history;
};

TEST_F(History, AProbeRunsThenJoinsTheRingAndTheFigures) {
  // A probe is visible from Begin on: it is listed among the server's probes as Running before it
  // has any result.
  const uint64_t id = history.Begin("a", 1000, "tok");
  ASSERT_NE(id, 0u);
  EXPECT_EQ(history.Summaries()[0].running, true);
  EXPECT_EQ(idsOf(history.Probes("a")->probes), std::vector<uint64_t>{id});
  EXPECT_EQ(history.Probes("a")->probes[0].outcome, Outcome::Running);
  history.Complete("a", id, [](ProbeRecord& r) {
    r.outcome = Outcome::Delivered;
    r.sendSeconds = 0.2;
    r.deliverySeconds = 0.5;
    r.found = FoundRecord{.atMs = 1500};
  });
  // Neither of these two has a delivery time, so the last delivery figures below must still be
  // those of the first probe.
  probe("a", Outcome::Late);
  probe("a", Outcome::FailedSend);
  // A failed send with failureCounted off becomes the last outcome but does not add to the total,
  // which stays at 1. It sets no send time either, so the last one stays 0.1.
  const uint64_t uncounted = history.Begin("a", 1000, "u");
  history.Complete("a", uncounted, [](ProbeRecord& r) {
    r.outcome = Outcome::FailedSend;
    r.failureCounted = false;
  });

  const ServerSummary a = history.Summaries()[0];
  EXPECT_EQ(a.name, "a");
  EXPECT_FALSE(a.running);
  EXPECT_EQ(a.last, Outcome::FailedSend);
  EXPECT_EQ(a.lastDeliveryMs, 1500);
  EXPECT_EQ(a.lastDeliverySeconds, 0.5);
  EXPECT_EQ(a.lastSendSeconds, 0.1);
  EXPECT_EQ(a.lateTotal, 1u);
  EXPECT_EQ(a.failedSendsTotal, 1u);
  // The ring holds three: the first probe has gone, the counts stay.
  ASSERT_EQ(a.recent.size(), 3u);
  // The summary's recent list runs oldest first, the reverse of Probes().
  EXPECT_EQ(a.recent[0].outcome, Outcome::Late);
  EXPECT_EQ(history.Probes("a")->probes.front().id, uncounted);  // newest first
  EXPECT_EQ(history.Summaries()[1].last, std::nullopt);
}

// Begin answers 0 for a server it does not know, so callers can pass that id on without checking
// it: Update and Complete ignore ids they do not hold and never run the callback.
TEST_F(History, RecordsOfUnknownServersOrIdsAreNoneOfItsBusiness) {
  EXPECT_EQ(history.Begin("nobody", 1, "t"), 0u);
  history.Update("a", 0, [](ProbeRecord&) { ADD_FAILURE() << "id 0 is no record"; });
  history.Complete("a", 12345, [](ProbeRecord&) { ADD_FAILURE() << "no such record"; });
  EXPECT_FALSE(history.Probes("nobody"));
  EXPECT_FALSE(history.Knows("nobody"));
  EXPECT_TRUE(history.Knows("b"));
}

TEST_F(History, AnAbandonedProbeLeaves) {
  const uint64_t id = history.Begin("a", 1000, "t");
  // Abandoning ends the running state without an outcome and leaves no record behind.
  history.Abandon("a", id);
  EXPECT_TRUE(history.Probes("a")->probes.empty());
  EXPECT_FALSE(history.Summaries()[0].running);
}

TEST_F(History, AReloadKeepsTheNewestOfServersStillNamed) {
  // The third delivery time is 0.1 * 3, which as a double is 0.30000000000000004. The checks below
  // compare for equality and so use that value.
  for (int i = 0; i < 3; ++i) probe("a", Outcome::Delivered, 0.1 * (i + 1));
  probe("b", Outcome::Late);
  // Drops "b", adds "c" and moves "a" to second place: the summaries follow the order of the new
  // list, not the old one. Of the three probes of "a" the newest two survive the smaller capacity.
  history.Configure(2, 5s, {"c", "a"});
  EXPECT_EQ(history.interval(), 5s);
  std::vector<std::string> names;
  for (const ServerSummary& s : history.Summaries()) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"c", "a"}));
  const ServerProbes a = *history.Probes("a");
  ASSERT_EQ(a.probes.size(), 2u);
  EXPECT_EQ(a.probes[0].deliverySeconds, 0.30000000000000004);
  EXPECT_EQ(a.summary.lastDeliverySeconds, 0.30000000000000004);
  EXPECT_FALSE(history.Knows("b"));
  // A record under way of a server a reload removed goes nowhere.
  const uint64_t running = history.Begin("a", 1, "t");
  history.Configure(2, 5s, {"c"});
  history.Complete("a", running, [](ProbeRecord&) { ADD_FAILURE() << "a is gone"; });

  // A capacity of 0 turns the history off: even a server that is named has no summary, and Begin
  // answers 0 for it.
  history.Configure(0, 5s, {"c"});
  EXPECT_FALSE(history.enabled());
  EXPECT_TRUE(history.Summaries().empty());
  EXPECT_EQ(history.Begin("c", 1, "t"), 0u);
}

// A late find can arrive by id through Update or by token through FoundByMonitor, and the later
// one replaces the earlier. The late probe is at index 1 below because Probes() lists the newer,
// delivered probe first.
TEST_F(History, ALateProbeLearnsWhereItWasFoundLater) {
  const uint64_t late = probe("a", Outcome::Late, std::nullopt, "late-token");
  probe("a", Outcome::Delivered, 0.2, "other");
  history.Update("a", late, [](ProbeRecord& r) { r.foundLater = FoundRecord{.atMs = 9000, .by = "poller"}; });
  EXPECT_EQ(history.Probes("a")->probes[1].foundLater->atMs, 9000);

  // The mail monitor knows the token only.
  history.FoundByMonitor("a", "late-token", FoundRecord{.atMs = 9500, .by = "mail monitor"});
  EXPECT_EQ(history.Probes("a")->probes[1].foundLater->by, "mail monitor");
  // A find after the deadline still moves the time of the last delivery, here from the other
  // probe's 2000 to 9500.
  EXPECT_EQ(history.Summaries()[0].lastDeliveryMs, 9500);
  // A delivered probe's record is not touched.
  history.FoundByMonitor("a", "other", FoundRecord{.atMs = 9600});
  EXPECT_FALSE(history.Probes("a")->probes[0].foundLater);
}

}  // namespace
