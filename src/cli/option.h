#pragma once
// One registered command-line option, as the parser, the usage text and the
// completion helpers see it.

#include <cstdint>
#include <string>
#include <variant>

#include "utils/duration.h"

namespace cli {

enum class ValueKind { Text, Switch, Integer, Duration };

using Value = std::variant<std::string, bool, int64_t, utils::Duration>;

struct Option {
  std::string name;    // long name, written --name
  char shortName = 0;  // 0: none
  std::string help;
  std::string defaultText;  // shown in the usage text; empty: none shown
  ValueKind kind = ValueKind::Text;
  bool hidden = false;  // left out of the usage text and completions
  Value initial;        // the default, parsed once at registration
  Value value;          // what the last parse left; its address is handed out
  bool given = false;   // seen during the current parse

  bool TakesValue() const { return kind != ValueKind::Switch; }
};

}  // namespace cli
