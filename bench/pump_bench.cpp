// Output pump throughput against a plain copy of the same stream into a file, side by side.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/hosting/output.h"

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

namespace {

// All three streams have this many lines, and it is the numerator of the klines/s figures.
constexpr int kLines = 1'000'000;

// `bad_every`: every n-th line carries a byte that is not UTF-8 (0: none).
std::string make_stream(int bad_every = 0) {
  std::string s;
  // About 80 bytes per line, so building the stream rarely needs to regrow the string.
  s.reserve(static_cast<std::size_t>(kLines) * 80);
  for (int i = 0; i < kLines; ++i) {
    if (bad_every && i % bad_every == 0)
      s += "binary \xff\xfe output " + std::to_string(i) + "\n";
    else if (i % 10 == 0)
      s += "[gateway] 任务 " + std::to_string(i) + " 已完成,耗时 12ms\r\n";
    else
      s += "2026-01-01T00:00:00.000Z info http GET /api/overview 200 " + std::to_string(i) + " bytes=1234\n";
  }
  return s;
}

// The writer thread's side. It writes at most 64 KiB per call and stops on an error. It always
// closes the write end, which lets the reader see end of stream; without that the reader would
// never return.
void feed(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, std::min<std::size_t>(data.size() - off, 1 << 16));
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// The baseline reader copies into an append-mode file with no line processing until end of stream,
// then closes both descriptors.
void plain_copy(int in, const fs::path& path) {
  int out = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  char buf[65536];
  for (ssize_t n; (n = ::read(in, buf, sizeof buf)) > 0;) {
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, static_cast<std::size_t>(n - off));
      if (w <= 0) break;
      off += w;
    }
  }
  ::close(out);
  ::close(in);
}

// The time runs from starting the writer to both ends finishing. The pipe's buffer lets writing
// and reading overlap.
template <class F>
double timed_run(const std::string& data, F&& consume) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) std::abort();
  const auto t0 = clock_type::now();
  // std::cref hands `data` to the thread by reference. It stays valid because join comes before
  // returning.
  std::thread writer(feed, p[1], std::cref(data));
  consume(p[0]);
  writer.join();
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

struct Figures {
  double copy_s, pump_s;
};

// `cap`: gateway.log's rotation size (the pump's own default, or none).
Figures measure(const fs::path& dir, const std::string& data, std::uintmax_t cap = qv::gateway::kLogCap) {
  std::vector<double> copy_s, pump_s;
  for (int round = 0; round < 5; ++round) {
    // All old files are removed before each round, so every round starts empty and rotation
    // happens at the same points.
    fs::remove(dir / "copy.log");
    fs::remove(dir / "gateway.log");
    fs::remove(dir / "gateway.log.1");
    copy_s.push_back(timed_run(data, [&](int fd) { plain_copy(fd, dir / "copy.log"); }));
    auto tail = std::make_shared<qv::gateway::OutputTail>();
    // With cap set to UINTMAX_MAX the log never reaches its rotation size.
    auto log = std::make_shared<qv::gateway::LogFile>(dir / "gateway.log", cap);
    pump_s.push_back(timed_run(data, [&](int fd) { qv::gateway::pump(fd, log, tail); }));
  }
  std::sort(copy_s.begin(), copy_s.end());
  std::sort(pump_s.begin(), pump_s.end());
  return {copy_s[copy_s.size() / 2], pump_s[pump_s.size() / 2]};
}

void print(const char* title, const std::string& data, const Figures& f) {
  const double mib = static_cast<double>(data.size()) / (1 << 20);
  std::printf("%s: %d lines, %.1f MiB, 5 rounds, median\n", title, kLines, mib);
  // klines/s is lines / seconds / 1000. For example, 1,000,000 lines in 0.5 s gives 2000.
  std::printf("  plain copy into a file : %8.0f klines/s  %7.1f MiB/s  (%.3f s)\n", kLines / f.copy_s / 1e3,
              mib / f.copy_s, f.copy_s);
  std::printf("  gateway::pump          : %8.0f klines/s  %7.1f MiB/s  (%.3f s)\n", kLines / f.pump_s / 1e3,
              mib / f.pump_s, f.pump_s);
  std::printf("  pump / plain copy time : %.2fx\n", f.pump_s / f.copy_s);
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("qv-pump-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // gateway.log is rotated at 5 MiB while the pump writes, so these runs include ~13 rotations.
  const std::string text = make_stream();
  print("text (10% Chinese lines ending in \\r\\n)", text, measure(dir, text));
  // Set beside the first run, the difference is the cost of the rotations alone.
  print("same, gateway.log never rotated", text, measure(dir, text, UINTMAX_MAX));
  // A gateway that also prints binary: 1 line in 100 is not UTF-8 and is written with U+FFFD.
  const std::string binary = make_stream(100);
  // Binary lines are rewritten as they pass through the pump, so this run shows the cost of that
  // repair.
  print("with binary (1% of lines not UTF-8)", binary, measure(dir, binary));
  fs::remove_all(dir);
}
