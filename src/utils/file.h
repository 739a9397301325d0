#pragma once
// Small file-system helpers with error texts in the "op path: reason" form
// used in every log line about files ("open /var/log/x.log: permission denied").

#include <sys/types.h>

#include <string>
#include <string_view>

#include "utils/error.h"

namespace utils {

// True when `path` can be examined (stat, following links) without error.
bool FileExists(const std::string& path);

// "<op> <path>: <reason>", the reason being errno's text starting in lower case.
Error PathError(std::string_view op, std::string_view path, int errnum);

// The directory part of a path: "a/b/c" -> "a/b", "c" -> ".", "/c" -> "/".
std::string DirName(std::string_view path);

// Creates `path` and every missing parent with `mode` (less the umask). An
// existing directory is no error.
Error MkdirAll(const std::string& path, mode_t mode);

}  // namespace utils
