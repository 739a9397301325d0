// The exposition handler as a scraper sees it: status, headers, body.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <atomic>
#include <functional>
#include <latch>
#include <mutex>
#include <optional>
#include <thread>

#include "metrics/metric_set.h"
#include "prom/gauge_vec.h"
#include "prom/negotiation.h"
#include "prom/protobuf_encoder.h"
#include "prom/registry.h"
#include "prom/serve_metrics.h"
#include "prom/text_encoder.h"

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// An absent header gives nullopt, which callers can tell from an empty value. Names are matched
// exactly, case included, and the first match wins.
std::optional<std::string> header(const utils::HttpResponse& a, std::string_view name) {
  for (const auto& [k, v] : a.headers)
    if (k == name) return v;
  return std::nullopt;
}

std::string gunzip(const std::string& in) {
  // 15 is zlib's largest window, and the added 16 makes it accept only a gzip wrapper, so a bare
  // zlib stream would not decode.
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  // The whole output must fit in this 1 MiB: inflate runs once with Z_FINISH, and a longer text
  // would not reach Z_STREAM_END.
  std::string out(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

std::string unzstd(const std::string& in) {
  std::string out(1 << 20, '\0');
  const size_t n = ZSTD_decompress(out.data(), out.size(), in.data(), in.size());
  EXPECT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
  // On failure n is an error code, a huge size_t, so it must not reach resize as a length.
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
}

// No value changes after the constructor, so text, encoded once there, stays the right answer for
// later gathers. The registry reads families at each gather; families is declared first and so
// outlives it.
struct ServeProbeFamilies : ::testing::Test {
  ServeProbeFamilies() {
    families.InitSeries("mx1.example.org");
    families.InitSeries("mx2.example.org");
    EXPECT_FALSE(registry.Register(families));
    prom::EncodeText(registry.Gather(), text);
  }
  metrics::Metrics families;
  prom::Registry registry;
  std::string text;
};

TEST_F(ServeProbeFamilies, CompressesAsNegotiatedAndDecompressesToTheText) {
  struct Case {
    const char* acceptEncoding;
    const char* contentEncoding;  // nullptr: no header, body uncompressed
  };
  // Without gzip or zstd named there is no compression, not even for "*". For "gzip, zstd" at
  // equal weight gzip is expected; otherwise the higher q wins: in the last case zstd at 0.8 beats
  // gzip at 0.5, and br is passed over although its weight is 1.
  const Case cases[] = {
      {"", nullptr},
      {"*", nullptr},
      {"gzip;q=0", nullptr},
      {"identity", nullptr},
      {"gzip, zstd", "gzip"},
      {"zstd", "zstd"},
      {"br, zstd;q=0.8, gzip;q=0.5", "zstd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.acceptEncoding);
    const auto a = prom::ServeMetrics(registry, "", c.acceptEncoding);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(header(a, "Content-Type"), "text/plain; version=0.0.4; charset=utf-8; escaping=underscores");
    const auto encoding = header(a, "Content-Encoding");
    if (c.contentEncoding == nullptr) {
      EXPECT_FALSE(encoding);
      EXPECT_EQ(a.body, text);
    } else {
      EXPECT_EQ(encoding, c.contentEncoding);
      EXPECT_EQ(std::string(c.contentEncoding) == "gzip" ? gunzip(a.body) : unzstd(a.body), text);
    }
  }
}

TEST_F(ServeProbeFamilies, RepeatedScrapesGiveTheSameBody) {
  // A second scrape must not see the first's buffers.
  const auto first = prom::ServeMetrics(registry, "", "");
  const auto second = prom::ServeMetrics(registry, "", "");
  EXPECT_EQ(first.body, text);
  EXPECT_EQ(second.body, text);
}

TEST_F(ServeProbeFamilies, ProtobufWhenAsked) {
  const auto a = prom::ServeMetrics(
      registry, "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited", "");
  EXPECT_EQ(header(a, "Content-Type"),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited; "
            "escaping=underscores");
  std::string delimited;
  prom::EncodeProtoDelimited(registry.Gather(), delimited);
  EXPECT_EQ(a.body, delimited);
}

TEST(ServeMetrics, EmptyRegistryAnswersEmptyBody) {
  prom::Registry registry;
  const auto a = prom::ServeMetrics(registry, "", "gzip");
  EXPECT_EQ(a.status, 200);
  // The empty text still travels as a complete gzip stream: gunzip insists on reaching its end, so
  // a body of no bytes would fail.
  EXPECT_EQ(gunzip(a.body), "");
}

TEST(ServeMetrics, GatherErrorsFailTheWholeScrape) {
  // Two vectors with one name: every series of the second is a duplicate.
  prom::GaugeVec first("m", "help", "server"), second("m", "help", "server");
  prom::GaugeVec fine("other", "help", "server");
  for (auto* g : {&first, &second, &fine}) {
    g->Set("a", 1);
    g->Set("b", 1);
  }
  prom::Registry registry;
  ASSERT_FALSE(registry.Register(first));
  ASSERT_FALSE(registry.Register(second));
  ASSERT_FALSE(registry.Register(fine));
  // gzip is asked for, yet the exact header list below has no Content-Encoding: the error goes out
  // as plain text. The valid family "other" does not save the scrape and is absent from the body.
  const auto a = prom::ServeMetrics(registry, "", "gzip");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.headers, (Headers{{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}}));
  EXPECT_EQ(a.body,
            "An error has occurred while serving metrics:\n\n"
            "2 error(s) occurred:\n"
            "* collected metric m{server=\"a\"} was collected before with the same name and label values\n"
            "* collected metric m{server=\"b\"} was collected before with the same name and label values\n");

  prom::Registry single;
  prom::GaugeVec badName("bad-name", "help", "server");
  badName.Set("a", 1);
  ASSERT_FALSE(single.Register(badName));
  // A single error is written bare, without the count line and the "* " marks that the two errors
  // above get.
  EXPECT_EQ(prom::ServeMetrics(single, "", "").body,
            "An error has occurred while serving metrics:\n\n"
            "collected metric name \"bad-name\" is not a valid metric name\n");
}

}  // namespace

// Concurrent scrapes through SharedExposition. A collector that counts its
// gathers (and shows the count) tells which gather a scrape got; the first
// gather can be held while more scrapes arrive; scheduled work runs when the
// test says, so every interleaving here is deliberate.
namespace {

// Each gather writes its own number into the gauge, so a body names the gather it came from and no
// two gathers give the same text. That also keeps the reuse of an unchanged body out of the tests
// built on this collector.
struct CountingCollector : prom::Collector {
  prom::GaugeVec gauge{"gathers", "Gathers so far.", "server"};
  std::atomic<int> gathers{0};
  std::latch* entered = nullptr;  // the first gather counts it down...
  std::latch* open = nullptr;     // ...and waits for this
  void Collect(prom::MetricSink& sink) override {
    const int n = ++gathers;
    gauge.Set("local", n);
    // Only the first gather is held, because entered starts at 1 and may be counted down just
    // once. A test that sets entered must set open as well.
    if (n == 1 && entered) {
      entered->count_down();
      open->wait();
    }
    gauge.Collect(sink);
  }
};

// The body a scrape in `format` gets from gather number `n`.
std::string expectedBody(prom::Format format, int n) {
  // Name, help and label must match CountingCollector's gauge word for word, since bodies are
  // compared whole. The encoders are called directly, so the expectation does not depend on
  // SharedExposition.
  prom::GaugeVec gauge("gathers", "Gathers so far.", "server");
  gauge.Set("local", n);
  prom::Registry registry;
  EXPECT_FALSE(registry.Register(gauge));
  std::string out;
  switch (format) {
    case prom::Format::Text: prom::EncodeText(registry.Gather(), out); break;
    case prom::Format::ProtoDelimited: prom::EncodeProtoDelimited(registry.Gather(), out); break;
    case prom::Format::ProtoText: prom::EncodeProtoText(registry.Gather(), out, true); break;
    case prom::Format::ProtoCompactText: prom::EncodeProtoText(registry.Gather(), out, false); break;
  }
  return out;
}

// Takes the place of an exposition's executor and timers: work is only stored until the test calls
// Run, and delays are reduced to zero or not zero.
class ManualSchedule {
 public:
  prom::SharedExposition::Schedule Get() {
    // The lambda keeps a pointer to this object, so the schedule must outlive each exposition that
    // was given it.
    return [this](std::chrono::steady_clock::duration delay, std::function<void()> work) {
      std::lock_guard lock(mu_);
      (delay > delay.zero() ? timers_ : now_).push_back(std::move(work));
    };
  }
  // Runs what was scheduled without a delay (or, with `timers`, what waits
  // for a timer); returns how many ran.
  size_t Run(bool timers = false) {
    std::vector<std::function<void()>> jobs;
    {
      std::lock_guard lock(mu_);
      jobs.swap(timers ? timers_ : now_);
    }
    // Jobs are swapped out under the lock but run without it, since a job may schedule more work
    // and would otherwise block on mu_. What it adds waits for the next Run: a retry that sets a
    // new timer makes Run(true) return 1 and leaves Timers() at 1.
    for (auto& job : jobs) job();
    return jobs.size();
  }
  size_t Timers() {
    std::lock_guard lock(mu_);
    return timers_.size();
  }

 private:
  std::mutex mu_;
  std::vector<std::function<void()>> now_, timers_;
};

// Where one scrape's answer lands.
class Slot {
 public:
  prom::SharedExposition::Done Done() {
    // The callback holds a pointer to this slot, so the slot must live until the answer has come.
    return [this](utils::HttpResponse a) {
      std::lock_guard lock(mu_);
      EXPECT_FALSE(answer_) << "answered twice";
      answer_ = std::move(a);
    };
  }
  bool Answered() {
    std::lock_guard lock(mu_);
    return answer_.has_value();
  }
  // The reference stays valid until Drop, though the lock is released on return. A missing answer
  // throws, so the test fails with a message instead of reading an empty optional.
  const utils::HttpResponse& Answer() {
    std::lock_guard lock(mu_);
    if (!answer_) throw std::runtime_error("no answer");
    return *answer_;
  }
  // Lets go of the body, as a connection does once it has written it.
  void Drop() {
    std::lock_guard lock(mu_);
    // If this was the last reference to the body, the exposition learns here that the buffer is
    // free and may schedule a waiting round.
    answer_.reset();
  }

 private:
  std::mutex mu_;
  std::optional<utils::HttpResponse> answer_;
};

// Declaration order matters: members are destroyed in reverse, so the exposition goes before the
// budget, schedule and registry it uses, and the registry before the collector.
struct SharedExpositionTest : ::testing::Test {
  SharedExpositionTest() { EXPECT_FALSE(registry.Register(collector)); }

  // Starts a scrape on a thread of its own and returns once its gather is
  // under way and held; Release lets it finish.
  void HoldFirstGather(Slot& slot) {
    collector.entered = &entered;
    collector.open = &open;
    // With nothing under way, Serve gathers on the caller's thread, so holding that gather would
    // block the test itself. Waiting for entered then makes sure the gather has begun before the
    // test sends more scrapes.
    first = std::thread([this, &slot] { exposition->Serve("", "", slot.Done()); });
    entered.wait();
  }
  void Release() {
    // The join ensures that the held scrape has its answer, and that any follow-up round is
    // scheduled, before the test goes on.
    open.count_down();
    first.join();
  }
  ~SharedExpositionTest() override {
    // Destroying a thread that is still joinable calls std::terminate. After a Release in the test
    // it no longer is, which also keeps open from being counted down twice.
    if (first.joinable()) Release();
  }
  // Serves through an exposition that charges this budget.
  void UseBudget(uint64_t limit) {
    // Call this before the first scrape, as it replaces both the budget and the exposition. No
    // idle limit is passed, so the timers these tests see are those of waiting rounds.
    budget = std::make_unique<utils::MemoryBudget>(limit);
    exposition = std::make_unique<prom::SharedExposition>(registry, schedule.Get(), budget.get());
  }

  CountingCollector collector;
  prom::Registry registry;
  ManualSchedule schedule;
  std::unique_ptr<utils::MemoryBudget> budget;
  std::unique_ptr<prom::SharedExposition> exposition =
      std::make_unique<prom::SharedExposition>(registry, schedule.Get());
  std::latch entered{1}, open{1};
  std::thread first;
};

const std::string kText = "text/plain; version=0.0.4; charset=utf-8; escaping=underscores";
const std::string kDelimited =
    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited";

}  // namespace

TEST_F(SharedExpositionTest, ScrapesArrivingDuringAGatherShareTheNextGatherAndItsBody) {
  Slot held, a, b;
  HoldFirstGather(held);
  exposition->Serve("", "", a.Done());
  exposition->Serve("", "", b.Done());
  EXPECT_FALSE(a.Answered() || b.Answered()) << "the gather under way began before they arrived";
  Release();
  EXPECT_EQ(*held.Answer().sharedBody, expectedBody(prom::Format::Text, 1));
  held.Drop();  // written: its buffer is free for the next body

  EXPECT_EQ(schedule.Run(), 1u) << "the next gather, on another thread";
  EXPECT_EQ(collector.gathers, 2) << "one gather for both";
  EXPECT_EQ(*a.Answer().sharedBody, expectedBody(prom::Format::Text, 2));
  // This compares the shared pointers, not the text: equal means one buffer.
  EXPECT_EQ(a.Answer().sharedBody, b.Answer().sharedBody) << "one body, not a copy each";
  EXPECT_EQ(header(b.Answer(), "Content-Type"), kText);
  schedule.Run(true);  // the bound on the wait for the buffer, which came back before
  EXPECT_EQ(collector.gathers, 2);
  EXPECT_EQ(schedule.Run() + schedule.Run(true), 0u) << "nothing left to do";
}

TEST_F(SharedExpositionTest, AScrapeAfterAGatherEndedGetsAFreshGather) {
  Slot first, second;
  exposition->Serve("", "", first.Done());
  ASSERT_TRUE(first.Answered()) << "nothing under way: answered at once, on the caller's thread";
  EXPECT_EQ(*first.Answer().sharedBody, expectedBody(prom::Format::Text, 1));
  first.Drop();
  // The first gather's result is not reused: the number 2 in the body proves that the values were
  // read after this request came in.
  exposition->Serve("", "", second.Done());
  ASSERT_TRUE(second.Answered());
  EXPECT_EQ(*second.Answer().sharedBody, expectedBody(prom::Format::Text, 2));
  EXPECT_EQ(schedule.Run() + schedule.Run(true), 0u);
}

TEST_F(SharedExpositionTest, EachFormatAndCompressionIsEncodedOnceForItsOwnScrapes) {
  struct Case {
    std::string accept;
    const char* acceptEncoding;
    prom::Format format;
    const char* contentEncoding;  // nullptr: none
  };
  const Case cases[] = {
      {"", "", prom::Format::Text, nullptr},
      {"", "gzip", prom::Format::Text, "gzip"},
      {"", "zstd", prom::Format::Text, "zstd"},
      {kDelimited, "", prom::Format::ProtoDelimited, nullptr},
      {kDelimited, "gzip", prom::Format::ProtoDelimited, "gzip"},
      {kDelimited + ";escaping=allow-utf-8", "gzip", prom::Format::ProtoDelimited, "gzip"},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=compact-text", "zstd",
       prom::Format::ProtoCompactText, "zstd"},
  };
  constexpr size_t kCases = std::size(cases);
  // Seven cases with two scrapes each make 14 scrapes waiting for one gather. Two cases differ
  // only in the escaping parameter, so six different bodies are expected.
  Slot held, slots[kCases][2];
  HoldFirstGather(held);
  for (int round = 0; round < 2; ++round)
    for (size_t i = 0; i < kCases; ++i)
      exposition->Serve(cases[i].accept, cases[i].acceptEncoding, slots[i][round].Done());
  Release();
  held.Drop();
  ASSERT_EQ(schedule.Run(), 1u);
  // The count is checked before the loop below, where each ServeMetrics call gathers again and
  // raises it.
  EXPECT_EQ(collector.gathers, 2);

  for (size_t i = 0; i < kCases; ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.accept + " / " + c.acceptEncoding);
    const utils::HttpResponse& a = slots[i][0].Answer();
    // An unshared answer to the same request, used for its headers only: its body comes from a
    // later gather and shows a number other than 2.
    const utils::HttpResponse alone = prom::ServeMetrics(registry, c.accept, c.acceptEncoding);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(header(a, "Content-Type"), header(alone, "Content-Type"));
    EXPECT_EQ(header(a, "Content-Encoding"),
              c.contentEncoding ? std::optional<std::string>(c.contentEncoding) : std::nullopt);
    const std::string& body = *a.sharedBody;
    const std::string plain = !c.contentEncoding                         ? body
                              : std::string(c.contentEncoding) == "gzip" ? gunzip(body)
                                                                         : unzstd(body);
    EXPECT_EQ(plain, expectedBody(c.format, 2));
    // The same format and compression share a body, whatever else differs.
    for (size_t j = 0; j < kCases; ++j) {
      // A first-round body is compared with each second-round one. Where j equals i, this shows
      // that equal requests share a body; the two delimited gzip cases show that a different
      // accept string does not prevent it.
      const bool same = cases[j].format == c.format && std::string_view(cases[j].acceptEncoding) == c.acceptEncoding;
      EXPECT_EQ(slots[j][1].Answer().sharedBody == a.sharedBody, same) << "against case " << j;
    }
  }
}

TEST_F(SharedExpositionTest, WhileItsBodyIsBeingWrittenTheNextScrapeGetsABufferOfItsOwnAtOnce) {
  UseBudget(1 << 20);
  Slot first;
  exposition->Serve("", "", first.Done());
  ASSERT_TRUE(first.Answered());
  const uint64_t shared = budget->Used();
  EXPECT_GT(shared, 0u) << "the shared buffer is charged";

  // The first body is still being written: the second scrape does not wait.
  Slot second;
  exposition->Serve("", "", second.Done());
  ASSERT_TRUE(second.Answered());
  EXPECT_EQ(*second.Answer().sharedBody, expectedBody(prom::Format::Text, 2));
  EXPECT_NE(second.Answer().sharedBody, first.Answer().sharedBody);
  const uint64_t both = budget->Used();
  EXPECT_GT(both, shared) << "a buffer of its own is charged while it is held";
  second.Drop();
  EXPECT_EQ(budget->Used(), both) << "written, it is kept for the next round while a body is out";
  first.Drop();
  EXPECT_EQ(budget->Used(), shared) << "and given back once none is";
  EXPECT_EQ(schedule.Run() + schedule.Run(true), 0u) << "nothing waited";
}

TEST_F(SharedExpositionTest, AnIdleBodyBufferGoesOnceNoScrapeCameForAWhile) {
  budget = std::make_unique<utils::MemoryBudget>(1 << 20);
  // Built by hand rather than by UseBudget, to pass the idle limit. The manual schedule decides
  // when the check fires, so the actual length of the limit does not matter here.
  exposition = std::make_unique<prom::SharedExposition>(registry, schedule.Get(), budget.get(),
                                                        prom::SharedExposition::kIdleBodyKept);
  Slot first;
  exposition->Serve("", "", first.Done());
  ASSERT_TRUE(first.Answered());
  EXPECT_EQ(schedule.Timers(), 0u) << "no check while the body is being written";
  first.Drop();
  ASSERT_EQ(schedule.Timers(), 1u) << "written, and nothing else under way: a check is due";
  const uint64_t held = budget->Used();
  EXPECT_GT(held, 0u);

  // A scrape before the check: scrapes go on, the buffer stays.
  Slot second;
  exposition->Serve("", "", second.Done());
  ASSERT_TRUE(second.Answered());
  EXPECT_EQ(*second.Answer().sharedBody, expectedBody(prom::Format::Text, 2));
  second.Drop();
  EXPECT_EQ(schedule.Timers(), 1u) << "one check at a time";
  // This check finds that the second round came after it was scheduled, so it keeps the buffer and
  // schedules another. Only that next check, with no scrape in between, drops it.
  ASSERT_EQ(schedule.Run(true), 1u);
  EXPECT_EQ(budget->Used(), held) << "a round came since the check was scheduled";
  ASSERT_EQ(schedule.Timers(), 1u) << "so it is made again from now";

  // None since: the buffer goes, and its charge with it.
  ASSERT_EQ(schedule.Run(true), 1u);
  EXPECT_EQ(budget->Used(), 0u);
  EXPECT_EQ(schedule.Timers(), 0u) << "nothing left to drop";

  // The next scrape encodes into a fresh buffer, as the first did.
  Slot third;
  exposition->Serve("", "", third.Done());
  ASSERT_TRUE(third.Answered());
  EXPECT_EQ(*third.Answer().sharedBody, expectedBody(prom::Format::Text, 3));
  // The charge equals the earlier one because the texts of gathers 1 and 3 have the same length.
  EXPECT_EQ(budget->Used(), held);
  EXPECT_EQ(schedule.Timers(), 0u) << "held by its writer: no check yet";
}

// The shared buffer and kMaxOwnBodies of their own, each held by a writer
// that has not finished: a round of its own each, answered at once.
void holdEveryBody(prom::SharedExposition& exposition, std::vector<Slot>& held) {
  // Each scrape gathers a new number, so no earlier body can be reused and each slot ties up a
  // buffer.
  for (Slot& slot : held) {
    exposition.Serve("", "", slot.Done());
    ASSERT_TRUE(slot.Answered());
  }
}

TEST_F(SharedExpositionTest, WithEveryBodyOutTheNextRoundWaitsAndIsWokenWhenOneComesBack) {
  UseBudget(64 << 20);  // room for many more: the count is what stops it
  int shortages = 0;
  budget->OnShortage([&] { ++shortages; });
  // Sized up front: a Slot holds a mutex and cannot be moved, so the vector could not grow later.
  std::vector<Slot> held(1 + prom::SharedExposition::kMaxOwnBodies);
  holdEveryBody(*exposition, held);
  EXPECT_EQ(shortages, 0);
  // One gather per held body, so the next round must carry the number gathered + 1. If a failed
  // attempt had gathered too, the number would be higher.
  const int gathered = static_cast<int>(held.size());

  Slot waiting;
  exposition->Serve("", "", waiting.Done());
  EXPECT_FALSE(waiting.Answered()) << "every body is out: it waits";
  EXPECT_EQ(collector.gathers, gathered) << "without a gather spent on it";
  EXPECT_EQ(shortages, 1) << "the server is asked to cut a writer that stalled";
  EXPECT_EQ(schedule.Run(), 0u);
  EXPECT_EQ(schedule.Timers(), 1u) << "and it asks again after kBudgetRetry";
  ASSERT_EQ(schedule.Run(true), 1u);
  EXPECT_FALSE(waiting.Answered()) << "every body is out still";
  EXPECT_EQ(shortages, 2);

  held.back().Drop();  // one of its own is written
  ASSERT_EQ(schedule.Run(), 1u) << "its return wakes the waiting round";
  ASSERT_TRUE(waiting.Answered());
  EXPECT_EQ(waiting.Answer().status, 200);
  EXPECT_EQ(*waiting.Answer().sharedBody, expectedBody(prom::Format::Text, gathered + 1))
      << "a gather of its own round";
  // One timer is left: the retry above set it before the body came back.
  EXPECT_EQ(schedule.Run(true), 1u);
  EXPECT_EQ(collector.gathers, gathered + 1) << "the timer of a wait that ended does nothing";
  EXPECT_EQ(schedule.Run() + schedule.Run(true), 0u);
}

TEST_F(SharedExpositionTest, ABodyGivenBackWhileTheRoundGivesUpIsNotWaitedFor) {
  UseBudget(64 << 20);
  std::vector<Slot> held(1 + prom::SharedExposition::kMaxOwnBodies);
  holdEveryBody(*exposition, held);
  // The server cuts a stalled writer at once, before the round has decided to wait.
  budget->OnShortage([&] { held[0].Drop(); });

  Slot next;
  // The shortage callback runs inside this call, after the search for a buffer failed and before
  // the round settles down to wait. If that return were missed, the round would sit until a timer
  // although a body is free; so work is expected in the queue without delay, and no timer.
  exposition->Serve("", "", next.Done());
  EXPECT_EQ(schedule.Timers(), 0u) << "no wait for a return that already happened";
  ASSERT_EQ(schedule.Run(), 1u);
  ASSERT_TRUE(next.Answered());
  EXPECT_EQ(*next.Answer().sharedBody, expectedBody(prom::Format::Text, static_cast<int>(held.size()) + 1));
}

TEST_F(SharedExpositionTest, ACompressedBodyOfItsOwnKeepsNoRoomForItsText) {
  UseBudget(64 << 20);
  Slot first, zipped;
  exposition->Serve("", "", first.Done());
  const uint64_t shared = budget->Used();
  // The first body is still out, so the gzip body needs a buffer of its own, and the rise in
  // Used() is that buffer alone.
  exposition->Serve("", "gzip", zipped.Done());
  ASSERT_TRUE(zipped.Answered());
  const std::string& body = *zipped.Answer().sharedBody;
  EXPECT_EQ(gunzip(body), expectedBody(prom::Format::Text, 2));
  EXPECT_LT(body.capacity(), 4096u) << "the text was encoded in more";
  EXPECT_EQ(budget->Used() - shared, body.capacity()) << "charged what it holds";
}

TEST_F(SharedExpositionTest, WithoutRoomInTheBudgetScrapesWaitForABodyToComeBackThenGetA503) {
  UseBudget(1);  // the shared buffer alone is over it
  Slot first;
  exposition->Serve("", "", first.Done());
  ASSERT_TRUE(first.Answered()) << "the shared buffer is always there";
  int shortages = 0;
  budget->OnShortage([&] { ++shortages; });

  Slot second, third;
  // Two scrapes join a single waiting round: one shortage call, one timer, and later one gather
  // for both.
  exposition->Serve("", "", second.Done());
  exposition->Serve("", "", third.Done());
  EXPECT_FALSE(second.Answered() || third.Answered()) << "no room: they wait";
  EXPECT_EQ(shortages, 1) << "the server is asked for room";
  EXPECT_EQ(schedule.Timers(), 1u) << "and they try again after kBudgetRetry";

  first.Drop();  // a body comes back
  ASSERT_EQ(schedule.Run(), 1u);
  EXPECT_EQ(*second.Answer().sharedBody, expectedBody(prom::Format::Text, 2));
  EXPECT_EQ(second.Answer().sharedBody, third.Answer().sharedBody) << "both in the round that had room";
  EXPECT_EQ(schedule.Run(true), 1u);
  EXPECT_EQ(collector.gathers, 2) << "the timer of a wait that ended does nothing";

  // Nothing comes back: retries every kBudgetRetry, then a 503.
  Slot fourth;
  // The second and third slots still hold the shared body, so this wait cannot end by a return.
  exposition->Serve("", "", fourth.Done());
  EXPECT_FALSE(fourth.Answered());
  ASSERT_EQ(schedule.Run(true), 1u);
  EXPECT_FALSE(fourth.Answered()) << "a retry before kBudgetWait finds no room either";
  // The wait is bounded by real time, while the timers fire by hand. The test must therefore let
  // kBudgetWait actually pass, and the next retry then gives up with a 503.
  std::this_thread::sleep_for(prom::SharedExposition::kBudgetWait);  // the bound under test
  ASSERT_EQ(schedule.Run(true), 1u);
  ASSERT_TRUE(fourth.Answered());
  EXPECT_EQ(fourth.Answer().status, 503);
  EXPECT_THAT(std::string(fourth.Answer().Body()), ::testing::HasSubstr("the metrics are busy"));
}

TEST_F(SharedExpositionTest, ScrapesStillWaitingAtTheEndGetA503AndLateWorkFindsItGone) {
  UseBudget(1);  // the second scrape waits for the first body
  Slot first, waiting;
  exposition->Serve("", "", first.Done());
  exposition->Serve("", "", waiting.Done());
  ASSERT_FALSE(waiting.Answered());
  // Destruction answers the waiting scrape within this call, so no Run is needed. The timer it had
  // set stays in the schedule and fires below with the exposition gone.
  exposition.reset();
  ASSERT_TRUE(waiting.Answered());
  EXPECT_EQ(waiting.Answer().status, 503);
  // A timer that fires late and a body written after the end touch nothing freed.
  EXPECT_EQ(schedule.Run(true), 1u);
  EXPECT_EQ(*first.Answer().sharedBody, expectedBody(prom::Format::Text, 1));
  // The slot's reference kept the body alive past the exposition. Its return finds no round to
  // wake, hence no scheduled work.
  first.Drop();
  EXPECT_EQ(schedule.Run(), 0u);
  EXPECT_EQ(collector.gathers, 1);
}

TEST(SharedExpositionReuse, ALastCompressedBodyIsServedAgainOnlyWhileItsTextIsTheSame) {
  for (const char* encoding : {"gzip", "zstd"}) {
    SCOPED_TRACE(encoding);
    // Text over several pieces, so a difference can fall after the first.
    prom::GaugeVec gauge("mail_last_send_duration_seconds", "Last send.", "server");
    for (int i = 0; i < 3000; ++i) gauge.Set("mx" + std::to_string(i) + ".example.org", 1);
    prom::Registry registry;
    ASSERT_FALSE(registry.Register(gauge));
    ManualSchedule schedule;
    prom::SharedExposition exposition(registry, schedule.Get());
    const auto scrape = [&] {
      Slot slot;
      exposition.Serve("", encoding, slot.Done());
      EXPECT_TRUE(slot.Answered());
      std::string text;
      prom::EncodeText(registry.Gather(), text);
      // The returned pointer keeps the body alive after the slot is gone. Without it the address
      // could be used again, and comparing pointers would prove nothing.
      const std::shared_ptr<const std::string> body = slot.Answer().sharedBody;
      EXPECT_EQ(std::string_view(encoding) == "gzip" ? gunzip(*body) : unzstd(*body), text);
      return body;
    };

    const auto first = scrape();
    EXPECT_EQ(scrape(), first) << "nothing changed: the same body, not compressed again";
    // "1" becomes "2", so the text keeps its length and only its content tells the two apart; the
    // 20 further down changes the length as well.
    gauge.Set("mx2999.example.org", 2);  // one byte, in the last piece
    const auto changed = scrape();
    EXPECT_NE(changed, first);
    EXPECT_EQ(scrape(), changed);
    gauge.Set("mx2999.example.org", 20);  // one byte more
    EXPECT_NE(scrape(), changed);
    // Another format with the same compression gets a body of its own.
    Slot delimited;
    exposition.Serve(kDelimited, encoding, delimited.Done());
    const std::string& body = *delimited.Answer().sharedBody;
    std::string proto;
    prom::EncodeProtoDelimited(registry.Gather(), proto);
    EXPECT_EQ(std::string_view(encoding) == "gzip" ? gunzip(body) : unzstd(body), proto);
    EXPECT_NE(scrape(), changed) << "the last one is the other format's now";
  }
}

TEST(SharedExpositionReuse, WhileTheLastTextIsBeingWrittenTheSameTextTakesNoBufferOfItsOwn) {
  prom::GaugeVec gauge("mail_last_send_duration_seconds", "Last send.", "server");
  for (int i = 0; i < 3000; ++i) gauge.Set("mx" + std::to_string(i) + ".example.org", 10);
  prom::Registry registry;
  ASSERT_FALSE(registry.Register(gauge));
  ManualSchedule schedule;
  utils::MemoryBudget budget(64 << 20);
  prom::SharedExposition exposition(registry, schedule.Get(), &budget);
  const auto text = [&] {
    std::string out;
    prom::EncodeText(registry.Gather(), out);
    return out;
  };
  Slot first;  // its body stays out: a client still reading it
  exposition.Serve("", "", first.Done());
  ASSERT_TRUE(first.Answered());
  const uint64_t shared = budget.Used();

  Slot same;
  exposition.Serve("", "", same.Done());
  ASSERT_TRUE(same.Answered());
  EXPECT_EQ(same.Answer().sharedBody, first.Answer().sharedBody) << "the same text: the same body";
  EXPECT_EQ(budget.Used(), shared) << "and no buffer of its own";

  // A difference in the first piece, in a later one, and texts one byte
  // shorter or longer, each against the body still out.
  struct Change {
    const char* what;
    const char* server;
    double value;
  };
  // All series start at 10: for the one changed, 11 and 12 keep the length, 1 is one byte shorter
  // and 100 one byte longer than in the body still out.
  const Change changes[] = {
      {"first series", "mx0.example.org", 11},
      {"last series", "mx999.example.org", 12},  // the series sort as text: mx999 is last
      {"one byte shorter at the end", "mx999.example.org", 1},
      {"one byte longer at the end", "mx999.example.org", 100},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    gauge.Set(c.server, c.value);
    // This slot gives its body back at the end of each pass, while first and same hold on to
    // theirs, so the shared buffer stays in use throughout the loop.
    Slot changed;
    exposition.Serve("", "", changed.Done());
    ASSERT_TRUE(changed.Answered());
    ASSERT_EQ(changed.Answer().status, 200);
    EXPECT_NE(changed.Answer().sharedBody, first.Answer().sharedBody);
    EXPECT_EQ(*changed.Answer().sharedBody, text());
    EXPECT_GT(budget.Used(), shared) << "a buffer of its own";
  }
  EXPECT_EQ(*first.Answer().sharedBody, *same.Answer().sharedBody) << "the body out never changed";
}

TEST(SharedExpositionReuse, AFirstTextThatDiffersFromAnEmptyBodyStillOutIsWhole) {
  // No body has had a size yet: the new one is measured inside the check.
  prom::GaugeVec gauge("mail_last_send_duration_seconds", "Last send.", "server");
  prom::Registry registry;
  ASSERT_FALSE(registry.Register(gauge));
  ManualSchedule schedule;
  prom::SharedExposition exposition(registry, schedule.Get());
  // A gauge without series yields no text at all, not even its help line, and the empty body stays
  // out in this slot. That forces the next, far longer text into a buffer of its own.
  Slot empty;
  exposition.Serve("", "", empty.Done());
  ASSERT_EQ(*empty.Answer().sharedBody, "");
  for (int i = 0; i < 3000; ++i) gauge.Set("mx" + std::to_string(i) + ".example.org", i);
  Slot full;
  exposition.Serve("", "", full.Done());
  std::string text;
  prom::EncodeText(registry.Gather(), text);
  EXPECT_EQ(*full.Answer().sharedBody, text);
}
