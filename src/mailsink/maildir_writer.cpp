/*
 * Stores messages as files in a Maildir with plain POSIX calls, so that each step's failure can be
 * reported with its path and reason. Deliver creates a uniquely named file in tmp/, writes and
 * syncs it, renames it into new/ and syncs that directory. Prepare must have made the directories
 * before the first delivery. The delivery counter is the only member that changes after
 * construction.
 */
#include "mailsink/maildir_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

namespace mailsink {
namespace fs = std::filesystem;
using utils::Error;

namespace {

// The default for `err` is evaluated at the call, before the formatting here can change errno.
Error systemError(std::string_view doing, const fs::path& path, int err = errno) {
  return Error(fmt::format("{} {}: {}", doing, path.string(), std::strerror(err)));
}

// The Maildir convention escapes "/" and ":" in the host part of a name,
// since ":" starts the flags of a message moved to cur/.
std::string maildirHost() {
  char buf[256] = {};
  // The zeroed buffer is one byte longer than the size passed, so a cut-off host name still ends
  // in a NUL.
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "localhost";
  std::string host;
  for (const char* p = buf; *p; ++p) {
    if (*p == '/')
      host += "\\057";
    else if (*p == ':')
      host += "\\072";
    else
      host += *p;
  }
  return host;
}

// write may take only part of the data, so the loop drops what was written and goes on with the
// rest. An interrupted call is repeated.
Error writeAll(int fd, std::string_view content, const fs::path& path) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return systemError("cannot write", path);
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Makes a rename durable: without syncing the directory a crash could lose
// the entry even though the file's data is on disk.
Error syncDirectory(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return systemError("cannot open", dir);
  const bool ok = ::fsync(fd) == 0;
  // Saved before close, which may overwrite errno.
  const int err = errno;
  ::close(fd);
  return ok ? Error() : systemError("cannot sync", dir, err);
}

}  // namespace

MaildirWriter::MaildirWriter(fs::path root) : root_(std::move(root)), host_(maildirHost()) {}

// An existing entry passes mkdir's check, and stat then decides whether it is a directory. stat
// follows symbolic links, so a link to a directory is accepted.
Error MakeDirectory(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return systemError("cannot create", dir);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return systemError("cannot examine", dir);
  if (!S_ISDIR(st.st_mode)) return Error(fmt::format("{} is not a directory", dir.string()));
  return {};
}

// The root comes first because mkdir does not create missing parents.
Error MaildirWriter::Prepare() const {
  for (const fs::path& dir : {root_, root_ / "tmp", root_ / "new", root_ / "cur"})
    if (Error e = MakeDirectory(dir)) return e;
  return {};
}

// Process 42 on host mx, 1700000000.25 seconds after the epoch, names its first delivery
// 1700000000.M250000P42Q1.mx. The atomic counter keeps names apart when threads deliver in the
// same microsecond.
std::string MaildirWriter::uniqueName() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - secs);
  return fmt::format("{}.M{}P{}Q{}.{}", secs.count(), micros.count(), ::getpid(), ++deliveries_, host_);
}

utils::Result<std::string> MaildirWriter::Deliver(std::string_view content) {
  std::string name;
  fs::path tmp;
  int fd = -1;
  // O_EXCL makes a clash visible instead of overwriting; a fresh counter
  // value makes the next name differ.
  for (int attempt = 0; attempt < 5 && fd < 0; ++attempt) {
    name = uniqueName();
    tmp = root_ / "tmp" / name;
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return systemError("cannot create", tmp);
  }
  // Only five name clashes in a row lead here; other open errors have already returned.
  if (fd < 0) return systemError("cannot create", tmp, EEXIST);

  Error error = writeAll(fd, content, tmp);
  // The data must be on disk before the rename, or a crash could leave an incomplete file in new/.
  if (!error && ::fsync(fd) != 0) error = systemError("cannot sync", tmp);
  // Runs after a failed write too, so the descriptor is released; the first error is the one kept.
  if (::close(fd) != 0 && !error) error = systemError("cannot close", tmp);
  const fs::path final = root_ / "new" / name;
  if (!error && ::rename(tmp.c_str(), final.c_str()) != 0) error = systemError("cannot move into new/", tmp);
  if (error) {
    ::unlink(tmp.c_str());
    return error;
  }
  // The message is already visible in new/ here, so an error means its durability is unconfirmed,
  // not that the file is absent.
  if (Error synced = syncDirectory(root_ / "new")) return synced;
  return name;
}

}  // namespace mailsink
