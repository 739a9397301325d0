// Kept records come back exactly as they went in, whatever their texts
// share with the records around them, and the shared texts leave with the
// last record that uses them.

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "metrics/history/packed_record.h"
#include "metrics/history/probe_ring.h"

using namespace metrics::history;

namespace {

ProbeRecord fullRecord() {
  ProbeRecord r;
  r.id = 1ull << 40;
  r.startMs = 1'700'000'000'123;
  r.token = "Dk3fT9aQx2LmZ8rW4vBn7YcJ1sHe6UoKpG5iNq0E";
  r.outcome = Outcome::Late;
  r.failureCounted = false;
  r.error = "connect: refused";
  r.sendSeconds = 1.0 / 3;           // not a whole number of nanoseconds
  r.deliverySeconds = 12.000000007;  // past a second
  r.steps = {{"connect", 0.002, {}},
             {"greeting", std::nullopt, {{"", 220, "mx ESMTP"}}},
             {"data", 1e-9, {{"DATA", 354, "go on"}, {"", 0, ""}, {"", -7, "2.0.0 queued as A1"}}}};
  r.tls = TlsRecord{"TLSv1.3", "TLS_AES_256_GCM_SHA384", -5};
  r.found =
      FoundRecord{.atMs = r.startMs - 10, .where = "/m/new/A1", .junkFolder = "Junk", .removed = true, .by = "poller"};
  r.hops = -1;
  r.auth = {{"dkim", "pass"}, {"spf", "fail"}};
  r.foundLater = FoundRecord{.atMs = INT64_MIN, .where = "INBOX", .imap = true, .by = "mail monitor"};
  r.givenUp = true;
  return r;
}

TEST(PackedRecord, GivesBackEveryFieldExactly) {
  TextPool pool;
  for (const ProbeRecord& r : {fullRecord(), ProbeRecord{}}) {
    const PackedRecord packed = Pack(r, pool, {});
    EXPECT_EQ(Unpack(packed.get(), pool), r);
    const Glance glance = GlanceAt(packed.get());
    EXPECT_EQ(glance.id, r.id);
    EXPECT_EQ(glance.outcome, r.outcome);
    EXPECT_EQ(glance.deliverySeconds, r.deliverySeconds);
    Release(packed.get(), pool);
  }
  EXPECT_EQ(pool.size(), 0u);
  // Doubles keep their bits, sign of zero included.
  ProbeRecord zero;
  zero.sendSeconds = -0.0;
  const PackedRecord packed = Pack(zero, pool, {});
  EXPECT_TRUE(std::signbit(*Unpack(packed.get(), pool).sendSeconds));
}

ProbeRecord withTexts(uint64_t id, const std::string& reply, const std::string& where) {
  ProbeRecord r;
  r.id = id;
  r.token = "token" + std::to_string(id);
  r.steps = {{"data", 0.001, {{"DATA", 354, "go on"}, {"", 250, reply}}}};
  r.found = FoundRecord{.atMs = 5, .where = where, .by = "poller"};
  return r;
}

// Texts that share a head, or all but one byte, with the text before them.
TEST(ProbeRing, SharesNoTextWithARecordItDiffersFrom) {
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"2.0.0 delivered as 1700000001.M1P2Q3.host", "2.0.0 delivered as 1700000001.M1P2Q4.host"},
      {"2.0.0 Ok", "2.0.0 Oj"},
      {"2.0.0 Ok", "2.0.1 Ok"},
      {"2.0.0 queued", "2.0.0 queued as X"},
      {"2.0.0 queued as X", "2.0.0 queued "},
      {"line one\nline two", "line one\nline twO"},
      {"same", "same"},
      {"", "x"},
      {"/m/new/a", "/m/cur/a"},
  };
  for (const auto& [a, b] : pairs) {
    SCOPED_TRACE(a + " | " + b);
    ProbeRing ring(3);
    std::vector<ProbeRecord> pushed;
    // Each text stands where the other stood before, and where a tail of
    // the same record stood (the reply's tail again as the file name).
    const std::string texts[] = {a, b, b, a, a, b};
    for (size_t i = 0; i < std::size(texts); ++i) {
      const std::string& other = texts[(i + 1) % std::size(texts)];
      pushed.push_back(withTexts(i + 1, texts[i], "/m/new/" + other));
      ring.Push(pushed.back());
      std::vector<ProbeRecord> newest(pushed.end() - static_cast<std::ptrdiff_t>(ring.size()), pushed.end());
      ASSERT_EQ(ring.Oldest(), newest);
    }
  }
}

TEST(ProbeRing, KeepsEachSharedTextOnceAndDropsItWithItsLastRecord) {
  ProbeRing ring(4);
  for (uint64_t id = 1; id <= 10; ++id)
    ring.Push(withTexts(id, "2.0.0 queued as Q" + std::to_string(id), "/m/new/Q" + std::to_string(id)));
  // "data", "DATA", "go on", "poller" and the heads "2.0.0 queued as " and
  // "/m/new/": what changes from probe to probe stays with its record.
  EXPECT_EQ(ring.texts().size(), 6u);
  EXPECT_EQ(ring.texts().bytes(), std::string("dataDATAgo onpoller2.0.0 queued as /m/new/").size());

  // A new text for every record: the old ones go when their last record does.
  for (uint64_t id = 11; id <= 14; ++id) {
    ProbeRecord r;
    r.id = id;
    r.steps = {{"connect", std::nullopt, {{"", 421, "busy"}}}};
    ring.Push(r);
  }
  // "connect" and "busy", shared from the second of them on.
  EXPECT_EQ(ring.texts().size(), 2u);
  EXPECT_EQ(ring.texts().bytes(), std::string("connectbusy").size());

  // A reload that shrinks the ring frees what only the dropped records used.
  ring.Push(withTexts(15, "2.0.0 Ok", "/m/new/x"));
  ring.Push(withTexts(16, "2.0.0 Ok", "/m/new/y"));
  ring.Resize(2);
  EXPECT_EQ(ring.Oldest()[0].id, 15u);
  EXPECT_EQ(ring.texts().size(), 6u);  // "data", "DATA", "go on", "2.0.0 Ok", "/m/new/", "poller"
  ring.Resize(0);
  EXPECT_EQ(ring.texts().size(), 0u);
  EXPECT_EQ(ring.texts().bytes(), 0u);
}

// Records of random structure and texts from a small alphabet (so they
// often share heads and whole texts), pushed, changed and resized: the ring
// always gives back what it was given.
TEST(ProbeRing, GivesBackRandomRecordsExactly) {
  std::mt19937 random(7);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  auto text = [&] {
    static const char letters[] = "ab /\n";
    std::string t;
    for (int n = pick(8); n > 0; --n) t.push_back(letters[pick(5)]);
    return t;
  };
  ProbeRing ring(5);
  std::vector<ProbeRecord> pushed;
  for (uint64_t id = 1; id <= 400; ++id) {
    ProbeRecord r;
    r.id = id;
    r.token = text();
    r.error = text();
    for (int s = pick(4); s > 0; --s) {
      StepRecord& step =
          r.steps.emplace_back(StepRecord{text(), pick(2) ? std::optional(pick(1000) / 1e3) : std::nullopt, {}});
      for (int e = pick(3); e > 0; --e) step.exchanges.push_back({text(), pick(600), text()});
    }
    if (pick(2)) r.found = FoundRecord{.atMs = pick(100), .where = text() + "/" + text(), .by = text()};
    pushed.push_back(r);
    ring.Push(r);
    if (pick(4) == 0) {
      // A late find lands on a record already kept.
      const size_t back = static_cast<size_t>(pick(static_cast<int>(ring.size())));
      ProbeRecord& kept = pushed[pushed.size() - 1 - back];
      const FoundRecord later{.atMs = 9, .where = text(), .by = text()};
      ASSERT_TRUE(ring.Update(kept.id, [&](ProbeRecord& k) { k.foundLater = later; }));
      kept.foundLater = later;
    }
    if (pick(50) == 0) ring.Resize(static_cast<size_t>(1 + pick(6)));
    std::vector<ProbeRecord> newest(pushed.end() - static_cast<std::ptrdiff_t>(ring.size()), pushed.end());
    ASSERT_EQ(ring.Oldest(), newest) << "after id " << id;
  }
  ring.Resize(0);
  EXPECT_EQ(ring.texts().size(), 0u);
}

}  // namespace
