#include "metrics/maildir/probe_mail.h"

#include <optional>

namespace metrics::maildir {
namespace {

constexpr std::string_view kBlanks = " \t";

std::string_view trimBlanks(std::string_view s) {
  size_t first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Takes the next line off `rest` without its line ending (LF or CR LF).
std::string_view nextLine(std::string_view& rest) {
  size_t end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

ProbeMailFields parseProbeMail(std::string_view content) {
  if (content.empty() || isBlank(content.front())) return {};

  std::optional<std::string> token, configName;
  std::string field;  // the current header field, folded lines joined
  auto finish = [&]() {
    size_t colon = field.find(':');
    std::string_view name = std::string_view(field).substr(0, colon);
    std::string_view value = trimBlanks(std::string_view(field).substr(colon + 1));
    if (!token && equalsIgnoringCase(name, "X-Probe-Token")) token.emplace(value);
    if (!configName && equalsIgnoringCase(name, "X-Config-Name")) configName.emplace(value);
  };

  bool haveField = false;
  std::string_view rest = content;
  while (!rest.empty()) {
    std::string_view line = nextLine(rest);
    if (line.empty()) break;
    if (isBlank(line.front())) {
      // Continuation of the field before it.
      while (!field.empty() && isBlank(field.back())) field.pop_back();
      field.push_back(' ');
      field.append(trimBlanks(line));
      continue;
    }
    if (line.find(':') == std::string_view::npos) return {};
    if (haveField) finish();
    field.assign(line);
    haveField = true;
  }
  if (haveField) finish();
  return {token.value_or(""), configName.value_or("")};
}

}  // namespace metrics::maildir
