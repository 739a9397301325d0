#pragma once
// The checks a loaded probe configuration must pass before it drives
// probers. Pure; any thread.

#include <chrono>

#include "metrics/config.h"
#include "utils/error.h"

namespace metrics {

// The shortest interval accepted with servers configured. Below it probers
// would flood the mail servers: a bare number ("interval: 30") counts
// nanoseconds, and is almost always meant as seconds.
inline constexpr std::chrono::seconds kMinInterval{1};

// Refuses a probe configuration that can't or must not drive probers:
// servers with an interval below kMinInterval (non-positive ones included),
// a server whose `tls` names no policy, whose `imap` block can't be used or
// whose junk folder names can't be used. No servers: fine whatever the
// interval. Every text starts "invalid probe configuration: " and never
// holds a password.
utils::Error ValidateConfig(const Config& cfg);

}  // namespace metrics
