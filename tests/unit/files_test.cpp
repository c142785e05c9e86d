// Reading small outside files: only regular files, each up to its cap, and never blocking.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "core/base/files.h"
#include "support/fake_gateways/harness.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Kind = qv::files::Capped::Kind;
using qvtest::TempDir;

TEST(ReadCapped, OnlySmallRegularFiles) {
  constexpr std::size_t cap = 100;
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    Kind kind;
    std::string text;
  } cases[] = {
      {"fits", [](const fs::path& p) { qvtest::write_file(p, "{\"a\":1}"); }, Kind::Ok, "{\"a\":1}"},
      {"empty", [](const fs::path& p) { qvtest::write_file(p, ""); }, Kind::Ok, ""},
      {"exactly the cap", [](const fs::path& p) { qvtest::write_file(p, std::string(cap, 'a')); }, Kind::Ok,
       std::string(cap, 'a')},
      {"one byte over", [](const fs::path& p) { qvtest::write_file(p, std::string(cap + 1, 'a')); }, Kind::TooLarge,
       "文件超过 100 字节"},
      {"sparse 300 MB",
       [](const fs::path& p) {
         qvtest::write_file(p, "x");
         fs::resize_file(p, 300u << 20);
       },
       Kind::TooLarge, "文件超过 100 字节"},
      {"link to a small file",
       [](const fs::path& p) {
         qvtest::write_file(p.string() + ".real", "ok");
         fs::create_symlink(p.string() + ".real", p);
       },
       Kind::Ok, "ok"},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, Kind::NotRegular,
       "不是普通文件"},
      {"FIFO nobody writes", [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); }, Kind::NotRegular, "不是普通文件"},
      {"directory", [](const fs::path& p) { fs::create_directories(p); }, Kind::NotRegular, "不是普通文件"},
      {"missing", [](const fs::path&) {}, Kind::OsError, "No such file or directory"},
  };
  for (const auto& k : cases) {
    TempDir t;
    const fs::path p = t / "f";
    k.make(p);
    const auto t0 = std::chrono::steady_clock::now();
    const auto r = qv::files::read_capped(p, cap);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s) << k.name;
    EXPECT_EQ(r.kind, k.kind) << k.name;
    EXPECT_EQ(r.text, k.text) << k.name;
  }
}

// The readiness wait's early wake-up: the named file written or renamed into place ends the sleep,
// anything else in the folder does not, and a folder that appears later is watched from then on.
TEST(FileWatch, WakesOnlyForItsFile) {
  using clock = std::chrono::steady_clock;
  TempDir t;
  const fs::path dir = t.path() / "data";
  qv::files::FileWatch watch(dir, "console.json");

  // No folder yet: the plain sleep, never shorter than asked.
  auto t0 = clock::now();
  watch.wait(100ms);
  EXPECT_GE(clock::now() - t0, 100ms);
  fs::create_directories(dir);

  struct Case {
    const char* what;
    std::function<void()> act;
  };
  const auto write = [&](const std::string& name) {
    std::FILE* f = std::fopen((dir / name).c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("{}", f);
    std::fclose(f);
  };
  const Case wakes[] = {
      {"renamed into place",
       [&] {
         write("console.json.tmp");
         fs::rename(dir / "console.json.tmp", dir / "console.json");
       }},
      {"written and closed", [&] { write("console.json"); }},
  };
  watch.wait(1ms);  // the folder exists now: the watch takes hold
  for (const auto& c : wakes) {
    std::thread later([&] {
      std::this_thread::sleep_for(50ms);
      c.act();
    });
    t0 = clock::now();
    watch.wait(60s);
    const auto took = clock::now() - t0;
    later.join();
    EXPECT_LT(took, 30s) << c.what;
  }

  // Another file in the folder leaves the sleep as long as asked.
  std::thread other([&] { write("token"); });
  t0 = clock::now();
  watch.wait(300ms);
  other.join();
  EXPECT_GE(clock::now() - t0, 300ms);
}
