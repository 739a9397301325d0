/*
 * Lists a directory's entries, hidden files and subdirectories included, as prefixed paths in byte
 * order; a directory that can't be opened gives the same empty list as an empty one.
 */
#include "metrics/maildir_listing.h"

#include <dirent.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace metrics {

std::vector<std::string> ListEntries(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> handle(::opendir(dir.c_str()), ::closedir);
  if (!handle) return {};
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(handle.get())) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    names.emplace_back(name);
  }
  // std::string compares as unsigned bytes, which is the order wanted.
  std::sort(names.begin(), names.end());
  // The root already ends in its separator: "/" gives "/new", not "//new", while "a" gives
  // "a/new".
  const std::string prefix = dir == "/" ? dir : dir + "/";
  for (std::string& name : names) name.insert(0, prefix);
  return names;
}

}  // namespace metrics
