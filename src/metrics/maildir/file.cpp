#include "metrics/maildir/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace metrics::maildir {

namespace {

int64_t nanoseconds(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

FileStamp stampFrom(const struct stat& st) {
  return {.device = static_cast<uint64_t>(st.st_dev),
          .inode = static_cast<uint64_t>(st.st_ino),
          .size = static_cast<int64_t>(st.st_size),
          .mtimeNs = nanoseconds(st.st_mtim),
          .ctimeNs = nanoseconds(st.st_ctim)};
}

}  // namespace

std::optional<FileStamp> StampOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return stampFrom(st);
}

std::optional<FileStamp> MaildirFile::Stamp() const {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return std::nullopt;
  return stampFrom(st);
}

MaildirFile MaildirFile::Open(const std::string& path) {
  // O_NONBLOCK so that opening a FIFO does not wait for a writer; the type
  // check below then turns it away. O_NOFOLLOW: a delivery agent never
  // writes a link, and one would lead outside the Maildir (to
  // /proc/self/pagemap, say, hundreds of GiB of reading).
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
  if (fd < 0) return MaildirFile(-1);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return MaildirFile(-1);
  }
  return MaildirFile(fd);
}

MaildirFile& MaildirFile::operator=(MaildirFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

MaildirFile::~MaildirFile() {
  if (fd_ >= 0) ::close(fd_);
}

long MaildirFile::Read(char* into, unsigned long size) {
  for (;;) {
    ssize_t n = ::read(fd_, into, size);
    if (n >= 0) return static_cast<long>(n);
    if (errno != EINTR) return -1;
  }
}

}  // namespace metrics::maildir
