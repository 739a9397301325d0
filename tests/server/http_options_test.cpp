#include "server/http_options.h"

#include <gtest/gtest.h>

#include "cli/parser.h"

namespace {

TEST(HttpOptions, TheConnectionCapLeavesAReserveOfDescriptorsForProbing) {
  struct Case {
    std::vector<std::string> args;
    uint64_t descriptorLimit;
    size_t cap;
  } cases[] = {
      {{}, 65536, 2048},                                 // the unit's limit: the default stands
      {{}, 1024, 768},                                   // systemd's default soft limit: 256 kept
      {{"--http_max_connections", "100"}, 1024, 100},    // below the room: as asked
      {{"--http_max_connections", "5000"}, 8192, 5000},  // a quarter kept: 6,144 of room
      {{"--http_max_connections", "7000"}, 8192, 6144},  // more than the room: the room
      {{}, 200, 1},                                      // a limit below the reserve: still one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args) + " limit " + std::to_string(c.descriptorLimit));
    cli::Parser parser("pellor");
    server::HttpFlags flags = server::RegisterHttpFlags(parser);
    ASSERT_TRUE(parser.TryParse(c.args).Continue());
    utils::Result<size_t> cap = server::ConnectionCap(flags, c.descriptorLimit);
    ASSERT_TRUE(cap) << cap.error().Text();
    EXPECT_EQ(*cap, c.cap);
  }
}

TEST(HttpOptions, BadValuesAreRefusedWithTheOptionNamed) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--http_max_connections", "0"}, "invalid --http_max_connections 0: it must be positive"},
      {{"--http_memory_budget", "lots"}, "invalid --http_memory_budget \"lots\": "},
      {{"--http_memory_budget", "0"}, "invalid --http_memory_budget \"0\": it must be positive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    cli::Parser parser("pellor");
    server::HttpFlags flags = server::RegisterHttpFlags(parser);
    ASSERT_TRUE(parser.TryParse(c.args).Continue());
    utils::Result<uint64_t> budget = server::MemoryBudgetBytes(flags);
    utils::Result<size_t> cap = server::ConnectionCap(flags, 65536);
    const std::string got = !cap ? cap.error().Text() : !budget ? budget.error().Text() : "";
    EXPECT_EQ(got.substr(0, c.error.size()), c.error);
  }
  server::HttpFlags none;  // a parser without the options: the defaults
  EXPECT_EQ(*server::MemoryBudgetBytes(none), 64u << 20);
}

}  // namespace
