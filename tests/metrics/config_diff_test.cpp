/*
 * Compares two probe configurations through metrics::DiffConfigs and metrics::RestartOnlyChange
 * and checks what they report. Small name and port lists are turned into full Config values by
 * Configured, so a table row shows just what differs. The diff is checked from both sides: what
 * became of the entries of the new list, and which entries of the old list have no successor.
 */
#include "metrics/config_diff.h"

#include <gtest/gtest.h>

#include "collector_harness.h"

namespace {

using Kind = metrics::ConfigDiff::Kind;

// The default port lets {"a"} and {"a", 26} stand for one server before and after an edit.
struct Entry {
  const char* name;
  int port = 25;
};

// Entries with the same name and port come out as equal servers, so a Changed result can come from
// the port alone.
metrics::Config Configured(std::vector<Entry> entries) {
  metrics::Config cfg;
  for (const Entry& e : entries) {
    metrics::ServerConfig s = probetest::Server(e.name, "/m");
    s.SMTPPort = e.port;
    cfg.Servers.push_back(s);
  }
  return cfg;
}

TEST(ConfigDiff, ServersAreMatchedByNameAndOccurrence) {
  struct Case {
    const char* name;
    std::vector<Entry> inForce, next;
    // The second value is the index of the matching server in inForce, or nullopt for an Added
    // entry, which has none.
    std::vector<std::pair<Kind, std::optional<size_t>>> want;  // per new entry
    std::vector<size_t> removed;
    // Names that no longer occur at all. Going from a, a:26 to a single a removes index 1, yet "a"
    // is still in use, so this list stays empty.
    std::vector<std::string> gone;
  };
  // In "added, removed, changed", c moves from index 2 to 0 with port 26 and gives {Changed, 2}, d
  // gives {Added, nullopt}, a gives {Unchanged, 0}, and the unmatched b ends up as removed index 1
  // and gone name "b".
  const Case cases[] = {
      {"same list", {{"a"}, {"b"}}, {{"a"}, {"b"}}, {{Kind::Unchanged, 0}, {Kind::Unchanged, 1}}, {}, {}},
      {"reordered", {{"a"}, {"b"}}, {{"b"}, {"a"}}, {{Kind::Unchanged, 1}, {Kind::Unchanged, 0}}, {}, {}},
      {"added, removed, changed",
       {{"a"}, {"b"}, {"c"}},
       {{"c", 26}, {"d"}, {"a"}},
       {{Kind::Changed, 2}, {Kind::Added, std::nullopt}, {Kind::Unchanged, 0}},
       {1},
       {"b"}},
      {"one of two equal names goes: its series stay", {{"a"}, {"a", 26}}, {{"a"}}, {{Kind::Unchanged, 0}}, {1}, {}},
      {"the second of equal names meets the second",
       {{"a"}},
       {{"a"}, {"a"}},
       {{Kind::Unchanged, 0}, {Kind::Added, std::nullopt}},
       {},
       {}},
      {"everything goes", {{"a"}, {"b"}}, {}, {}, {0, 1}, {"a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const metrics::ConfigDiff diff = metrics::DiffConfigs(Configured(c.inForce), Configured(c.next));
    // Fatal on purpose: the loop below indexes diff.entries by the size of want.
    ASSERT_EQ(diff.entries.size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(diff.entries[i].kind, c.want[i].first) << i;
      EXPECT_EQ(diff.entries[i].old, c.want[i].second) << i;
    }
    EXPECT_EQ(diff.removed, c.removed);
    EXPECT_EQ(diff.goneNames, c.gone);
  }
}

// Any setting of an entry makes it changed; top-level keys change no entry.
TEST(ConfigDiff, EverySettingOfAnEntryCounts) {
  const metrics::Config base = Configured({{"a"}});
  const std::vector<std::function<void(metrics::ServerConfig&)>> edits = {
      [](auto& s) { s.SMTPHost = "mx"; },         [](auto& s) { s.Password = "x"; },
      [](auto& s) { s.MaildirPath = "/n"; },      [](auto& s) { s.Retrydelay = "1s"; },
      [](auto& s) { s.JunkFolders = {".Junk"}; }, [](auto& s) { s.Imap = metrics::ImapConfig{}; },
      [](auto& s) { s.Tls = "require"; },         [](auto& s) { s.AuthservId = "mx"; },
  };
  for (size_t i = 0; i < edits.size(); ++i) {
    // A fresh copy for each edit, so one edit cannot hide that another goes unnoticed.
    metrics::Config next = base;
    edits[i](next.Servers[0]);
    EXPECT_EQ(metrics::DiffConfigs(base, next).entries[0].kind, Kind::Changed) << i;
  }
  metrics::Config next = base;
  next.Interval = std::chrono::seconds(5);
  next.Timeout = std::chrono::seconds(9);
  next.DisableDeletion = true;
  EXPECT_EQ(metrics::DiffConfigs(base, next).entries[0].kind, Kind::Unchanged);
}

TEST(ConfigDiff, OnlyExtendedMetricsNeedsARestart) {
  metrics::Config a = Configured({{"a"}}), b = Configured({{"b"}});
  // Different servers, interval and spreading together still ask for no restart.
  b.Interval = std::chrono::seconds(1);
  b.SpreadProbes = true;
  EXPECT_EQ(metrics::RestartOnlyChange(a, b), std::nullopt);
  b.ExtendedMetrics = true;
  EXPECT_EQ(metrics::RestartOnlyChange(a, b),
            "extended_metrics cannot change without a restart: it is false in force and true in the file");
}

}  // namespace
