#include "metrics/message/header_fields.h"

namespace metrics::message {
namespace {

constexpr std::string_view kBlanks = " \t";

std::string_view trimBlanks(std::string_view s) {
  size_t first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// False when `what` did not fit in whole.
bool appendBounded(std::string& to, std::string_view what) {
  const size_t room = to.size() < kMaxHeaderFieldBytes ? kMaxHeaderFieldBytes - to.size() : 0;
  to.append(what.substr(0, room));
  return what.size() <= room;
}

}  // namespace

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool HeaderFieldReader::Feed(std::string_view bytes) {
  while (!done_ && !bytes.empty()) {
    sawAnything_ = true;
    const size_t lf = bytes.find('\n');
    const std::string_view part = bytes.substr(0, lf);
    if (!appendBounded(line_, part)) lineCut_ = true;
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

void HeaderFieldReader::endLine() {
  std::string_view line = line_;
  if (!lineCut_ && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) {
    done_ = true;
    if (haveField_) finishField();
  } else if (isBlank(line.front())) {
    // Continuation of the field before it (of nothing, on the first line).
    if (!haveField_) return fail();
    while (!field_.empty() && isBlank(field_.back())) field_.pop_back();
    const bool fits = appendBounded(field_, " ") && appendBounded(field_, trimBlanks(line));
    fieldCut_ = fieldCut_ || lineCut_ || !fits;
  } else if (line.find(':') == std::string_view::npos) {
    return fail();
  } else {
    if (haveField_) finishField();
    field_.assign(line);
    fieldCut_ = lineCut_;
    haveField_ = true;
  }
  line_.clear();
  lineCut_ = false;
}

void HeaderFieldReader::finishField() {
  haveField_ = false;
  const size_t colon = field_.find(':');
  sink_(HeaderField{.name = std::string_view(field_).substr(0, colon),
                    .value = trimBlanks(std::string_view(field_).substr(colon + 1)),
                    .cut = fieldCut_});
}

bool HeaderFieldReader::Finish() {
  if (!done_ && !line_.empty()) endLine();  // a last line without its line end
  if (unreadable_ || !sawAnything_) return false;
  if (haveField_) finishField();  // the message ended inside its header block
  done_ = true;
  return true;
}

}  // namespace metrics::message
