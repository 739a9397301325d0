#pragma once
// The probe token: the random mark that lets the delivery poller recognise
// its own probe among the files of a Maildir.

#include <string>

namespace metrics {

// 40 characters, each drawn uniformly from [a-zA-Z0-9] on its own. The
// generator is process-wide, seeded unpredictably at first use and guarded,
// so every prober may call this at the same time. Not for secrets.
std::string generateToken();

}  // namespace metrics
