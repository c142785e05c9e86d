#include "core/hosting/output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>

#include "core/base/texts.h"
#include "core/base/utf8.h"
#include "core/hosting/leftovers.h"

namespace qv::gateway {

namespace fs = std::filesystem;

namespace {

// Strict UTF-8 check (no overlongs, no surrogates, nothing above U+10FFFF).
bool valid_utf8(const char* s, std::size_t n) {
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  std::size_t i = 0;
  while (i < n) {
    // Most gateway output is ASCII: skip it eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (i + len > n) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k)
      if ((p[i + k] & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

// Best effort: the bytes left unwritten (0 when all went), and the error that stopped it.
std::size_t write_all(int fd, const char* data, std::size_t n, int& error) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return n;
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return 0;
}

// A line of output as the tail keeps it: at most OutputTail::kMaxLineBytes, and a note of what
// was cut (`cut` bytes were cut before, for the log).
std::string tail_line(std::string_view line, std::size_t cut = 0) {
  if (line.size() <= OutputTail::kMaxLineBytes && cut == 0) return std::string(line);
  const std::size_t keep = policy::utf8_cut(line, OutputTail::kMaxLineBytes);
  std::string out(line.substr(0, keep));
  out += fmt::format(fmt::runtime(texts::gateway::kLineCut), cut + line.size() - keep);
  return out;
}

void push_tail(const Tail& tail, std::string_view* lines, std::size_t count) {
  // Lines to cut are made before the lock is taken.
  std::string cut[OutputTail::kMaxLines];
  for (std::size_t i = 0; i < count; ++i)
    if (lines[i].size() > OutputTail::kMaxLineBytes) cut[i] = tail_line(lines[i]);
  std::lock_guard g(tail->mu);
  for (std::size_t i = count; i-- > 0;) {
    if (tail->lines.size() >= OutputTail::kMaxLines) tail->lines.pop_front();
    if (cut[i].empty()) tail->lines.emplace_back(lines[i]);
    else tail->lines.push_back(std::move(cut[i]));
  }
}

// Takes the complete lines in [p, p + len) (the last byte is a "\n"): appends them to the log in
// one write and keeps the last ones in the tail. Bytes that are not UTF-8 become U+FFFD. Working
// on a read's worth of lines at once keeps the pump close to a plain copy, and keeps whole lines
// together in the file that the other stream's pump appends to.
void take_lines(const char* p, std::size_t len, LogFile* log, const Tail& tail, std::string& out,
                std::string& lossy) {
  if (!valid_utf8(p, len)) {
    // A "\n" never sits inside a multi-byte sequence, so replacing across the batch is the same
    // as replacing within each line.
    lossy = policy::utf8_lossy(std::string_view(p, len));
    p = lossy.data();
    len = lossy.size();
  }

  if (log) {
    // Copy out only when a "\r\n" needs its "\r" dropped; memchr is far quicker than memmem here.
    std::size_t from = 0, scan = 0;
    bool copied = false;
    while (const void* cr = scan < len ? std::memchr(p + scan, '\r', len - scan) : nullptr) {
      const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(cr) - p);
      scan = at + 1;
      if (scan >= len || p[scan] != '\n') continue;
      if (!copied) out.clear();
      copied = true;
      out.append(p + from, at - from);
      from = scan;  // keep the "\n"
    }
    if (!copied) {
      log->write_lines(p, len);
    } else {
      out.append(p + from, len - from);
      log->write_lines(out.data(), out.size());
    }
  }

  // Only the last lines of the batch can end up in the tail.
  std::string_view last[OutputTail::kMaxLines];
  std::size_t count = 0;
  std::size_t end = len;
  while (end > 0 && count < OutputTail::kMaxLines) {
    const std::size_t nl = end - 1;
    const void* prev = nl ? ::memrchr(p, '\n', nl) : nullptr;
    const std::size_t begin = prev ? static_cast<std::size_t>(static_cast<const char*>(prev) - p) + 1 : 0;
    std::size_t stop = nl;
    if (stop > begin && p[stop - 1] == '\r') --stop;
    last[count++] = std::string_view(p + begin, stop - begin);
    end = begin;
  }
  if (count) push_tail(tail, last, count);
}

// The length of `text` without a multi-byte sequence that its end cuts short.
std::size_t without_cut_sequence(std::string_view text) {
  std::size_t i = text.size();
  for (int back = 0; back < 4 && i > 0; ++back, --i) {
    const auto c = static_cast<unsigned char>(text[i - 1]);
    if ((c & 0xC0) == 0x80) continue;
    const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return text.size() - (i - 1) < need ? i - 1 : text.size();
  }
  return text.size();
}

// A line that outgrew kMaxLogLineBytes: its first `kept` bytes, `cut` more were dropped.
void take_cut_line(std::string_view kept, std::size_t cut, LogFile* log, const Tail& tail) {
  const std::size_t keep = without_cut_sequence(kept);
  cut += kept.size() - keep;
  const std::string line = policy::utf8_lossy(kept.substr(0, keep));
  if (log) {
    const std::string whole = line + fmt::format(fmt::runtime(texts::gateway::kLineCut), cut) + "\n";
    log->write_lines(whole.data(), whole.size());
  }
  std::string t = tail_line(line, cut);
  std::lock_guard g(tail->mu);
  if (tail->lines.size() >= OutputTail::kMaxLines) tail->lines.pop_front();
  tail->lines.push_back(std::move(t));
}

void start_pump(int fd, const Log& log, const Tail& tail) {
  {
    std::lock_guard g(tail->mu);
    ++tail->open_streams;
  }
  try {
    std::thread([fd, log, tail] {
      pump(fd, log, tail);
      {
        std::lock_guard g(tail->mu);
        --tail->open_streams;
      }
      tail->drained.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // Running without a pump would let the gateway block on a full pipe: not recoverable.
    std::fputs("failed to spawn thread\n", stderr);
    std::terminate();
  }
}

}  // namespace

bool wait_drained(const Tail& tail, std::chrono::milliseconds limit) {
  std::unique_lock lk(tail->mu);
  return tail->drained.wait_for(lk, limit, [&] { return tail->open_streams <= 0; });
}

Result<process::Child> spawn(const Runtime& rt, const Tail& tail, const EnvLookup& env,
                             std::function<void(std::string_view)> note) {
  std::error_code ec;
  fs::create_directories(rt.data_dir, ec);
  if (ec) return Err{fmt::format(fmt::runtime(texts::gateway::kDataDirFailed), process::os_error_text(ec.value()))};
  const fs::path logs = rt.data_dir / "logs";
  fs::create_directories(logs, ec);
  if (ec) return Err{fmt::format(fmt::runtime(texts::gateway::kLogsDirFailed), process::os_error_text(ec.value()))};

  const fs::path log_path = logs / "gateway.log";
  {
    struct stat st {};
    if (::stat(log_path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) > kLogCap) {
      fs::rename(log_path, logs / "gateway.log.1", ec);  // a failed move is ignored
    }
  }

  auto child = process::spawn(command_for(rt, env));
  if (!child) return Err{fmt::format(fmt::runtime(texts::gateway::kSpawnFailed), policy::utf8_lossy(rt.node.native()), child.error())};

  {
    std::lock_guard g(tail->mu);
    tail->lines.clear();
  }
  const auto log = std::make_shared<LogFile>(log_path, kLogCap, std::move(note));
  start_pump(child.value().take_stdout(), log, tail);
  start_pump(child.value().take_stderr(), log, tail);
  return std::move(child).value();
}

LogFile::LogFile(fs::path path, std::uintmax_t cap, std::function<void(std::string_view)> note)
    : path_(std::move(path)), cap_(cap), note_(std::move(note)) {
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  struct stat st {};
  if (fd_ >= 0 && ::fstat(fd_, &st) == 0) size_ = static_cast<std::uintmax_t>(st.st_size);
}

LogFile::~LogFile() {
  if (fd_ >= 0) ::close(fd_);
}

void LogFile::write_lines(const char* data, std::size_t size) {
  std::lock_guard g(mu_);
  if (fd_ < 0) return;
  int error = 0;
  if (dropped_) {
    // The gap is marked in the log itself, on a line of its own, before the output that follows it.
    const std::string line = fmt::format(fmt::runtime(texts::gateway::kOutputDropped), dropped_);
    const std::string marked = (cut_line_ ? "\n" : "") + line + "\n";
    if (write_all(fd_, marked.data(), marked.size(), error) != 0) {
      dropped_ += size;
      return;
    }
    if (note_) note_(line);
    dropped_ = 0;
    cut_line_ = false;
    size_ += marked.size();
  }
  if (const std::size_t lost = write_all(fd_, data, size, error)) {
    // Said once when it starts, not per batch: the output keeps coming while the disk is full.
    if (note_) note_(fmt::format(fmt::runtime(texts::gateway::kOutputDropping), process::os_error_text(error)));
    dropped_ = lost;
    cut_line_ = lost < size;
  }
  size_ += size;
  if (size_ > cap_) rotate_if_full();
}

void LogFile::rotate_if_full() {
  struct stat mine {}, named {};
  if (::fstat(fd_, &mine) != 0) return;
  size_ = static_cast<std::uintmax_t>(mine.st_size);  // a pump of an older child may append too
  if (size_ <= cap_) return;
  // Only the file still under the name is moved; when another writer rotated it already, this one
  // follows it to the new file.
  if (::stat(path_.c_str(), &named) == 0 && named.st_dev == mine.st_dev && named.st_ino == mine.st_ino) {
    // Removing the older generation first is the same outcome as renaming over it, without the
    // flush of the renamed file's data that ext4 does when a rename replaces a file.
    const fs::path older(path_.native() + ".1");
    ::unlink(older.c_str());
    std::error_code ec;
    fs::rename(path_, older, ec);  // a failed move is ignored
  }
  ::close(fd_);
  size_ = 0;
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ >= 0 && ::fstat(fd_, &mine) == 0) size_ = static_cast<std::uintmax_t>(mine.st_size);
}

void pump(int fd, const fs::path& log_path, const Tail& tail) { pump(fd, std::make_shared<LogFile>(log_path), tail); }

void pump(int fd, const Log& log, const Tail& tail) {
  LogFile* file = log.get();
  std::string pending;  // the start of a line whose "\n" has not arrived yet, at most kMaxLogLineBytes
  std::size_t dropped = 0;  // bytes of that line beyond kMaxLogLineBytes
  std::string out, lossy;
  auto absorb = [&](const char* p, std::size_t n) {
    const std::size_t room = kMaxLogLineBytes - pending.size();
    const std::size_t take = std::min(n, room);
    pending.append(p, take);
    dropped += n - take;
  };
  auto finish_line = [&] {
    if (dropped) {
      take_cut_line(pending, dropped, file, tail);
    } else {
      pending.push_back('\n');
      take_lines(pending.data(), pending.size(), file, tail, out, lossy);
    }
    pending.clear();
    dropped = 0;
    if (pending.capacity() > (1u << 20)) pending.shrink_to_fit();
  };

  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // End of stream (or a read error): a last line without "\n" still counts.
      if (n == 0 && (!pending.empty() || dropped)) finish_line();
      break;
    }
    const std::size_t size = static_cast<std::size_t>(n);
    std::size_t off = 0;
    if (!pending.empty() || dropped) {
      const void* nl = std::memchr(chunk, '\n', size);
      if (!nl) {
        absorb(chunk, size);
        continue;
      }
      const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(nl) - chunk);
      absorb(chunk, at);
      finish_line();
      off = at + 1;
    }
    if (const void* nl = off < size ? ::memrchr(chunk + off, '\n', size - off) : nullptr) {
      const std::size_t whole = static_cast<std::size_t>(static_cast<const char*>(nl) - chunk) + 1 - off;
      take_lines(chunk + off, whole, file, tail, out, lossy);
      off += whole;
    }
    absorb(chunk + off, size - off);
  }
  ::close(fd);
}

std::string tail_text(const Tail& tail) {
  std::lock_guard g(tail->mu);
  std::string out;
  for (std::size_t i = 0; i < tail->lines.size(); ++i) {
    if (i) out.push_back('\n');
    out.append(tail->lines[i]);
  }
  return out;
}

void shutdown(process::Child& child, std::chrono::milliseconds grace, const std::string& tag) {
  child.close_stdin();
  child.wait_or_kill(grace);
  end_leftovers(tag);
}

}  // namespace qv::gateway
