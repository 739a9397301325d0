/*
 * Keeps one file on disk and overwrites it on each call; the first call creates its directory and
 * registers the cleanup, later calls reuse both.
 */
#include "fuzz_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace fuzz {
namespace {

std::string directory;
std::string file;

// The file goes first, since rmdir removes only an empty directory.
void removeScratch() {
  ::unlink(file.c_str());
  ::rmdir(directory.c_str());
}

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) Fail(__FILE__, __LINE__, "writing the scratch file");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

const std::string& ScratchFile(std::string_view content) {
  if (directory.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/pellor-fuzz-XXXXXX";
    // mkdtemp fills in the X's in place, so pattern then holds the real path.
    if (!::mkdtemp(pattern.data())) Fail(__FILE__, __LINE__, "creating the scratch directory");
    directory = pattern;
    file = directory + "/input";
    std::atexit(removeScratch);
  }
  // O_TRUNC keeps a longer earlier input from leaving its tail behind.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) Fail(__FILE__, __LINE__, "opening the scratch file");
  writeAll(fd, content);
  ::close(fd);
  return file;
}

}  // namespace fuzz
