// The launcher badge over a private D-Bus, read by a small listener for the LauncherEntry signal.
#include <gtest/gtest.h>

#include "platform/gtk/gtk.desktop.h"
#include "support/dbus_bus.h"

namespace gtk = qv::platform::gtk;
using qvtest::pump_until;

namespace {

auto* const g_bus_env = ::testing::AddGlobalTestEnvironment(new qvtest::PrivateBus);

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
