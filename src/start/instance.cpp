#include "start/instance.h"

#include <gio/gio.h>

#include <algorithm>
#include <thread>

namespace qv::start {
namespace {

// org.freedesktop.DBus.RequestName's answers.
constexpr guint32 kPrimaryOwner = 1;
constexpr guint32 kExists = 3;
constexpr guint32 kAlreadyOwner = 4;

// The process-wide session connection, or null. Held for the rest of the process: the name goes
// with the connection, and GApplication gets this same one from g_bus_get_sync.
GDBusConnection* session_bus() {
  static GDBusConnection* bus = [] {
    GError* err = nullptr;
    GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    g_clear_error(&err);
    return c;
  }();
  return bus;
}

Role request_name(GDBusConnection* bus, const std::string& app_id) {
  GError* err = nullptr;
  GVariant* ret = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                              "RequestName", g_variant_new("(su)", app_id.c_str(), 0x4u /* DO_NOT_QUEUE */),
                                              G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
  if (!ret) {
    g_clear_error(&err);
    return Role::NoBus;
  }
  guint32 answer = 0;
  g_variant_get(ret, "(u)", &answer);
  g_variant_unref(ret);
  if (answer == kPrimaryOwner || answer == kAlreadyOwner) return Role::Primary;
  if (answer == kExists) return Role::Secondary;
  return Role::NoBus;
}

bool owner_gone(const GError* err) {
  return g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
         g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
}

}  // namespace

Role claim(const std::string& app_id) {
  GDBusConnection* bus = session_bus();
  return bus ? request_name(bus, app_id) : Role::NoBus;
}

std::string object_path(const std::string& app_id) {
  std::string path = "/" + app_id;
  for (char& c : path) {
    if (c == '.') c = '/';
    if (c == '-') c = '_';
  }
  return path;
}

HandOver ask_primary_to_show(const std::string& app_id, const platform::Launch& launch, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  GDBusConnection* bus = session_bus();
  if (!bus) return HandOver::NoAnswer;
  const auto until = Clock::now() + limit;
  const std::string path = object_path(app_id);
  // As the other copy's GTK would send it: the older startup id under its own key, and a token
  // under the newer name in the same field, which the receiving toolkit hands to the display.
  const std::string& startup = launch.activation_token.empty() ? launch.startup_id : launch.activation_token;
  for (;;) {
    GVariantBuilder data;
    g_variant_builder_init(&data, G_VARIANT_TYPE_VARDICT);
    if (!startup.empty()) g_variant_builder_add(&data, "{sv}", "desktop-startup-id", g_variant_new_string(startup.c_str()));
    if (!launch.activation_token.empty()) {
      g_variant_builder_add(&data, "{sv}", "activation-token", g_variant_new_string(launch.activation_token.c_str()));
    }
    GVariant* params = g_variant_new("(s@av@a{sv})", "show-main", g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0),
                                     g_variant_builder_end(&data));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    GError* err = nullptr;
    GVariant* ret = g_dbus_connection_call_sync(bus, app_id.c_str(), path.c_str(), "org.gtk.Actions", "Activate", params,
                                                nullptr, G_DBUS_CALL_FLAGS_NONE, static_cast<int>(std::max<long>(left, 1)),
                                                nullptr, &err);
    if (ret) {
      g_variant_unref(ret);
      return HandOver::Shown;
    }
    // Anything else (most often: the name is there, its object or actions are not yet, because
    // the other copy is still loading its window stage) is asked again shortly.
    const bool gone = owner_gone(err);
    g_clear_error(&err);
    if (gone && request_name(bus, app_id) == Role::Primary) return HandOver::NowPrimary;
    if (Clock::now() >= until) return HandOver::NoAnswer;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
}

}  // namespace qv::start
