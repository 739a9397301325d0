#include "metrics/maildir/probe_mail.h"

#include <vector>

#include "metrics/maildir/file.h"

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

void appendBounded(std::string& to, std::string_view what) {
  if (to.size() < kMaxHeaderFieldBytes) to.append(what.substr(0, kMaxHeaderFieldBytes - to.size()));
}

}  // namespace

bool ProbeMailReader::Feed(std::string_view bytes) {
  while (!done_ && !bytes.empty()) {
    sawAnything_ = true;
    const size_t lf = bytes.find('\n');
    const std::string_view part = bytes.substr(0, lf);
    if (line_.size() + part.size() > kMaxHeaderFieldBytes) lineCut_ = true;
    appendBounded(line_, part);
    // A name that runs past the bound, with no colon yet, is no field name:
    // stop here rather than read on through what is no header block.
    if (lineCut_ && !line_.empty() && !isBlank(line_.front()) && line_.find(':') == std::string::npos) {
      fail();
      break;
    }
    if (lf == std::string_view::npos) break;
    bytes.remove_prefix(lf + 1);
    endLine();
  }
  return !done_;
}

void ProbeMailReader::endLine() {
  std::string_view line = line_;
  if (!lineCut_ && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) {
    done_ = true;
  } else if (isBlank(line.front())) {
    // Continuation of the field before it (of nothing, on the first line).
    if (!haveField_) return fail();
    while (!field_.empty() && isBlank(field_.back())) field_.pop_back();
    appendBounded(field_, " ");
    appendBounded(field_, trimBlanks(line));
  } else if (line.find(':') == std::string_view::npos) {
    return fail();
  } else {
    if (haveField_) finishField();
    field_.assign(line);
    haveField_ = true;
  }
  line_.clear();
  lineCut_ = false;
}

void ProbeMailReader::finishField() {
  const size_t colon = field_.find(':');
  std::string_view name = std::string_view(field_).substr(0, colon);
  std::string_view value = trimBlanks(std::string_view(field_).substr(colon + 1));
  if (!token_ && equalsIgnoringCase(name, "X-Probe-Token")) token_.emplace(value);
  if (!configName_ && equalsIgnoringCase(name, "X-Config-Name")) configName_.emplace(value);
}

ProbeMailFields ProbeMailReader::Finish() {
  if (!done_ && !line_.empty()) endLine();  // a last line without its line end
  if (unreadable_ || !sawAnything_) return {};
  if (haveField_) finishField();
  haveField_ = false;
  return {token_.value_or(""), configName_.value_or("")};
}

ProbeMailFields parseProbeMail(std::string_view content) {
  ProbeMailReader reader;
  reader.Feed(content);
  return reader.Finish();
}

std::optional<ProbeMailFields> ReadProbeMail(const std::string& path) {
  MaildirFile file = MaildirFile::Open(path);
  if (!file.Valid()) return std::nullopt;
  ProbeMailReader reader;
  std::vector<char> buffer(16 * 1024);
  for (;;) {
    const long n = file.Read(buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    if (n == 0 || !reader.Feed(std::string_view(buffer.data(), static_cast<size_t>(n)))) break;
  }
  return reader.Finish();
}

}  // namespace metrics::maildir
