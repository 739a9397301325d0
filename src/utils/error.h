#pragma once
// An error value in the style the whole service uses: empty on success,
// otherwise a message text. Wrapping prefixes the wrapper's own words.
//
// [[nodiscard]]: a dropped error is a failure nobody hears of, so the build
// refuses it; a deliberate ignore says why next to a (void) cast.

#include <string>
#include <string_view>
#include <utility>

namespace utils {

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)), set_(true) {}

  explicit operator bool() const { return set_; }
  const std::string& Text() const { return message_; }

  // "error reading config: " + cause, for example.
  static Error Wrap(std::string_view prefix, const Error& cause) { return Error(std::string(prefix) + cause.message_); }

 private:
  std::string message_;
  bool set_ = false;
};

}  // namespace utils
