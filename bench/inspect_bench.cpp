// Package inspection (update_guard::inspect_package on the package in memory) against `gzip -t`
// on the same file, side by side. The package (~300 MiB, the download limit) is generated in a
// temporary folder in the installed layout and removed afterwards.
//   inspect_bench [rounds]       QV_BENCH_DIR chooses the folder (default: the temp folder)
#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/base/process.h"
#include "core/update/package_guard.h"

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

namespace {

// Parts are added until the compressed output reaches 300 << 20 bytes, that is 300 MiB.
constexpr std::size_t kTarget = 300u << 20;  // compressed size to reach
// Each large part takes 8 MiB of raw bytes. How many parts the package needs depends on how well
// those bytes compress.
constexpr std::size_t kFile = 8u << 20;      // size of each large file before compression

// Real binaries and data from the system's library folder, so that the package compresses and
// inflates like a bundle of executables and scripts does.
class Filler {
 public:
  // Collects the regular, non-symlink files under /usr/lib and skips folders it may not read. The
  // first iteration error ends the walk with what was found so far. Sorting makes the file order
  // repeatable on one machine.
  Filler() {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator("/usr/lib", fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (it->is_regular_file(ec) && !it->is_symlink(ec)) files_.push_back(it->path());
    }
    std::sort(files_.begin(), files_.end());
  }
  // Returns up to n bytes by reading the files in sorted order, wrapping round after the last one,
  // and returns an empty string when there are no files. A part can span files: 8 MiB from a 3 MiB
  // file and a 10 MiB file is 3 + 5 MiB, and the next call resumes the 10 MiB file at its 5 MiB
  // mark.
  std::string next(std::size_t n) {
    std::string out;
    std::vector<char> buf(1 << 20);
    while (out.size() < n && !files_.empty()) {
      // A stream that failed to open, reached end of file or failed a read is replaced by the next
      // file before anything is read. An unopenable file is therefore simply passed over.
      if (!in_.is_open() || !in_) {
        in_ = std::ifstream(files_[next_++ % files_.size()], std::ios::binary);
        continue;
      }
      in_.read(buf.data(), static_cast<std::streamsize>(std::min(buf.size(), n - out.size())));
      out.append(buf.data(), static_cast<std::size_t>(in_.gcount()));
      if (in_.gcount() == 0) in_.close();
    }
    return out;
  }

 private:
  std::vector<fs::path> files_;
  // Index of the next file to open. It grows without bound and is taken modulo the list size.
  std::size_t next_ = 0;
  // Kept open across calls, so consecutive parts continue where the previous one stopped.
  std::ifstream in_;
};

// Directories pass empty data, so only their header is written. For file entries, the size in the
// header must match the bytes written after it.
void add(archive* a, const std::string& path, const std::string& data, int type, int mode) {
  archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, path.c_str());
  archive_entry_set_filetype(e, static_cast<unsigned>(type));
  archive_entry_set_perm(e, static_cast<mode_t>(mode));
  archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
  archive_write_header(a, e);
  if (!data.empty()) archive_write_data(a, data.data(), data.size());
  archive_entry_free(e);
}

// Writes a gzip-compressed pax tar in an application bundle layout. It holds directories, an
// Info.plist, 5000 tiny scripts, and then large executable parts until kTarget is reached.
void make_package(const fs::path& out) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_filter_option(a, "gzip", "compression-level", "6");
  archive_write_set_format_pax_restricted(a);
  archive_write_open_filename(a, out.c_str());
  add(a, "Quorvel.app/", "", AE_IFDIR, 0755);
  add(a, "Quorvel.app/Contents/", "", AE_IFDIR, 0755);
  add(a, "Quorvel.app/Contents/Info.plist",
      "{ CFBundleShortVersionString = \"1.4.0\"; CFBundleIdentifier = io.bellwyn.quorvel; CFBundleExecutable = quorvel; }",
      AE_IFREG, 0644);
  add(a, "Quorvel.app/Contents/MacOS/", "", AE_IFDIR, 0755);
  // Many small files, as a gateway's dependencies are.
  for (int i = 0; i < 5000; ++i)
    add(a, "Quorvel.app/Contents/Resources/quorvel/node_modules/m" + std::to_string(i) + "/index.js",
        "module.exports = " + std::to_string(i) + ";\n", AE_IFREG, 0644);
  Filler filler;
  // archive_filter_bytes with index -1 counts the bytes leaving the outermost filter, that is the
  // compressed bytes written so far. The last part can carry the package past kTarget by up to one
  // compressed part.
  for (int i = 0; archive_filter_bytes(a, -1) < static_cast<la_int64_t>(kTarget); ++i)
    add(a, "Quorvel.app/Contents/MacOS/part" + std::to_string(i), filler.next(kFile), AE_IFREG, 0755);
  archive_write_close(a);
  archive_write_free(a);
}

// The time includes starting gzip and waiting for it. A spawn failure or a non-zero exit aborts,
// so only packages that gzip accepts are timed.
double gzip_test(const fs::path& file) {
  qv::process::Command c;
  c.program = "gzip";
  c.args = {"-t", file.string()};
  const auto t0 = clock_type::now();
  auto child = qv::process::spawn(c);
  if (!child) std::abort();
  const auto st = child.value().wait();
  if (!st || st->code != 0) std::abort();
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// Sorts a copy. For an even count this picks the upper of the two middle values.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // Non-numeric, zero or negative arguments become one round, because atoi gives 0 for text.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const char* base = std::getenv("QV_BENCH_DIR");
  const fs::path dir = fs::path(base ? base : fs::temp_directory_path().string()) /
                       ("qv-inspect-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path pkg = dir / "Quorvel_1.4.0.app.tar.gz";
  make_package(pkg);
  std::ifstream in(pkg, std::ios::binary);
  // The package is read into memory once. inspect_package therefore never touches the disk, while
  // gzip -t reads the file every round.
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const double mib = static_cast<double>(bytes.size()) / (1 << 20);
  const std::span<const std::uint8_t> span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());

  std::vector<double> inspect_s, gzip_s;
  for (int r = 0; r < rounds; ++r) {
    // Alternate, so that a busy moment on the machine hits both.
    gzip_s.push_back(gzip_test(pkg));
    const auto t0 = clock_type::now();
    const auto info = qv::update_guard::inspect_package(span);
    inspect_s.push_back(std::chrono::duration<double>(clock_type::now() - t0).count());
    if (!info.ok()) {
      std::fprintf(stderr, "inspect_package refused the package: %s\n", info.rejection().message.c_str());
      // The folder is removed before returning, so the large package is not left behind after a
      // refusal.
      fs::remove_all(dir);
      return 1;
    }
    std::printf("round %d: inspect_package %.3f s, gzip -t %.3f s\n", r + 1, inspect_s.back(), gzip_s.back());
  }
  fs::remove_all(dir);
  const double a = median(inspect_s), b = median(gzip_s);
  std::printf("package: %.1f MiB (medians of %d rounds)\n", mib, rounds);
  std::printf("inspect_package: %.1f MiB/s\n", mib / a);
  std::printf("gzip -t:         %.1f MiB/s\n", mib / b);
  // b / a equals (mib / a) / (mib / b). Example: gzip -t taking 2.0 s and inspect_package 1.0 s
  // prints 2.00x, and above 1 means inspect_package is faster.
  std::printf("ratio (inspect_package / gzip -t throughput): %.2fx\n", b / a);
  return 0;
}
