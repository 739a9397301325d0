#include "utils/path.h"

#include <algorithm>
#include <vector>

namespace utils {

namespace {

// True when CleanPath would give `path` back unchanged: no empty, "." or
// ".." element and no trailing slash. Paths are joined and cleaned on every
// probe, nearly always already clean, so they are only copied then.
bool alreadyClean(std::string_view path) {
  if (path == "/") return true;
  if (path.empty() || path.back() == '/') return false;
  size_t pos = path.front() == '/' ? 1 : 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view element = path.substr(pos, end - pos);
    if (element.empty() || element == "." || element == "..") return false;
    pos = end + 1;
  }
  return true;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (alreadyClean(path)) return std::string(path);
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> kept;
  kept.reserve(static_cast<size_t>(std::count(path.begin(), path.end(), '/')) + 1);
  // Leading ".." of a relative path cannot be resolved and must stay.
  size_t fixedDotDots = 0;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view element = path.substr(pos, end - pos);
    pos = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (kept.size() > fixedDotDots) {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(element);
        ++fixedDotDots;
      }
      continue;
    }
    kept.push_back(element);
  }
  std::string out = rooted ? "/" : "";
  out.reserve(path.size());
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(kept[i]);
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return name.empty() ? std::string() : CleanPath(name);
  if (name.empty()) return CleanPath(dir);
  std::string joined(dir);
  joined.push_back('/');
  joined.append(name);
  return CleanPath(joined);
}

std::string BaseName(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace utils
