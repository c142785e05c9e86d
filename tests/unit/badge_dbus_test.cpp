// The launcher badge over a private D-Bus, read by a small listener for the LauncherEntry signal.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>

#include "platform/gtk/gtk.desktop.h"
#include "support/dbus_bus.h"

namespace gtk = qv::platform::gtk;
using qvtest::pump_until;

namespace {

auto* const g_bus_env = static_cast<qvtest::PrivateBus*>(::testing::AddGlobalTestEnvironment(new qvtest::PrivateBus));

}  // namespace

TEST(BadgeDbus, CountAndRemoval) {
  qvtest::LauncherListener dock;
  const gtk::Identity id{"io.bellwyn.quorvel", "Quorvel"};
  const std::string uri = "application://io.bellwyn.quorvel.desktop";
  ASSERT_TRUE(gtk::set_badge(id, 3));
  ASSERT_TRUE(gtk::set_badge(id, 0));
  ASSERT_TRUE(gtk::set_badge(id, UINT64_MAX));  // the signal's count is signed: the largest one shows
  ASSERT_TRUE(pump_until([&] { return dock.got.size() == 3; }));
  EXPECT_EQ(dock.got[0], (qvtest::LauncherUpdate{uri, 3, true}));
  EXPECT_EQ(dock.got[1], (qvtest::LauncherUpdate{uri, 0, false}));
  EXPECT_EQ(dock.got[2], (qvtest::LauncherUpdate{uri, INT64_MAX, true}));
}

TEST(BadgeDbus, ProgressRisesAndIsCleared) {
  qvtest::LauncherListener dock;
  const gtk::Identity id{"io.bellwyn.quorvel", "Quorvel"};
  const std::string uri = "application://io.bellwyn.quorvel.desktop";
  ASSERT_TRUE(gtk::set_progress(id, 0.0));
  ASSERT_TRUE(gtk::set_progress(id, 0.5));
  ASSERT_TRUE(gtk::set_progress(id, 1.7));  // out of range: shown full
  ASSERT_TRUE(gtk::set_progress(id, std::nullopt));
  ASSERT_TRUE(pump_until([&] { return dock.got.size() == 4; }));
  EXPECT_EQ(dock.got[0], (qvtest::LauncherUpdate{uri, -1, false, 0.0, true}));
  EXPECT_EQ(dock.got[1], (qvtest::LauncherUpdate{uri, -1, false, 0.5, true}));
  EXPECT_EQ(dock.got[2], (qvtest::LauncherUpdate{uri, -1, false, 1.0, true}));
  EXPECT_EQ(dock.got[3], (qvtest::LauncherUpdate{uri, -1, false, 0.0, false}));
}

// A bus that stops reading (the session ending, a daemon stuck): once the socket is full, each
// badge waits a bounded time for its signal to leave and then returns, so the exit path that sends
// the last 0 is never held by it.
TEST(BadgeDbus, ABusThatStopsReadingDoesNotHoldTheCaller) {
  using namespace std::chrono_literals;
  const gtk::Identity id{"io.bellwyn.quorvel", "Quorvel"};
  // Connected first, as the application holds its session connection for its whole run.
  GDBusConnection* held = qvtest::PrivateBus::bus();
  g_bus_env->signal(SIGSTOP);
  auto sender = std::async(std::launch::async, [&] {
    for (int i = 0; i < 100000; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      (void)gtk::set_badge(id, static_cast<std::uint64_t>(i));
      if (std::chrono::steady_clock::now() - t0 > 500ms) return true;  // the socket is full
    }
    return false;
  });
  const bool returned = sender.wait_for(30s) == std::future_status::ready;
  g_bus_env->signal(SIGCONT);
  g_object_unref(held);
  ASSERT_TRUE(returned) << "a badge waited on the stopped bus without end";
  EXPECT_TRUE(sender.get()) << "the socket never filled";
}
