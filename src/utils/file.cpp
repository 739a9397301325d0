/*
 * Checks paths and creates directories through stat and mkdir, turning failures into Error values
 * that PathError builds from an errno number. MkdirAll climbs by way of DirName until it meets an
 * existing directory or the top, then creates downwards as the calls return.
 */
#include "utils/file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace utils {

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Error PathError(std::string_view op, std::string_view path, int errnum) {
  std::string reason = std::strerror(errnum);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += reason;
  return Error(std::move(text));
}

std::string DirName(std::string_view path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  std::string_view dir = path.substr(0, slash);
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  return dir.empty() ? "/" : std::string(dir);
}

Error MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", path, ENOTDIR);
  }
  // For "a/b/" the parent is "a/b", so the mkdir below finds the directory already made and
  // succeeds through the EEXIST branch.
  std::string parent = DirName(path);
  if (parent != path && parent != "." && parent != "/") {
    if (Error err = MkdirAll(parent, mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved first, because the stat below may overwrite errno.
    int saved = errno;
    // Someone else may have created it in the meantime.
    if (saved == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", path, saved);
  }
  return {};
}

}  // namespace utils
