// new_file_times DIR...
//
// Prints one line per file that appears in any DIR (a Maildir's new/):
//   <seen, ns since the epoch> <ctime, ns since the epoch or 0> <DIR index> <name>
// "seen" is read as soon as the kernel's notice is taken, so it is the
// rename's moment plus this program's wake-up delay; ctime is the kernel's
// own stamp of the rename, at the file system's timestamp granularity, and
// 0 when the file was gone before it could be examined. Runs until killed.

#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

long long nanos(const timespec& t) { return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: new_file_times DIR...\n", stderr);
    return 2;
  }
  const int fd = inotify_init1(IN_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "new_file_times: inotify_init1: %s\n", std::strerror(errno));
    return 1;
  }
  std::vector<int> watches;
  for (int i = 1; i < argc; ++i) {
    const int wd = inotify_add_watch(fd, argv[i], IN_MOVED_TO | IN_CREATE);
    if (wd < 0) {
      std::fprintf(stderr, "new_file_times: cannot watch %s: %s\n", argv[i], std::strerror(errno));
      return 1;
    }
    watches.push_back(wd);
  }
  // Scripts start measuring once this line is out.
  std::printf("watching %d directories\n", argc - 1);
  std::fflush(stdout);

  alignas(inotify_event) char buf[64 * 1024];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    timespec seen{};
    clock_gettime(CLOCK_REALTIME, &seen);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 1;
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      if (ev->mask & IN_Q_OVERFLOW) {
        std::printf("%lld 0 -1 overflow\n", nanos(seen));
        continue;
      }
      if (ev->len == 0) continue;
      int index = 0;
      while (index < static_cast<int>(watches.size()) && watches[index] != ev->wd) ++index;
      if (index == static_cast<int>(watches.size())) continue;
      const std::string path = std::string(argv[index + 1]) + "/" + ev->name;
      struct stat st {};
      const long long ctime = stat(path.c_str(), &st) == 0 ? nanos(st.st_ctim) : 0;
      std::printf("%lld %lld %d %s\n", nanos(seen), ctime, index, ev->name);
    }
    std::fflush(stdout);
  }
}
