// Single instance without a session bus: GLib then lets every copy be primary, so the first copy
// holds a lock file and listens on a local socket; a later copy finds the lock taken, asks the
// first one through the socket to show its window, and ends.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/gtk/gtk.shell.h"

namespace qv::platform::gtk {
namespace {

constexpr char kShowRequest[] = "show\n";

// $XDG_RUNTIME_DIR is private to the user and short enough for a socket path; the application's
// fallback serves when there is none.
std::filesystem::path runtime_dir(const std::filesystem::path& fallback) {
  if (const char* r = g_getenv("XDG_RUNTIME_DIR"); r && *r && g_file_test(r, G_FILE_TEST_IS_DIR)) return r;
  return fallback;
}

bool fill_addr(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

bool ask_primary(const std::string& path) {
  sockaddr_un addr;
  if (!fill_addr(path, addr)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::send(fd, kShowRequest, sizeof kShowRequest - 1, MSG_NOSIGNAL) == sizeof kShowRequest - 1;
  ::close(fd);
  return ok;
}

}  // namespace

std::unique_ptr<InstanceLock> InstanceLock::acquire(std::string_view id, const std::filesystem::path& fallback_dir,
                                                   Role& role) {
  const auto dir = runtime_dir(fallback_dir);
  if (dir.empty()) {
    role = Role::Unavailable;  // nowhere to keep the files: run without the guard
    return nullptr;
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const std::string base = (dir / std::string(id)).string();
  auto lock = std::unique_ptr<InstanceLock>(new InstanceLock);
  lock->sock_path_ = base + ".sock";

  lock->lock_fd_ = ::open((base + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock->lock_fd_ < 0) {
    role = Role::Unavailable;  // run without the guard rather than not at all
    return nullptr;
  }
  if (::flock(lock->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    // Another copy holds it. It may still be starting: give its socket a moment.
    for (int i = 0; i < 40; ++i) {
      if (ask_primary(lock->sock_path_)) break;
      g_usleep(50 * 1000);
    }
    role = Role::Secondary;
    return nullptr;
  }
  role = Role::Primary;
  return lock;
}

InstanceLock::~InstanceLock() {
  if (watch_) g_source_remove(watch_);
  if (sock_fd_ >= 0) {
    ::close(sock_fd_);
    ::unlink(sock_path_.c_str());
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

void InstanceLock::listen(std::function<void()> on_show) {
  on_show_ = std::move(on_show);
  sockaddr_un addr;
  if (!fill_addr(sock_path_, addr)) return;
  ::unlink(sock_path_.c_str());  // left by a copy that died; we hold the lock, so it is stale
  sock_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (sock_fd_ < 0) return;
  const mode_t old = ::umask(0077);
  const bool bound = ::bind(sock_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::umask(old);
  if (!bound || ::listen(sock_fd_, 4) != 0) {
    ::close(sock_fd_);
    sock_fd_ = -1;
    return;
  }
  GIOChannel* ch = g_io_channel_unix_new(sock_fd_);
  watch_ = g_io_add_watch(ch, G_IO_IN, on_accept, this);
  g_io_channel_unref(ch);
}

gboolean InstanceLock::on_accept(GIOChannel*, GIOCondition, gpointer self) {
  auto* lock = static_cast<InstanceLock*>(self);
  for (;;) {
    const int fd = ::accept4(lock->sock_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) break;
    // Only a peer of the same user may bring the window forward.
    ucred cred{};
    socklen_t len = sizeof cred;
    const bool same_user = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
    ::close(fd);
    if (same_user && lock->on_show_) lock->on_show_();
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace qv::platform::gtk
