#pragma once
// Opening Maildir entries for reading. Only regular files are read, never
// through a symbolic link: a FIFO, device or socket dropped into a Maildir
// must not stall a check or feed it bytes for ever, and a link must not lead
// a check out of the Maildir.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace metrics::maildir {

// What tells, without reading a file, that its content may have changed:
// any write moves its change time and nearly every one its size or
// modification time; a file replaced under the same name has another inode.
// Times are nanoseconds since the Unix epoch.
struct FileStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t mtimeNs = 0;
  int64_t ctimeNs = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of the entry `path` names, a symbolic link's own (as opening
// does not follow it); nullopt when it can't be looked at.
std::optional<FileStamp> StampOf(const std::string& path);

// A read-only file descriptor, closed on destruction.
class MaildirFile {
 public:
  // Opens `path` when it names a regular file; otherwise the result is not
  // Valid() (missing, a directory, unreadable, a special file, a symbolic
  // link...).
  static MaildirFile Open(const std::string& path);

  MaildirFile(MaildirFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  MaildirFile& operator=(MaildirFile&& other) noexcept;
  MaildirFile(const MaildirFile&) = delete;
  MaildirFile& operator=(const MaildirFile&) = delete;
  ~MaildirFile();

  bool Valid() const { return fd_ >= 0; }
  // Up to `size` bytes; 0 at the end of the file, -1 on a read error.
  long Read(char* into, unsigned long size);
  // The open file's stamp; nullopt when it can't be looked at.
  std::optional<FileStamp> Stamp() const;

 private:
  explicit MaildirFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace metrics::maildir
