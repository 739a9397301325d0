#pragma once
// Opening Maildir entries for reading. Only regular files are read (a
// symbolic link to one counts): a FIFO, device or socket dropped into a
// Maildir must not stall a check or feed it bytes for ever.

#include <string>
#include <utility>

namespace metrics::maildir {

// A read-only file descriptor, closed on destruction.
class MaildirFile {
 public:
  // Opens `path` when it names a regular file; otherwise the result is not
  // Valid() (missing, a directory, unreadable, a special file...).
  static MaildirFile Open(const std::string& path);

  MaildirFile(MaildirFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  MaildirFile& operator=(MaildirFile&& other) noexcept;
  MaildirFile(const MaildirFile&) = delete;
  MaildirFile& operator=(const MaildirFile&) = delete;
  ~MaildirFile();

  bool Valid() const { return fd_ >= 0; }
  // Up to `size` bytes; 0 at the end of the file, -1 on a read error.
  long Read(char* into, unsigned long size);

 private:
  explicit MaildirFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace metrics::maildir
