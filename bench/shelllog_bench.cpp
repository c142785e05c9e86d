// Shell-log throughput next to the cheapest way to put the same lines in a file (open once, one
// write per line), measured alternately in one run. The log pays for one size query, one open and
// one close per line so that every entry is on disk when write returns.
//   shelllog_bench [lines per round] [rounds]      (QV_BENCH_DIR picks the folder; default: temp)
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/base/shelllog.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::vector<std::string> make_messages(int n) {
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i)
    out.push_back(fmt::format("supervise: 网关就绪 port={} token=secret-token-0123456789 attempt={}", 40000 + i % 1000, i));
  return out;
}

double shelllog_round(const fs::path& dir, const std::vector<std::string>& msgs) {
  const qv::ShellLog log(dir);
  log.add_secret("secret-token-0123456789");
  const auto t0 = Clock::now();
  for (const auto& m : msgs) log.write(m);
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double plain_round(const fs::path& file, const std::vector<std::string>& msgs) {
  const auto t0 = Clock::now();
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_TRUNC, 0666);
  if (fd < 0) {
    std::perror("open");
    std::exit(1);
  }
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch()).count();
  for (const auto& m : msgs) {
    const std::string line = fmt::format("{} {}\n", secs, m);
    if (::write(fd, line.data(), line.size()) < 0) std::perror("write");
  }
  ::close(fd);
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int lines = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  const char* base_env = std::getenv("QV_BENCH_DIR");
  const fs::path base = base_env && *base_env ? fs::path(base_env) : fs::temp_directory_path();
  std::string tmpl = (base / "qv-shelllog-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = tmpl;
  const auto msgs = make_messages(lines);

  // One warm-up of each, then alternate so that both see the same machine load.
  shelllog_round(dir / "warm", msgs);
  plain_round(dir / "warm.txt", msgs);
  std::vector<double> log_times, plain_times;
  for (int r = 0; r < rounds; ++r) {
    log_times.push_back(shelllog_round(dir / fmt::format("log{}", r), msgs));
    plain_times.push_back(plain_round(dir / fmt::format("plain{}.txt", r), msgs));
  }
  std::error_code ec;
  fs::remove_all(dir, ec);

  const double log_rate = lines / median(log_times), plain_rate = lines / median(plain_times);
  fmt::print("shell log bench: {} lines x {} rounds in {} (median round)\n", lines, rounds, base.string());
  fmt::print("  shell log (open, append, close per line): {:>12.0f} lines/s\n", log_rate);
  fmt::print("  plain append (open once, write per line): {:>12.0f} lines/s\n", plain_rate);
  fmt::print("  ratio shell log / plain append:           {:>12.3f}\n", log_rate / plain_rate);
  return 0;
}
