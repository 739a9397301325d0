#include "metrics/message/authentication_results.h"

#include <cstdint>

namespace metrics::message {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isControl(char c) { return static_cast<uint8_t>(c) < 0x20 || c == 0x7f; }

// RFC 2045 token characters, with bytes above ASCII let in.
bool isTokenChar(char c) {
  return c != ' ' && !isControl(c) && std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// What a property or reason value may run over when it is not quoted.
bool isLooseValueChar(char c) { return c != ' ' && !isControl(c) && c != '(' && c != ')' && c != ';' && c != '"'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A cursor over the field value. Each reader either takes what it names and
// says so, or says no; after a "no" from a reader that may have moved (an
// unterminated comment or quoted string) the field is malformed anyway.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  bool AtEnd() const { return at_ >= text_.size(); }
  bool Next(char c) const { return !AtEnd() && text_[at_] == c; }
  bool Take(char c) {
    if (!Next(c)) return false;
    ++at_;
    return true;
  }

  // Blanks and comments. False on a comment that never ends.
  bool SkipCfws() {
    for (;;) {
      while (!AtEnd() && isBlank(text_[at_])) ++at_;
      if (!Next('(')) return true;
      // Nesting is counted, not recursed into: a field of a thousand "("
      // costs no stack.
      size_t depth = 0;
      do {
        if (AtEnd()) return false;
        const char c = text_[at_++];
        if (c == '\\') {
          if (AtEnd()) return false;
          ++at_;
        } else if (c == '(') {
          ++depth;
        } else if (c == ')') {
          --depth;
        }
      } while (depth > 0);
    }
  }

  // A quoted string; its content, unescaped, goes to `into` when given.
  bool QuotedString(std::string* into) {
    if (!Take('"')) return false;
    for (;;) {
      if (AtEnd()) return false;
      char c = text_[at_++];
      if (c == '"') return true;
      if (c == '\\') {
        if (AtEnd()) return false;
        c = text_[at_++];
      }
      if (into) into->push_back(c);
    }
  }

  // A token or a quoted string (RFC 2045 "value"), unquoted.
  std::optional<std::string> Value() {
    std::string value;
    if (Next('"')) {
      if (!QuotedString(&value)) return std::nullopt;
      return value;
    }
    while (!AtEnd() && isTokenChar(text_[at_])) value.push_back(text_[at_++]);
    if (value.empty()) return std::nullopt;
    return value;
  }

  // Letters, digits and hyphens (methods, results, property names), in
  // lower case: RFC 8601 keywords are not case-sensitive.
  std::optional<std::string> Keyword() {
    std::string word;
    while (!AtEnd() && (isLetter(text_[at_]) || isDigit(text_[at_]) || text_[at_] == '-'))
      word.push_back(lower(text_[at_++]));
    if (word.empty()) return std::nullopt;
    return word;
  }

  bool Digits() {
    const size_t from = at_;
    while (!AtEnd() && isDigit(text_[at_])) ++at_;
    return at_ > from;
  }

  // A property or reason value: quoted strings and loose runs, in any mix
  // ("a b"@example.com), at least one of them.
  bool LooseValue() {
    const size_t from = at_;
    for (;;) {
      if (Next('"')) {
        if (!QuotedString(nullptr)) return false;
      } else if (!AtEnd() && isLooseValueChar(text_[at_])) {
        ++at_;
      } else {
        return at_ > from;
      }
    }
  }

 private:
  std::string_view text_;
  size_t at_ = 0;
};

// After "method=result": [reason=value] and ptype.property=value pairs, up
// to the ";" or the end.
bool skipReasonAndProperties(Cursor& in) {
  for (;;) {
    if (!in.SkipCfws()) return false;
    if (in.AtEnd() || in.Next(';')) return true;
    const std::optional<std::string> word = in.Keyword();
    if (!word || !in.SkipCfws()) return false;
    if (*word == "reason" && in.Take('=')) {
      if (!in.SkipCfws() || !in.LooseValue()) return false;
      continue;
    }
    if (!in.Take('.') || !in.SkipCfws() || !in.Keyword() || !in.SkipCfws() || !in.Take('=') || !in.SkipCfws() ||
        !in.LooseValue())
      return false;
  }
}

// Everything after the authserv-id.
std::optional<std::vector<AuthResult>> readResults(Cursor& in) {
  if (!in.SkipCfws()) return std::nullopt;
  if (in.Digits() && !in.SkipCfws()) return std::nullopt;  // the version
  if (!in.Take(';')) return std::nullopt;
  std::vector<AuthResult> results;
  for (;;) {
    if (!in.SkipCfws()) return std::nullopt;
    if (in.AtEnd()) {
      // A ";" closing the last entry. Not one entry at all is no field.
      if (results.empty()) return std::nullopt;
      return results;
    }
    std::optional<std::string> method = in.Keyword();
    if (!method || !in.SkipCfws()) return std::nullopt;
    if (results.empty() && *method == "none" && in.AtEnd()) return results;
    if (in.Take('/') && (!in.SkipCfws() || !in.Digits() || !in.SkipCfws())) return std::nullopt;
    if (!in.Take('=') || !in.SkipCfws()) return std::nullopt;
    std::optional<std::string> result = in.Keyword();
    if (!result || !skipReasonAndProperties(in)) return std::nullopt;
    results.push_back({std::move(*method), std::move(*result)});
    if (in.AtEnd()) return results;
    in.Take(';');
  }
}

}  // namespace

AuthenticationResults parseAuthenticationResults(std::string_view value) {
  AuthenticationResults field;
  Cursor in(value);
  if (!in.SkipCfws()) return field;
  std::optional<std::string> id = in.Value();
  if (!id || id->empty()) return field;
  field.authservId = std::move(*id);
  field.results = readResults(in);
  return field;
}

}  // namespace metrics::message
