#include "mailsink/line_splitter.h"

namespace mailsink {

void LineSplitter::Feed(std::string_view bytes) { buffer_.append(bytes); }

std::optional<Line> LineSplitter::Next() {
  const std::size_t eol = buffer_.find('\n');
  if (eol == std::string::npos) {
    // One more byte than the bound may be the CR of a line that just fits.
    if (discarding_ || buffer_.size() > max_ + 1) {
      discarding_ = true;
      buffer_.clear();
    }
    return std::nullopt;
  }
  std::size_t length = eol;
  if (length > 0 && buffer_[length - 1] == '\r') --length;
  Line line;
  if (discarding_ || length > max_) {
    line.overlong = true;
  } else {
    line.text.assign(buffer_, 0, length);
  }
  discarding_ = false;
  buffer_.erase(0, eol + 1);
  return line;
}

}  // namespace mailsink
