// The first stage's single-instance check on a private session bus: the name it takes leaves
// GApplication primary on the same connection, and a second launch's request waits for a primary
// that owns the name but has not exported its actions yet.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "start/instance.h"
#include "support/dbus_bus.h"

namespace {

auto* const g_bus_env = ::testing::AddGlobalTestEnvironment(new qvtest::PrivateBus);

using namespace std::chrono_literals;

constexpr const char* kId = "io.example.quorvel-test";

TEST(StartInstance, TheClaimedNameLeavesGApplicationPrimaryAndASecondLaunchWaitsForItsActions) {
  EXPECT_EQ(qv::start::object_path(kId), "/io/example/quorvel_test");
  ASSERT_EQ(qv::start::claim(kId), qv::start::Role::Primary);
  EXPECT_EQ(qv::start::claim(kId), qv::start::Role::Primary);  // already the owner: still primary

  // Another connection (another copy) finds the name taken.
  GError* err = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  ASSERT_TRUE(address);
  GDBusConnection* other = g_dbus_connection_new_for_address_sync(
      address, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  g_free(address);
  ASSERT_TRUE(other) << (err ? err->message : "");
  GVariant* reply = g_dbus_connection_call_sync(other, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                "RequestName", g_variant_new("(su)", kId, 4u), G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  ASSERT_TRUE(reply);
  guint32 answer = 0;
  g_variant_get(reply, "(u)", &answer);
  g_variant_unref(reply);
  EXPECT_EQ(answer, 3u);  // EXISTS

  // The request comes while the name's owner has no object yet (its window stage still loading):
  // it is asked again until the actions are there.
  std::atomic<bool> done{false};
  std::optional<qv::start::HandOver> result;
  qv::platform::Launch launch{"token-1", ""};
  std::thread second([&] {
    result = qv::start::ask_primary_to_show(kId, launch, 5s);
    done = true;
  });
  qvtest::pump_for(300ms);
  EXPECT_FALSE(done);

  GApplication* app = g_application_new(kId, G_APPLICATION_DEFAULT_FLAGS);
  std::atomic<int> shown{0};
  GSimpleAction* show = g_simple_action_new("show-main", nullptr);
  g_signal_connect(show, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer n) {
                     ++*static_cast<std::atomic<int>*>(n);
                   }),
                   &shown);
  g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(show));
  g_object_unref(show);
  ASSERT_TRUE(g_application_register(app, nullptr, &err)) << (err ? err->message : "");
  EXPECT_FALSE(g_application_get_is_remote(app));  // GLib counts ALREADY_OWNER as primary

  EXPECT_TRUE(qvtest::pump_until([&] { return done.load(); }, 10s));
  second.join();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, qv::start::HandOver::Shown);
  EXPECT_EQ(shown, 1);

  // The running copy went away before it was asked: this one takes the name and goes on as primary.
  std::thread late([&] { result = qv::start::ask_primary_to_show("io.example.gone", launch, 2s); });
  late.join();
  EXPECT_EQ(*result, qv::start::HandOver::NowPrimary);
  EXPECT_EQ(qv::start::claim("io.example.gone"), qv::start::Role::Primary);
  g_object_unref(app);
  g_object_unref(other);
}

}  // namespace
