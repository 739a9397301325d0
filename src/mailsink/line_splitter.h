#pragma once
// Cuts a byte stream into lines of bounded length. A line longer than the
// bound is never held whole: its bytes are dropped as they arrive and it comes
// out as one "overlong" marker once its line end is seen, so a client that
// never sends a line end cannot make the buffer grow. Not thread-safe.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace mailsink {

struct Line {
  std::string text;       // without CR LF (or a bare LF)
  bool overlong = false;  // the line exceeded the bound; `text` is empty
};

class LineSplitter {
 public:
  // `maxLineBytes` counts the line without its line end.
  explicit LineSplitter(std::size_t maxLineBytes) : max_(maxLineBytes) {}

  void Feed(std::string_view bytes);
  // The next complete line, or nullopt until more bytes arrive.
  std::optional<Line> Next();

 private:
  std::size_t max_;
  std::string buffer_;
  bool discarding_ = false;  // inside an overlong line whose end is not in yet
};

}  // namespace mailsink
