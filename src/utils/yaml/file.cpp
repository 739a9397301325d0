#include "utils/yaml/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace utils::yaml {

FileText ReadFile(const std::string& path) {
  FileText file;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    file.error = Error("open " + path + ": " + std::strerror(errno));
    return file;
  }
  file.opened = true;
  char buffer[8192];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      file.error = Error("read " + path + ": " + std::strerror(errno));
      file.text.clear();
      break;
    }
    file.text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return file;
}

}  // namespace utils::yaml
