/*
 * Reads a file to its end into a local string and replaces the caller's text only then, so a
 * failed open or read leaves that text untouched.
 */
#include "utils/yaml_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace utils::yaml {

Error ReadFile(const std::string& path, std::string& text) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error("open " + path + ": " + std::strerror(errno));
  std::string out;
  char buffer[8192];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // The message takes errno before close can change it.
      Error err("read " + path + ": " + std::strerror(errno));
      ::close(fd);
      return err;
    }
    out.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  text = std::move(out);
  return {};
}

}  // namespace utils::yaml
