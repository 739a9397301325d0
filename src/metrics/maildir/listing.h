#pragma once
// The entries of one directory, for a Maildir check.

#include <string>
#include <vector>

namespace metrics::maildir {

// Every entry of the directory `dir` (a cleaned path), whatever its kind and
// including names that begin with a dot ("." and ".." excepted), as `dir`
// joined with the name, in ascending byte order of the names. The directory
// is opened as named: characters such as "*", "?", "[" or "\" in it are
// plain characters. A directory that is missing, is not a directory or
// can't be read gives an empty list.
std::vector<std::string> ListEntries(const std::string& dir);

}  // namespace metrics::maildir
