// Spawn: an exception that escapes a task is logged with the task's name and
// ends that task only; the io_context and its other tasks go on. SpawnAndWait:
// the same, and the waiting caller gets an error instead.

#include "async/spawn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "logger/capture.h"
#include "logger/logger.h"
#include "utils/error.h"
#include "utils/result.h"

namespace {

namespace asio = boost::asio;
using testing::ElementsAre;
using testing::HasSubstr;

// Gives the io_context back `rounds` times before it ends, so other tasks
// run in between; counts the rounds it got through.
asio::awaitable<void> yielding(int rounds, int* done) {
  for (int i = 0; i < rounds; ++i) {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    ++*done;
  }
}

asio::awaitable<void> throwingAfter(int rounds, int* done) {
  co_await yielding(rounds, done);
  throw std::runtime_error("boom");
}

asio::awaitable<void> throwingNonStandard() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  throw 42;
}

// Gives the io_context back once, then hands back what `make` makes, or
// lets escape what it throws.
template <typename T, typename Make>
asio::awaitable<T> afterAYield(Make make) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return make();
}

// Waits for `task` through SpawnAndWait, on a strand of its own, and keeps
// what came back.
template <typename T>
asio::awaitable<void> waitFor(std::string name, asio::awaitable<T> task, std::optional<T>* out) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  out->emplace(co_await async::SpawnAndWait(strand, std::move(name), std::move(task), "probe"));
}

class SpawnTest : public testing::Test {
 protected:
  SpawnTest() { logger::Init(log_, "info"); }
  ~SpawnTest() override { logger::InitDefaultLog(); }

  std::shared_ptr<loggertest::CaptureOutput> log_ = std::make_shared<loggertest::CaptureOutput>();
  asio::io_context io_;
};

TEST_F(SpawnTest, EscapedExceptionIsLoggedWithTheTaskNameAndEndsOnlyThatTask) {
  int failingRounds = 0, otherRounds = 0;
  std::vector<std::string> ends;
  auto onEnd = [&ends](std::string name) {
    return [&ends, name](bool failed) { ends.push_back(name + (failed ? " failed" : " ended")); };
  };
  async::Spawn(io_.get_executor(), "failing", throwingAfter(2, &failingRounds), onEnd("failing"));
  async::Spawn(io_.get_executor(), "other", yielding(10, &otherRounds), onEnd("other"));

  EXPECT_NO_THROW(io_.run());
  EXPECT_EQ(failingRounds, 2);
  EXPECT_EQ(otherRounds, 10);  // kept running after the failure, to its own end
  EXPECT_THAT(ends, ElementsAre("failing failed", "other ended"));
  const auto lines = log_->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("[ERROR]"));
  EXPECT_THAT(lines[0], HasSubstr("task failing ended by an exception: boom"));
}

TEST_F(SpawnTest, NormalEndIsNotLogged) {
  int rounds = 0;
  std::optional<bool> failed;
  async::Spawn(io_.get_executor(), "quiet", yielding(1, &rounds), [&](bool f) { failed = f; });
  io_.run();
  EXPECT_EQ(rounds, 1);
  EXPECT_EQ(failed, false);
  EXPECT_TRUE(log_->Lines().empty());
}

TEST_F(SpawnTest, NoEndHandlerNeededAndAnyExceptionIsNamed) {
  async::Spawn(io_.get_executor(), "odd", throwingNonStandard());
  EXPECT_NO_THROW(io_.run());
  const auto lines = log_->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("task odd ended by an exception"));
}

TEST_F(SpawnTest, SpawnAndWaitHandsBackTheResultOrTheEscapedExceptionAsAnError) {
  std::optional<utils::Error> refused, boom;
  std::optional<utils::Result<int>> seven, odd;
  const auto run = [this](std::string name, auto task, auto* out) {
    async::Spawn(io_.get_executor(), "caller", waitFor(std::move(name), std::move(task), out));
  };
  run("refusing", afterAYield<utils::Error>([] { return utils::Error("refused"); }), &refused);
  run("seven", afterAYield<utils::Result<int>>([] { return utils::Result<int>(7); }), &seven);
  run("failing", afterAYield<utils::Error>([]() -> utils::Error { throw std::runtime_error("boom"); }), &boom);
  run("odd", afterAYield<utils::Result<int>>([]() -> utils::Result<int> { throw 42; }), &odd);
  EXPECT_NO_THROW(io_.run());
  ASSERT_TRUE(refused && boom && seven && odd);
  EXPECT_EQ(refused->Text(), "refused");
  ASSERT_TRUE(*seven);
  EXPECT_EQ(**seven, 7);
  EXPECT_EQ(boom->Text(), "probe: boom");
  EXPECT_EQ(odd->error().Text(), "probe: an exception of unknown type");
  // Logged as Spawn logs an escaped exception; the callers' own tasks ended
  // normally, so nothing else is.
  const auto lines = log_->Lines();
  ASSERT_EQ(lines.size(), 2u);
  for (const std::string& line : lines) EXPECT_THAT(line, HasSubstr("[ERROR]"));
  EXPECT_THAT(lines, testing::Contains(HasSubstr("task failing ended by an exception: boom")));
  EXPECT_THAT(lines, testing::Contains(HasSubstr("task odd ended by an exception")));
}

}  // namespace
