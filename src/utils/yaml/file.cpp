/*
 * Opens a path, lets only a regular file through, then appends chunks until end of file; a failure
 * returns an error with empty text.
 */
#include "utils/yaml/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace utils::yaml {

FileText ReadFile(const std::string& path) {
  FileText file;
  // Non-blocking, so that opening a FIFO with no writer returns at once.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    file.error = Error("open " + path + ": " + std::strerror(errno));
    return file;
  }
  struct stat info {};
  // Examines the descriptor, not the path, so the file checked is the one read.
  const bool examined = ::fstat(fd, &info) == 0;
  if (examined && S_ISDIR(info.st_mode)) {
    // Opened fine; reading is what fails, as it always has for a directory.
    file.opened = true;
    // No read was tried, so errno holds no reason and EISDIR is named directly.
    file.error = Error("read " + path + ": " + std::strerror(EISDIR));
    ::close(fd);
    return file;
  }
  if (!examined || !S_ISREG(info.st_mode)) {
    file.error = Error("open " + path + ": not a regular file");
    ::close(fd);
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
    // Checked before appending, so the text never exceeds the limit, even if the file grows after
    // fstat; exactly 16 MiB passes.
    if (file.text.size() + static_cast<size_t>(n) > kMaxConfigBytes) {
      file.error = Error("read " + path + ": file is larger than 16 MiB");
      file.text.clear();
      break;
    }
    file.text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return file;
}

}  // namespace utils::yaml
