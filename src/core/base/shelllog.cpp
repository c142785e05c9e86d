#include "core/base/shelllog.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "core/base/utf8.h"

namespace qv {

namespace fs = std::filesystem;

namespace {

bool valid_utf8(const std::string& s) { return policy::utf8_lossy(s) == s; }

// The account's home directory, for when HOME is unset or empty.
std::optional<std::string> home_from_passwd() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* out = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &out) != 0 || !out || !out->pw_dir || !*out->pw_dir)
    return std::nullopt;
  return std::string(out->pw_dir);
}

void replace_all(std::string& text, const std::string& needle, std::string_view with) {
  std::size_t pos = 0;
  while ((pos = text.find(needle, pos)) != std::string::npos) {
    text.replace(pos, needle.size(), with);
    pos += with.size();
  }
}

}  // namespace

namespace {

// Relative paths are resolved once here: the gateway gets the path both as an argument and as its
// working directory, so a relative one would point somewhere else for it.
fs::path absolute_of(const fs::path& p) {
  std::error_code ec;
  fs::path abs = p.empty() ? fs::current_path(ec) : fs::absolute(p, ec);
  if (ec) return p;
  return abs.lexically_normal();
}

}  // namespace

fs::path data_dir(const EnvLookup& env) {
  if (auto v = env("QV_DATA_DIR"); v && valid_utf8(*v)) return absolute_of(fs::path(*v));
  if (auto xdg = env("XDG_DATA_HOME"); xdg && fs::path(*xdg).is_absolute()) return absolute_of(fs::path(*xdg) / "Quorvel");
  auto home = env("HOME");
  if (!home || home->empty()) home = home_from_passwd();
  if (home && !home->empty()) return absolute_of(fs::path(*home) / ".local" / "share" / "Quorvel");
  return absolute_of(fs::path(".") / "Quorvel");
}

fs::path data_dir() { return data_dir(process_env()); }

ShellLog::ShellLog(const fs::path& data_dir) : dir_(data_dir / "logs"), secrets_(std::make_shared<Secrets>()) {}

void ShellLog::add_secret(const std::string& secret) const {
  if (secret.size() < 8) return;
  std::lock_guard lock(secrets_->mu);
  auto& list = secrets_->list;
  if (std::find(list.begin(), list.end(), secret) == list.end()) list.push_back(secret);
}

void ShellLog::write(std::string_view text) const {
  std::vector<std::string> secrets;
  {
    std::lock_guard lock(secrets_->mu);
    secrets = secrets_->list;
  }
  std::error_code ec;
  fs::create_directories(dir_, ec);

  const fs::path file = dir_ / "shell.log";
  const auto size = fs::file_size(file, ec);
  // Two writers may both see the old size; the later rename then fails and is ignored.
  if (!ec && size > kRotateAbove) fs::rename(file, dir_ / "shell.log.1", ec);

  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;

  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::max<std::chrono::seconds::rep>(0, std::chrono::floor<std::chrono::seconds>(since).count());

  std::string masked(text);
  for (const auto& s : secrets) replace_all(masked, s, "***");

  // One write of the whole line: O_APPEND keeps concurrent entries from interleaving.
  const std::string line = fmt::format("{} {}\n", secs, masked);
  while (::write(fd, line.data(), line.size()) < 0 && errno == EINTR) {
  }
  ::close(fd);
}

}  // namespace qv
