#pragma once
// Help texts made from the registered options: the usage text and a man page.

#include <string>
#include <vector>

#include "cli/option.h"

namespace cli {

// "usage: <app> [<flags>]", a blank line, "Flags:", then one entry per
// visible option in registration order: short and long name, a value
// placeholder, the help text and the default.
std::string UsageText(const std::string& appName, const std::vector<const Option*>& options);

// The same in roff, for man(1).
std::string ManPage(const std::string& appName, const std::vector<const Option*>& options);

}  // namespace cli
