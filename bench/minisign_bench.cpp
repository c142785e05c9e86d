// Signature verification of an update package: minisign::verify on the bytes in memory (what the
// update client does after a download), and reading the file plus verifying, side by side with
// the minisign tool's own `minisign -V` on the same file, in the same run.
//   minisign_bench [MiB] [rounds]     (default 300 MiB, 5 rounds; QV_BENCH_DIR: the folder)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/update/minisign.h"
#include "core/base/process.h"
#include "support/base64.h"

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

namespace {

// Spawns argv.front() with the remaining entries as its arguments and waits for it. Returns true
// only for exit code 0, and argv must not be empty.
bool run(const std::vector<std::string>& argv) {
  qv::process::Command c;
  c.program = argv.front();
  c.args.assign(argv.begin() + 1, argv.end());
  auto child = qv::process::spawn(c);
  if (!child) return false;
  const auto st = child.value().wait();
  return st && st->code == 0;
}

std::string read_all(const fs::path& p) {
  // The buffer is sized from file_size first and then filled in a single read.
  std::string out(fs::file_size(p), '\0');
  std::ifstream in(p, std::ios::binary);
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class F>
double seconds(F&& f) {
  const auto t0 = clock_type::now();
  f();
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  // Size of the package in MiB. strtoul gives 0 for non-numeric text.
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 300;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const char* base = std::getenv("QV_BENCH_DIR");
  // mkdtemp rewrites the XXXXXX in place. The template is kept as a mutable string, which
  // afterwards names the created folder.
  std::string tmpl = (fs::path(base ? base : fs::temp_directory_path().c_str()) / "qv-minisign-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path dir = tmpl;
  const auto pub = dir / "key.pub", sec = dir / "key.sec", pkg = dir / "package.tar.gz";
  int rc = 0;
  {
    std::vector<char> block(1 << 20);
    // The fixed seed makes the package bytes identical from run to run.
    std::mt19937_64 rng(7);
    std::ofstream out(pkg, std::ios::binary);
    for (std::size_t i = 0; i < mib; ++i) {
      for (auto& c : block) c = static_cast<char>(rng());
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  // -W creates the key pair without a password, so the signing below needs no input.
  if (!run({"minisign", "-G", "-W", "-p", pub.string(), "-s", sec.string()})) return 1;
  // The key file's text, like each signature file below, is passed through qvtest::base64 before
  // the verifier sees it.
  const auto key = qv::minisign::parse_public_key(qvtest::base64(read_all(pub))).value();
  std::printf("package: %zu MiB, %d rounds, median seconds\n", mib, rounds);
  std::printf("%-10s %14s %16s %14s %8s %8s\n", "signature", "ours (memory)", "ours (file+mem)", "minisign -V",
              "mem/-V", "file/-V");
  // The same package is signed twice: once in the default prehashed form and once with -l in the
  // legacy form. Both signatures are verified the same way.
  for (const bool legacy : {false, true}) {
    const auto sig = dir / (legacy ? "legacy.sig" : "prehashed.sig");
    std::vector<std::string> sign = {"minisign", "-S", "-s", sec.string(), "-m", pkg.string(), "-x", sig.string(),
                                     "-t", "timestamp:0\tfile:package.tar.gz"};
    if (legacy) sign.push_back("-l");
    if (!run(sign)) return 1;
    const auto sig_text = qvtest::base64(read_all(sig));
    std::vector<double> mem, file, tool;
    for (int r = 0; r < rounds; ++r) {
      std::string data;
      // The file timing encloses the memory timing. File minus memory is roughly the cost of
      // reading the package, which is read fresh each round.
      file.push_back(seconds([&] {
        data = read_all(pkg);
        mem.push_back(seconds([&] {
          const auto* p = reinterpret_cast<const std::uint8_t*>(data.data());
          // A failed verification does not stop the timings. rc keeps the code (2 for ours, 3 for
          // the tool) and becomes the exit status.
          if (!qv::minisign::verify({p, data.size()}, sig_text, key)) rc = 2;
        }));
      }));
      tool.push_back(seconds([&] {
        if (!run({"minisign", "-V", "-q", "-p", pub.string(), "-m", pkg.string(), "-x", sig.string()})) rc = 3;
      }));
    }
    // Each column is a separate median, so the ratio columns are ratios of medians, not medians of
    // per-round ratios.
    std::printf("%-10s %14.3f %16.3f %14.3f %8.2f %8.2f\n", legacy ? "legacy Ed" : "hashed ED", median(mem),
                median(file), median(tool), median(mem) / median(tool), median(file) / median(tool));
  }
  std::printf("ratios against minisign -V; below 1 is faster\n");
  fs::remove_all(dir);
  if (rc) std::fprintf(stderr, "a verification failed (%d)\n", rc);
  return rc;
}
