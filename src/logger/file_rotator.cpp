/*
 * Appends log lines to a file and moves that file aside once it is too big or too old. WriteLine
 * drives the work: setupCurrent makes sure a descriptor is open, shouldRotate compares the counted
 * size and the age with the limits, and rotate shifts the numbered files and starts a new one. A
 * current_ of -1 tells the next write to open the file again, which is how writing resumes after
 * Close or a failed rotation.
 */
#include "logger/file_rotator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "utils/file.h"

namespace logger {
namespace {

std::chrono::system_clock::time_point ModTime(const struct stat& st) {
  using namespace std::chrono;
  return system_clock::time_point(
      duration_cast<system_clock::duration>(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace

FileRotator::FileRotator(std::string basePath, int64_t maxSize, utils::Duration maxAge)
    : basePath_(std::move(basePath)), maxSize_(maxSize), maxAge_(maxAge) {}

FileRotator::~FileRotator() { closeCurrent(); }

std::string FileRotator::getLogPath(int n) const { return fmt::format("{}.{}", basePath_, n); }

void FileRotator::closeCurrent() {
  if (current_ >= 0) ::close(current_);
  current_ = -1;
}

utils::Error FileRotator::createCurrent() {
  // 0666 so the umask alone decides who may read the log.
  int fd = ::open(basePath_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return utils::PathError("open", basePath_, errno);
  current_ = fd;
  return {};
}

utils::Error FileRotator::setupCurrent() {
  if (current_ >= 0) return {};
  struct stat st {};
  if (::stat(basePath_.c_str(), &st) != 0) {
    if (errno != ENOENT) return utils::PathError("stat", basePath_, errno);
    if (utils::Error err = createCurrent()) return err;
    // A brand-new file: its age starts now; the counted size stays as it was.
    startTime_ = now_();
    return {};
  }
  // O_APPEND keeps new lines behind those already there. Without O_CREAT the mode argument has no
  // effect.
  int fd = ::open(basePath_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return utils::PathError("open", basePath_, errno);
  // Asks the descriptor, not the path, so size and time belong to the file really opened even if
  // the path was replaced since the stat above.
  if (::fstat(fd, &st) != 0) {
    // Saved because close may overwrite errno.
    int saved = errno;
    ::close(fd);
    return utils::PathError("stat", basePath_, saved);
  }
  current_ = fd;
  // A file left by an earlier run keeps its size and ages from its last change.
  size_ = st.st_size;
  startTime_ = ModTime(st);
  return {};
}

// Both limits are strict and are checked before the new line is counted. With maxSize_ 100, a file
// of 100 bytes still takes a 30-byte line, and the write after that, finding 130, rotates.
bool FileRotator::shouldRotate() const { return size_ > maxSize_ || now_() - startTime_ > maxAge_; }

utils::Error FileRotator::rotate() {
  if (current_ >= 0) {
    int fd = current_;
    // Whatever happens next, this handle is finished: a failed rotation
    // leaves no file open, and the next write starts over with a fresh one.
    current_ = -1;
    if (::close(fd) != 0) return utils::PathError("close", basePath_, errno);
  }
  // Goes from the oldest file to the newest so that no rename overwrites one still to be moved.
  // With keepFiles_ 5, .4 is removed, .3 becomes .4, .2 becomes .3 and .1 becomes .2, which frees
  // .1 for the current file. Missing numbers are skipped.
  for (int n = keepFiles_ - 1; n >= 1; --n) {
    std::string name = getLogPath(n);
    if (!utils::FileExists(name)) continue;
    if (n == keepFiles_ - 1) {
      if (::remove(name.c_str()) != 0) return utils::PathError("remove", name, errno);
    } else {
      std::string next = getLogPath(n + 1);
      if (::rename(name.c_str(), next.c_str()) != 0) return utils::PathError("rename " + name, next, errno);
    }
  }
  std::string first = getLogPath(1);
  if (::rename(basePath_.c_str(), first.c_str()) != 0) return utils::PathError("rename " + basePath_, first, errno);
  if (utils::Error err = createCurrent()) return err;
  size_ = 0;
  startTime_ = now_();
  return {};
}

utils::Result<size_t> FileRotator::WriteLine(std::string_view line) {
  if (utils::Error err = setupCurrent()) return err;
  if (shouldRotate()) {
    if (utils::Error err = rotate()) return err;
  }
  size_t done = 0;
  // write may accept only part of the line, so each round continues at `done`; an interruption by
  // a signal is simply retried.
  while (done < line.size()) {
    ssize_t n = ::write(current_, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return utils::PathError("write", basePath_, errno);
    }
    done += static_cast<size_t>(n);
  }
  size_ += static_cast<int64_t>(done);
  return done;
}

utils::Error FileRotator::Close() {
  if (current_ < 0) return {};
  int fd = current_;
  // Cleared before closing, so a failed close is not repeated on a number that may by then belong
  // to another file.
  current_ = -1;
  if (::close(fd) != 0) return utils::PathError("close", basePath_, errno);
  return {};
}

std::shared_ptr<FileRotator> NewFileRotator(std::string path, int64_t maxSize, utils::Duration maxAge) {
  std::string dir = utils::DirName(path);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) (void)utils::MkdirAll(dir, 0755);
  return std::make_shared<FileRotator>(std::move(path), maxSize, maxAge);
}

}  // namespace logger
