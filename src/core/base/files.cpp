/*
 * Reads small outside files under a size cap without ever blocking on open, writes durably, and
 * wakes polling loops early on file changes. read_capped checks the path, opens without blocking,
 * checks the descriptor again, then reads at most one byte past the cap. FileWatch adds its
 * inotify watch on the directory at the first wait and retries on later waits. Each wait drains
 * the queued events and ends early on a close-after-write, a rename naming the file, or a queue
 * overflow.
 */
#include "core/base/files.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "core/base/process.h"
#include "core/base/texts.h"

namespace qv::files {

namespace {

Capped os_failure(int err) { return Capped{Capped::Kind::OsError, process::os_error_text(err), err}; }
Capped not_regular() { return Capped{Capped::Kind::NotRegular, texts::files::kNotRegular, 0}; }
Capped too_large(std::size_t cap) {
  return Capped{Capped::Kind::TooLarge, fmt::format(fmt::runtime(texts::files::kTooLarge), cap), 0};
}

}  // namespace

Capped read_capped(const std::filesystem::path& path, std::size_t cap) {
  // Looked at before opening, so that no device is ever opened; checked again on the descriptor,
  // since the name may change in between.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return os_failure(errno);
  if (!S_ISREG(st.st_mode)) return not_regular();
  if (static_cast<std::uintmax_t>(st.st_size) > cap) return too_large(cap);

  // O_NONBLOCK keeps a FIFO swapped in after the stat from blocking the open; O_NOCTTY stops a
  // terminal from becoming the controlling one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return os_failure(errno);
  // Closes the descriptor on every return after the open.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::fstat(fd, &st) != 0) return os_failure(errno);
  if (!S_ISREG(st.st_mode)) return not_regular();
  if (static_cast<std::uintmax_t>(st.st_size) > cap) return too_large(cap);

  // One byte more than the cap tells a file that grew since from one that fits.
  std::string out(cap + 1, '\0');
  std::size_t got = 0;
  // Short reads add up and EINTR retries. With a cap of 4 and a file grown to 10 bytes, five bytes
  // are read, got is 5, and the result is TooLarge.
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      return os_failure(errno);
    }
  }
  if (got > cap) return too_large(cap);
  out.resize(got);
  return Capped{Capped::Kind::Ok, std::move(out), 0};
}

// Partial writes advance the offset and EINTR retries. An empty body only syncs.
Status write_all_synced(int fd, std::string_view body) {
  for (std::size_t off = 0; off < body.size();) {
    const ssize_t n = ::write(fd, body.data() + off, body.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err{process::os_error_text(errno)};
    }
    off += static_cast<std::size_t>(n);
  }
  if (::fdatasync(fd) != 0) return Err{process::os_error_text(errno)};
  return {};
}

// inotify_init1 may fail and leave fd_ at -1; every wait is then the plain sleep.
FileWatch::FileWatch(std::filesystem::path dir, std::string name)
    : dir_(std::move(dir)), name_(std::move(name)), fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

FileWatch::~FileWatch() {
  if (fd_ >= 0) ::close(fd_);
}

void FileWatch::wait(std::chrono::milliseconds limit) {
  using clock = std::chrono::steady_clock;
  const auto until = clock::now() + limit;
  // Retried on each wait until it succeeds, so a directory created later still gets watched.
  if (fd_ >= 0 && !watching_) watching_ = inotify_add_watch(fd_, dir_.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) >= 0;
  if (!watching_) {
    std::this_thread::sleep_until(until);
    return;
  }
  for (;;) {
    // Rounded up, so less than a millisecond left still polls once instead of returning before the
    // deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - clock::now());
    if (left.count() <= 0) return;
    pollfd p{fd_, POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    // Any other poll failure falls back to sleeping out the rest of the period.
    if (rc < 0) {
      std::this_thread::sleep_until(until);
      return;
    }
    if (rc == 0) return;
    // Events for other files loop back to wait out the remaining time.
    if (drain()) return;
  }
}

bool FileWatch::drain() {
  alignas(inotify_event) char buf[4096];
  bool hit = false;
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    // Reads until the descriptor, opened non-blocking, has nothing more, so every queued event is
    // consumed.
    if (n <= 0) return hit;
    for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      // An overflow may have dropped the event we wait for.
      if ((ev->mask & IN_Q_OVERFLOW) || (ev->len > 0 && name_ == ev->name)) hit = true;
      // Each record is its header plus a name of ev->len bytes.
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
}

}  // namespace qv::files
