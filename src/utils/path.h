#pragma once
// Lexical handling of slash-separated paths (Maildir paths, request paths,
// the program's own path): the rules operators know from other tools, without
// touching the file system (symbolic links are not followed).

#include <string>
#include <string_view>

namespace utils {

// Shortest lexically equal form: repeated slashes and "." elements dropped,
// ".." resolved against the element before it (and dropped at the root), no
// trailing slash. The empty path cleans to ".".
std::string CleanPath(std::string_view path);

// `dir` and `name` joined with "/" and cleaned; an empty element is left out,
// so JoinPath("", "new") is "new".
std::string JoinPath(std::string_view dir, std::string_view name);

// What follows the last slash: the program's name from the path it was
// started by ("/usr/bin/pellor" gives "pellor"); the whole text when it holds
// no slash.
std::string BaseName(std::string_view path);

}  // namespace utils
