/*
 * Checks a configuration from the whole to the single server and stops at the first problem, so
 * one call reports one fault. The helpers return a bare text, or nullopt when content, and
 * ValidateConfig puts the prefix and the server's name before it. An empty Error means the
 * configuration passed.
 */
#include "metrics/config_validate.h"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "utils/duration.h"

namespace metrics {
namespace {

// The texts never hold the password: they end up in logs.
std::optional<std::string> ProblemWithImap(const ImapConfig& imap) {
  // An empty password is let through.
  if (imap.Host.empty()) return "imap host must not be empty";
  if (imap.Username.empty()) return "imap username must not be empty";
  if (imap.Port < 1 || imap.Port > 65535)
    return fmt::format("imap port must be between 1 and 65535, got {}", imap.Port);
  // These words must stay the same as those ParseImapTls accepts, since they are listed here a
  // second time.
  if (!imap.Tls.empty() && imap.Tls != "implicit" && imap.Tls != "starttls")
    return fmt::format("imap tls must be implicit or starttls, got \"{}\"", imap.Tls);
  if (imap.Folder.empty()) return "imap folder must not be empty";
  return std::nullopt;
}

// A Maildir++ sub-folder is a directory right inside the Maildir whose name
// starts with a dot; anything else could reach files outside it.
bool IsMaildirSubfolder(const std::string& name) {
  // The size test refuses both "" and ".". The length 2 is needed because the text holds a null
  // character: without it the string would end there and only "/" would be looked for. ".Junk"
  // passes, ".a/b" does not.
  return name.size() > 1 && name[0] == '.' && name != ".." &&
         name.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

std::optional<std::string> ProblemWithMailbox(const ServerConfig& server) {
  if (server.Imap)
    if (std::optional<std::string> problem = ProblemWithImap(*server.Imap)) return problem;
  for (const std::string& folder : server.JunkFolders) {
    if (folder.empty()) return std::string("junk_folders must not hold an empty name");
    // The dot rule holds only for Maildir folders. With `imap` the names are the server's own, so
    // any that isn't empty passes.
    if (!server.Imap && !IsMaildirSubfolder(folder))
      return fmt::format(
          "junk folder \"{}\" is not a Maildir++ sub-folder name: it must start with \".\", hold no \"/\" and "
          "not be \".\" or \"..\"",
          folder);
  }
  return std::nullopt;
}

}  // namespace

utils::Error ValidateConfig(const Config& cfg) {
  // Comes before the return for an empty server list, so a bad length is refused even with no
  // servers. Unset passes, as do both 0 and the maximum.
  if (cfg.ProbeHistory && (*cfg.ProbeHistory < 0 || *cfg.ProbeHistory > kMaxProbeHistory))
    return utils::Error(
        fmt::format("invalid probe configuration: probe_history must be between 0 (no status pages) and {}, got {}",
                    kMaxProbeHistory, *cfg.ProbeHistory));
  // Without servers nothing is probed, so an interval left at zero is no error.
  if (cfg.Servers.empty()) return {};
  // Kept apart from the check below, whose hint would otherwise suggest writing "0s" or a negative
  // time.
  if (cfg.Interval <= utils::Duration::zero())
    return utils::Error(fmt::format("invalid probe configuration: interval must be positive, got {}",
                                    utils::FormatDuration(cfg.Interval)));
  // Exactly 100ms passes. A bare 30 is 30 nanoseconds, so it is refused with the hint "30s".
  if (cfg.Interval < kMinInterval) {
    std::string error = fmt::format("invalid probe configuration: interval must be at least {}, got {}",
                                    utils::FormatDuration(kMinInterval), utils::FormatDuration(cfg.Interval));
    // Below a microsecond it can only be a bare number ("interval: 30"),
    // which counts nanoseconds: show it with the unit almost certainly
    // meant. 99ms was written with its unit, and needs no such hint.
    if (cfg.Interval < std::chrono::microseconds(1))
      error += fmt::format("; a number without a unit counts nanoseconds: write the unit, as in \"{}s\"",
                           cfg.Interval.count());
    return utils::Error(std::move(error));
  }
  for (const ServerConfig& server : cfg.Servers) {
    // Only whether the word parses matters here; the policy itself is dropped.
    if (!ParseTlsPolicy(server.Tls))
      return utils::Error(fmt::format("invalid probe configuration: server \"{}\": tls must be {}, got \"{}\"",
                                      server.Name, kTlsValues, server.Tls));
    if (std::optional<std::string> problem = ProblemWithMailbox(server))
      return utils::Error(fmt::format("invalid probe configuration: server \"{}\": {}", server.Name, *problem));
  }
  return {};
}

std::optional<std::string> IntervalWarning(const Config& cfg) {
  // Intervals under kMinInterval get no warning because ValidateConfig already refuses them. 500ms
  // warns, 1s does not.
  if (cfg.Servers.empty() || cfg.Interval < kMinInterval || cfg.Interval >= kShortInterval) return std::nullopt;
  return fmt::format("Warning: interval {} is below {}: every server gets more than one probe message a second",
                     utils::FormatDuration(cfg.Interval), utils::FormatDuration(kShortInterval));
}

}  // namespace metrics
