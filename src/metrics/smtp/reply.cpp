/*
 * Cuts buffered server bytes into lines, and lines into complete replies. Next() parses each line
 * with parseLine, collects its masked text in current_ and returns the reply once a line marks
 * itself as the last. Between calls, scanned_ and current_ keep the progress of a reply that is
 * still incomplete.
 */
#include "metrics/smtp/reply.h"

#include <fmt/format.h>

#include "utils/printable.h"

namespace metrics::smtp {
namespace {

// Server text goes into error messages and from there into log lines: at
// most this much of a malformed line is shown, escaped onto one line.
constexpr std::size_t kShownBytes = 80;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

struct Line {
  int code = 0;
  bool last = true;
  std::string_view text;
};

// "250 text", "250-text" or a bare "250".
std::optional<Line> parseLine(std::string_view line) {
  if (line.size() < 3 || !isDigit(line[0]) || !isDigit(line[1]) || !isDigit(line[2])) return std::nullopt;
  if (line.size() > 3 && line[3] != ' ' && line[3] != '-') return std::nullopt;
  Line parsed;
  parsed.code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
  if (parsed.code < 100) return std::nullopt;
  // "250-a" announces another line; "250 a" and a bare "250" end the reply.
  parsed.last = line.size() == 3 || line[3] == ' ';
  if (line.size() > 4) parsed.text = line.substr(4);
  return parsed;
}

}  // namespace

std::string Reply::Text() const {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text.push_back('\n');
    text += lines[i];
  }
  return text;
}

utils::Error ReplyError(const Reply& reply) { return utils::Error(fmt::format("{:03d} {}", reply.code, reply.Text())); }

utils::Result<std::optional<Reply>> ReplyReader::Next() {
  const auto tooLong = [this] { return utils::Error(fmt::format("smtp: reply longer than {} bytes", max_)); };
  for (;;) {
    const std::size_t eol = buffer_.find('\n', scanned_);
    if (eol == std::string::npos) {
      // Without this check a server that never sends a line end could grow the buffer without
      // bound.
      if (buffer_.size() > max_) return tooLong();
      return std::nullopt;
    }
    // The buffer still holds the reply's earlier lines, so this counts the whole reply: for a
    // first line "250-a" with CR LF, eol is 6 and 7 bytes count.
    if (eol + 1 > max_) return tooLong();

    std::string_view line(buffer_.data() + scanned_, eol - scanned_);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::optional<Line> parsed = parseLine(line);
    if (!parsed)
      return utils::Error("smtp: malformed reply line: " +
                          utils::Printable(mask_.Apply(std::string(line)), kShownBytes));
    // The first line sets the code. Errors return before scanned_ moves, so another call would
    // meet the same line again.
    if (!current_.lines.empty() && parsed->code != current_.code)
      return utils::Error(
          fmt::format("smtp: reply line with code {} inside a reply with code {}", parsed->code, current_.code));
    current_.code = parsed->code;
    current_.lines.push_back(mask_.Apply(std::string(parsed->text)));
    scanned_ = eol + 1;

    if (parsed->last) {
      // Bytes after this reply stay for the next call and count as pending.
      buffer_.erase(0, scanned_);
      scanned_ = 0;
      std::optional<Reply> done = std::move(current_);
      current_ = Reply{};
      return done;
    }
  }
}

}  // namespace metrics::smtp
