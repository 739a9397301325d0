#pragma once
// The checks a loaded probe configuration must pass before it drives
// probers. Pure; any thread.

#include <chrono>
#include <optional>
#include <string>

#include "metrics/config.h"
#include "utils/error.h"

namespace metrics {

// The shortest interval accepted with servers configured: anything shorter
// can only be a mistake, and would flood the mail servers. Nearly always it
// is a bare number ("interval: 30"), which counts nanoseconds.
inline constexpr std::chrono::milliseconds kMinInterval{100};

// Up to here an interval is accepted with a warning (IntervalWarning): a
// probe a second or more per server is more than most mail servers expect.
inline constexpr std::chrono::seconds kShortInterval{1};

// Refuses a probe configuration that can't or must not drive probers:
// servers with an interval below kMinInterval (non-positive ones included),
// a server whose `tls` names no policy, whose `imap` block can't be used or
// whose junk folder names can't be used, a probe_history outside 0 to
// kMaxProbeHistory. No servers: fine whatever the interval. Every text
// starts "invalid probe configuration: " and never holds a password.
utils::Error ValidateConfig(const Config& cfg);

// The warning line for an accepted interval below kShortInterval with
// servers configured; nullopt for any other configuration.
std::optional<std::string> IntervalWarning(const Config& cfg);

}  // namespace metrics
