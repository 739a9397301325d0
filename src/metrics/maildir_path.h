#pragma once
// Lexical path handling for Maildir paths: the same results as the slash-
// separated path rules operators know from other tools, without touching the
// file system (symbolic links are not followed).

#include <string>
#include <string_view>

namespace metrics {

// Shortest lexically equal form: repeated slashes and "." elements dropped,
// ".." resolved against the element before it (and dropped at the root), no
// trailing slash. The empty path cleans to ".".
std::string CleanPath(std::string_view path);

// `dir` and `name` joined with "/" and cleaned; an empty element is left out,
// so JoinPath("", "new") is "new".
std::string JoinPath(std::string_view dir, std::string_view name);

}  // namespace metrics
