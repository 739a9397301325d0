#include "metrics/maildir/listing.h"

#include <dirent.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace metrics::maildir {

std::vector<std::string> ListEntries(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> handle(::opendir(dir.c_str()), ::closedir);
  if (!handle) return {};
  const std::string prefix = dir == "/" ? dir : dir + "/";
  std::vector<std::string> paths;
  while (const dirent* entry = ::readdir(handle.get())) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    paths.emplace_back(prefix).append(name);
  }
  // Every path shares the prefix, so ordering the paths orders the names;
  // std::string compares as unsigned bytes, which is the order wanted.
  std::sort(paths.begin(), paths.end());
  return paths;
}

}  // namespace metrics::maildir
