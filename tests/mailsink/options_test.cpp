/*
 * Checks how ParseOptions turns arguments into either SinkOptions, a HelpRequested or an error.
 * The first test covers accepted values and defaults, the second the text of each refusal. Exactly
 * one of --maildir and --maildir-root has to be given, unless help is asked for.
 */
#include "mailsink/options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace mailsink {
namespace {

TEST(Options, ParsesValuesInBothForms) {
  // Mixes "--name=value" with "--name value" in one call, so an option that takes its value from
  // the next argument must not swallow the option after it.
  auto parsed = ParseOptions({"--maildir", "/m", "--port=0", "--address", "::1", "--idle-timeout=1.5s",
                              "--max-message-size", "2MiB", "--max-connections=3000", "--message-timeout", "90s"});
  ASSERT_TRUE(parsed) << parsed.error().Text();
  // Checked before std::get, which would throw if the variant held HelpRequested.
  ASSERT_TRUE(std::holds_alternative<SinkOptions>(*parsed));
  const SinkOptions& o = std::get<SinkOptions>(*parsed);
  EXPECT_EQ(o.maildir, "/m");
  EXPECT_EQ(o.port, 0);
  EXPECT_EQ(o.address, "::1");
  // Fractions and units are worked out exactly: 1.5s is 1500 ms, and 2MiB below is 2097152 bytes.
  EXPECT_EQ(o.idleTimeout, std::chrono::milliseconds(1500));
  EXPECT_EQ(o.limits.maxMessageBytes, 2u * 1024 * 1024);
  EXPECT_EQ(o.maxConnections, 3000u);
  EXPECT_EQ(o.messageTimeout, std::chrono::seconds(90));

  auto defaults = ParseOptions({"--maildir=/m"});
  ASSERT_TRUE(defaults && std::holds_alternative<SinkOptions>(*defaults));
  EXPECT_EQ(std::get<SinkOptions>(*defaults).port, 2525);
  EXPECT_EQ(std::get<SinkOptions>(*defaults).address, "127.0.0.1");
  EXPECT_EQ(std::get<SinkOptions>(*defaults).messageTimeout, std::chrono::minutes(5));
  auto routed = ParseOptions({"--maildir-root=/r"});
  ASSERT_TRUE(routed && std::holds_alternative<SinkOptions>(*routed));
  EXPECT_EQ(std::get<SinkOptions>(*routed).maildirRoot, "/r");
  // The form that was not chosen stays empty, which lets a caller tell the two apart.
  EXPECT_EQ(std::get<SinkOptions>(*routed).maildir, "");
  auto help = ParseOptions({"--help"});
  // Help is accepted without a maildir, although an empty argument list is refused.
  EXPECT_TRUE(help && std::holds_alternative<HelpRequested>(*help));
}

TEST(Options, RefusesWhatItCannotUse) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  // 65536 is one past the highest port, while 0 is accepted above. Durations and the connection
  // count must be greater than zero, and addresses other than loopback are turned down.
  const Case cases[] = {
      {{}, "give one of --maildir and --maildir-root"},
      {{"--maildir=/m", "--maildir-root=/r"}, "give one of --maildir and --maildir-root"},
      {{"--maildir-root"}, "--maildir-root needs a value"},
      {{"--maildir"}, "--maildir needs a value"},
      {{"--maildir=/m", "--port", "65536"}, "--port: not a port number: '65536'"},
      {{"--maildir=/m", "--port", "x"}, "--port: not a port number"},
      {{"--maildir=/m", "--address", "0.0.0.0"}, "--address: not a loopback address: '0.0.0.0'"},
      {{"--maildir=/m", "--address", "192.0.2.1"}, "not a loopback address"},
      {{"--maildir=/m", "--idle-timeout", "0s"}, "--idle-timeout: not a positive duration"},
      {{"--maildir=/m", "--message-timeout", "soon"}, "--message-timeout: not a positive duration"},
      {{"--maildir=/m", "--max-message-size", "lots"}, "--max-message-size: not a byte size"},
      {{"--maildir=/m", "--max-connections", "0"}, "--max-connections: not a positive number: '0'"},
      {{"--maildir=/m", "--verbose"}, "unknown argument '--verbose'"},
      {{"--maildir=/m", "extra"}, "unknown argument 'extra'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto parsed = ParseOptions(c.args);
    ASSERT_FALSE(parsed);
    // Only part of the message is compared, so some rows leave out the quoted value that follows.
    EXPECT_THAT(parsed.error().Text(), ::testing::HasSubstr(c.error));
  }
}

}  // namespace
}  // namespace mailsink
