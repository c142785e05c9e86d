// The window-state file of the GTK backend: read only when it is a small regular file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "platform/gtk/gtk.shell.h"
#include "support/fake_gateways/harness.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace gtk = qv::platform::gtk;
using qvtest::TempDir;

TEST(WindowState, ReadsOnlyASmallRegularFile) {
  TempDir t;
  const fs::path file = t / ".window-state.json";
  ASSERT_TRUE(gtk::save_window_state(file, gtk::WinState{900, 600, 10, 20, true, false}));
  auto st = gtk::load_window_state(file);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->width, 900);
  EXPECT_EQ(st->height, 600);
  EXPECT_EQ(st->x, 10);
  EXPECT_TRUE(st->maximized);

  // A link to /dev/zero, a FIFO nobody writes and a 300 MB file: the defaults, at once.
  const std::function<void()> hostile[] = {
      [&] { fs::create_symlink("/dev/zero", file); },
      [&] { ::mkfifo(file.c_str(), 0600); },
      [&] {
        qvtest::write_file(file, R"({"width":900,"height":600})");
        fs::resize_file(file, 300u << 20);
      },
  };
  for (const auto& make : hostile) {
    fs::remove(file);
    make();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(gtk::load_window_state(file));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  }
}
