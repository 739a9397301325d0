/*
 * Builds Config values in memory and checks which ones metrics::ValidateConfig accepts, by
 * comparing the text of its error, which is empty on success. Most tests start from a
 * configuration that is valid as it stands and change one setting, so a refusal can be traced to
 * that setting. Short intervals are also put to metrics::IntervalWarning, which is separate from
 * the refusal. The rules for junk folders depend on whether the server has an imap block.
 */
#include "metrics/config_validate.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A valid server "ok" and, after it, the server "mx1" that a case fills in.
metrics::Config OkAndMx1() {
  // The interval has to be set, since a configuration with servers and an interval of 0s is
  // refused. The valid server comes first, so an error about mx1 shows that the check goes on past
  // the first entry.
  metrics::Config cfg;
  cfg.Interval = 1min;
  cfg.Servers.resize(2);
  cfg.Servers[0].Name = "ok";
  cfg.Servers[1].Name = "mx1";
  return cfg;
}

TEST(ValidateConfig, BoundsProbeHistory) {
  struct Case {
    std::optional<int64_t> history;
    // Both ends of the range are accepted: 0 and 1000 pass, -1 and 1001 do not. An unset value
    // passes as well.
    bool accepted;
  } cases[] = {{std::nullopt, true}, {0, true}, {20, true}, {1000, true}, {1001, false}, {-1, false}};
  for (const Case& c : cases) {
    // -999 merely labels the unset case in the trace; it is not passed to the validation.
    SCOPED_TRACE(c.history.value_or(-999));
    metrics::Config cfg = OkAndMx1();
    cfg.ProbeHistory = c.history;
    // The history is dereferenced only for refused cases, and the unset case is an accepted one,
    // so the empty optional is never read.
    EXPECT_EQ(metrics::ValidateConfig(cfg).Text(),
              c.accepted ? ""
                         : "invalid probe configuration: probe_history must be between 0 (no status pages) and 1000, "
                           "got " +
                               std::to_string(*c.history));
  }
}

// The value must match exactly: upper case and a trailing blank are refused, while the empty
// string, which is what an unwritten key gives, is accepted.
TEST(ValidateConfig, RefusesATlsValueThatNamesNoPolicy) {
  struct Case {
    const char* tls;
    bool accepted;
  } cases[] = {{"", true},          {"starttls", true}, {"require", true}, {"implicit", true},
               {"STARTTLS", false}, {"none", false},    {"tls", false},    {"implicit ", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tls);
    metrics::Config cfg = OkAndMx1();
    cfg.Servers[1].Tls = c.tls;
    utils::Error err = metrics::ValidateConfig(cfg);
    EXPECT_EQ(err.Text(), c.accepted ? ""
                                     : std::string("invalid probe configuration: server \"mx1\": tls must be ") +
                                           "starttls, require or implicit, got \"" + c.tls + "\"");
  }
}

// Every positive interval of 100 ms or more works; below 1 s with a warning
// line. The nanosecond hint only where the value can be a bare number.
TEST(ValidateConfig, RefusesAnIntervalBelow100msAndWarnsBelowOneSecondOnlyWithServers) {
  // The hint repeats the number with a unit of seconds: 999ns suggests "999s", while 1us gets no
  // hint. The bounds are inclusive, so 100ms is accepted with a warning and 1s without one. With
  // no servers even 0s is accepted, and nothing is warned about.
  struct Case {
    utils::Duration interval;
    size_t servers;
    const char* error;    // nullptr: accepted
    const char* warning;  // nullptr: none
  } cases[] = {
      {0s, 1, "invalid probe configuration: interval must be positive, got 0s", nullptr},
      {-1500ms, 2, "invalid probe configuration: interval must be positive, got -1.5s", nullptr},
      {30ns, 1,
       "invalid probe configuration: interval must be at least 100ms, got 30ns; a number without a unit counts "
       "nanoseconds: write the unit, as in \"30s\"",
       nullptr},
      {999ns, 1,
       "invalid probe configuration: interval must be at least 100ms, got 999ns; a number without a unit counts "
       "nanoseconds: write the unit, as in \"999s\"",
       nullptr},
      {1us, 1, "invalid probe configuration: interval must be at least 100ms, got 1µs", nullptr},
      {99ms, 1, "invalid probe configuration: interval must be at least 100ms, got 99ms", nullptr},
      {100ms, 1, nullptr,
       "Warning: interval 100ms is below 1s: every server gets more than one probe message a second"},
      {500ms, 1, nullptr,
       "Warning: interval 500ms is below 1s: every server gets more than one probe message a second"},
      {999ms, 3, nullptr,
       "Warning: interval 999ms is below 1s: every server gets more than one probe message a second"},
      {1s, 1, nullptr, nullptr},
      {1min, 1, nullptr, nullptr},
      {30ns, 0, nullptr, nullptr},
      {500ms, 0, nullptr, nullptr},
      {0s, 0, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(utils::FormatDuration(c.interval) + " with " + std::to_string(c.servers) + " servers");
    metrics::Config cfg;
    cfg.Interval = c.interval;
    // The servers are default-constructed and need no names here, so the interval and the number
    // of servers alone decide the result.
    cfg.Servers.resize(c.servers);
    utils::Error err = metrics::ValidateConfig(cfg);
    EXPECT_EQ(err.Text(), c.error ? c.error : "");
    // Asked for refused intervals too: 99ms gives an error but no warning, so the two are not
    // reported together.
    EXPECT_EQ(metrics::IntervalWarning(cfg), c.warning ? std::optional<std::string>(c.warning) : std::nullopt);
  }
}

TEST(ValidateConfig, RefusesAnUnusableImapBlockOrJunkFolder) {
  // Starts from a block that validates and applies one change to it. The lambdas passed in capture
  // nothing, which is what lets them convert to a plain function pointer.
  const auto imap = [](void (*change)(metrics::ImapConfig&)) {
    metrics::ImapConfig i;
    i.Host = "imap.example.test";
    i.Username = "probe";
    i.Password = "hunter2-secret";
    change(i);
    return std::optional<metrics::ImapConfig>(i);
  };
  // Leaves the block as it is, for cases about the defaults or about junk folders alone.
  const auto same = [](metrics::ImapConfig&) {};
  struct Case {
    const char* what;
    // nullopt makes the server a Maildir one, which selects the other set of junk folder rules:
    // "Junk" and ".." are accepted with an imap block and refused without one.
    std::optional<metrics::ImapConfig> imap;
    // For a Maildir, "..Junk" passes because only the exact names "." and ".." are ruled out among
    // names that start with a dot and hold no slash. An empty name is refused in both modes.
    std::vector<std::string> junk;
    const char* error;  // after the server's name; nullptr: accepted
  } cases[] = {
      {"maildir", std::nullopt, {".Junk", ".Spam", "..Junk", ".INBOX.Junk"}, nullptr},
      {"imap defaults", imap(same), {"Junk", "[Gmail]/Spam", "INBOX/Junk", "..", "Spam"}, nullptr},
      {"imap starttls", imap([](metrics::ImapConfig& i) { i.Tls = "starttls"; }), {}, nullptr},
      {"imap port 65535", imap([](metrics::ImapConfig& i) { i.Port = 65535; }), {}, nullptr},
      {"no host", imap([](metrics::ImapConfig& i) { i.Host = ""; }), {}, "imap host must not be empty"},
      {"no user", imap([](metrics::ImapConfig& i) { i.Username = ""; }), {}, "imap username must not be empty"},
      {"port 0", imap([](metrics::ImapConfig& i) { i.Port = 0; }), {}, "imap port must be between 1 and 65535, got 0"},
      {"port 65536",
       imap([](metrics::ImapConfig& i) { i.Port = 65536; }),
       {},
       "imap port must be between 1 and 65535, got 65536"},
      {"tls",
       imap([](metrics::ImapConfig& i) { i.Tls = "none"; }),
       {},
       "imap tls must be implicit or starttls, got \"none\""},
      {"tls require",
       imap([](metrics::ImapConfig& i) { i.Tls = "require"; }),
       {},
       "imap tls must be implicit or starttls, got \"require\""},
      {"no folder", imap([](metrics::ImapConfig& i) { i.Folder = ""; }), {}, "imap folder must not be empty"},
      {"empty imap junk", imap(same), {"Junk", ""}, "junk_folders must not hold an empty name"},
      {"empty maildir junk", std::nullopt, {""}, "junk_folders must not hold an empty name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    metrics::Config cfg = OkAndMx1();
    cfg.Servers[1].Imap = c.imap;
    cfg.Servers[1].JunkFolders = c.junk;
    utils::Error err = metrics::ValidateConfig(cfg);
    // The error names mx1, the server under test, and not the valid one before it.
    EXPECT_EQ(err.Text(), c.error ? std::string("invalid probe configuration: server \"mx1\": ") + c.error : "");
    // The password of the block must not appear in an error text, whichever setting is refused.
    EXPECT_EQ(err.Text().find("hunter2"), std::string::npos);
  }
  // In a Maildir, a junk folder is a Maildir++ sub-folder: nothing that
  // could name a directory outside it.
  for (const std::string& folder : std::vector<std::string>{"Junk", ".", "..", "./Junk", "../.Junk", "/tmp/.Junk",
                                                            ".Junk/new", std::string(".Ju\0nk", 6)}) {
    // The last folder name is built with its length of 6 because it holds a null character. Built
    // from the literal alone it would end there as ".Ju", which keeps to the rules and would be
    // accepted.
    SCOPED_TRACE(folder);
    metrics::Config cfg;
    cfg.Interval = 1min;
    cfg.Servers.resize(1);
    cfg.Servers[0].Name = "mx1";
    // A valid name comes first, so the check has to look at the whole list, and the error must
    // quote the second name.
    cfg.Servers[0].JunkFolders = {".Junk", folder};
    EXPECT_EQ(metrics::ValidateConfig(cfg).Text(),
              "invalid probe configuration: server \"mx1\": junk folder \"" + folder +
                  "\" is not a Maildir++ sub-folder name: it must start with \".\", hold no \"/\" and not be \".\" "
                  "or \"..\"");
  }
}

}  // namespace
