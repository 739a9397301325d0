#include "utils/path.h"

#include <vector>

namespace utils {

std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> kept;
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
