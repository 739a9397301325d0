/*
 * Checks names byte by byte against ASCII ranges, independent of the locale, so a name holding any
 * non-ASCII UTF-8 character is refused.
 */
#include "prom/name_rules.h"

namespace prom {

namespace {

bool letterOrUnderscore(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool ValidMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    // A digit passes only after the first position: "a1" is valid, "1a" is not.
    if (!(letterOrUnderscore(c) || c == ':' || (i > 0 && digit(c)))) return false;
  }
  return true;
}

bool ValidLabelName(std::string_view name) {
  if (name.empty() || name.starts_with("__")) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (!(letterOrUnderscore(c) || (i > 0 && digit(c)))) return false;
  }
  return true;
}

}  // namespace prom
