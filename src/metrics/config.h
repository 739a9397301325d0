#pragma once
// The probe configuration, always read from the fixed path.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exporter/config_path.h"
#include "utils/duration.h"

namespace metrics {

namespace smtp {
enum class TlsPolicy;  // smtp/client.h
}
namespace imap {
enum class TlsMode;  // imap/client.h
}

// The fixed path of the probe configuration; the `config` option does not change it.
inline constexpr const char* kProbeConfigPath = exporter::kDefaultConfigFile;

// Where a server's probes are looked for over IMAP instead of its Maildir.
struct ImapConfig {
  std::string Host;
  int64_t Port = 993;
  // "implicit" (also when empty) or "starttls"; ValidateConfig refuses
  // anything else.
  std::string Tls;
  std::string Username;
  std::string Password;
  std::string Folder = "INBOX";

  bool operator==(const ImapConfig&) const = default;
};

struct ServerConfig {
  std::string Name;
  std::string SMTPHost;
  int64_t SMTPPort = 0;
  std::string Username;
  std::string Password;
  std::string From;
  std::string To;
  std::string MaildirPath;
  int64_t MaxRetries = 0;
  std::string Retrydelay;  // duration text, parsed when used
  // How submissions use TLS: "starttls" (also when empty), "require" or
  // "implicit"; ValidateConfig refuses anything else.
  std::string Tls;
  // The receiving host's id in Authentication-Results; empty: none are read.
  // Only used with ExtendedMetrics.
  std::string AuthservId;
  // Set when the entry has an `imap` block: probes are then looked for in
  // that mailbox, and MaildirPath is not used.
  std::optional<ImapConfig> Imap;
  // Folders also searched for the probe: IMAP folder names with `imap`,
  // else Maildir++ sub-folders of MaildirPath (".Junk"). A probe found in
  // one counts as delivered, and as delivered to junk.
  std::vector<std::string> JunkFolders;

  // A reload tells changed servers from unchanged ones by every setting.
  bool operator==(const ServerConfig&) const = default;
};

struct Config {
  utils::Duration Interval{0};
  utils::Duration Timeout{0};
  bool DisableDeletion = false;
  // Also publish the extended metric set (extended_metrics.h).
  bool ExtendedMetrics = false;
  // Spread the servers' first probes over the first interval instead of
  // taking each one a whole interval after the start (probe_schedule.h).
  bool SpreadProbes = false;
  // How many recent probes of each server the status pages keep (0: no
  // pages); unset: kDefaultProbeHistory. ValidateConfig bounds it.
  std::optional<int64_t> ProbeHistory;
  std::vector<ServerConfig> Servers;
};

inline constexpr int64_t kDefaultProbeHistory = 20;
// A probe's record is bounded (probe_history.h), but a ring of this many per
// server at thousands of servers is already hundreds of megabytes.
inline constexpr int64_t kMaxProbeHistory = 1000;

// The probes kept per server: ProbeHistory, or the default when unset.
inline size_t ProbeHistoryLength(const Config& cfg) {
  return static_cast<size_t>(cfg.ProbeHistory.value_or(kDefaultProbeHistory));
}

// The policy a `tls` value names; nullopt when it names none.
std::optional<smtp::TlsPolicy> ParseTlsPolicy(std::string_view text);

// The values a `tls` key may take, for error texts.
inline constexpr const char* kTlsValues = "starttls, require or implicit";

// The mode an `imap` block's `tls` value names; nullopt when it names none.
std::optional<imap::TlsMode> ParseImapTls(std::string_view text);

// The values an `imap` block's `tls` key may take, for error texts.
inline constexpr const char* kImapTlsValues = "implicit or starttls";

}  // namespace metrics
