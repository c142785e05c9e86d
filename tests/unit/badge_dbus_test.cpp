// The launcher badge over a private D-Bus, read by a small listener for the LauncherEntry signal.
#include <gtest/gtest.h>

#include "platform/gtk/gtk.desktop.h"
#include "support/dbus_bus.h"

namespace gtk = qv::platform::gtk;
using qvtest::pump_until;

namespace {

auto* const g_bus_env = ::testing::AddGlobalTestEnvironment(new qvtest::PrivateBus);

struct Update {
  std::string uri;
  std::int64_t count = -1;
  bool visible = false;
  bool operator==(const Update&) const = default;
};

// Collects every Update signal on the bus from a connection of its own, as a dock would.
class Listener {
 public:
  Listener() {
    bus_ = g_dbus_connection_new_for_address_sync(
        g_getenv("DBUS_SESSION_BUS_ADDRESS"),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    EXPECT_TRUE(bus_);
    sub_ = g_dbus_connection_signal_subscribe(bus_, nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr,
                                              nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr);
    // A round trip: the match rule is in place before anything is sent.
    if (GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr))
      g_variant_unref(r);
  }
  ~Listener() {
    g_dbus_connection_signal_unsubscribe(bus_, sub_);
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }
  std::vector<Update> got;

 private:
  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                        gpointer self) {
    Update u;
    const gchar* uri = nullptr;
    GVariant* props = nullptr;
    g_variant_get(params, "(&s@a{sv})", &uri, &props);
    u.uri = uri;
    g_variant_lookup(props, "count", "x", &u.count);
    gboolean vis = FALSE;
    g_variant_lookup(props, "count-visible", "b", &vis);
    u.visible = vis;
    g_variant_unref(props);
    static_cast<Listener*>(self)->got.push_back(u);
  }
  GDBusConnection* bus_ = nullptr;
  guint sub_ = 0;
};

}  // namespace

TEST(BadgeDbus, CountAndRemoval) {
  Listener dock;
  const gtk::Identity id{"io.bellwyn.quorvel", "Quorvel"};
  const std::string uri = "application://io.bellwyn.quorvel.desktop";
  ASSERT_TRUE(gtk::set_badge(id, 3));
  ASSERT_TRUE(gtk::set_badge(id, 0));
  ASSERT_TRUE(gtk::set_badge(id, UINT64_MAX));  // the signal's count is signed: the largest one shows
  ASSERT_TRUE(pump_until([&] { return dock.got.size() == 3; }));
  EXPECT_EQ(dock.got[0], (Update{uri, 3, true}));
  EXPECT_EQ(dock.got[1], (Update{uri, 0, false}));
  EXPECT_EQ(dock.got[2], (Update{uri, INT64_MAX, true}));
}
