// The launcher badge: the com.canonical.Unity.LauncherEntry Update signal on the session bus (the
// process's long-lived shared connection), read by docks and panels that show counts.
#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "core/texts.h"
#include "platform/gtk/gtk.desktop.h"

namespace qv::platform::gtk {

Status set_badge(const Identity& id, std::uint64_t count) {
  constexpr const char* kCall = "com.canonical.Unity.LauncherEntry.Update";
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    auto text = fmt::format(fmt::runtime(texts::desktop::kCallFailed), kCall, err_text(err));
    g_clear_error(&err);
    return Err{text};
  }
  // An object path of our own: "/" and the application id with its dots as separators.
  std::string path = "/" + id.app_id;
  std::replace(path.begin(), path.end(), '.', '/');
  std::replace(path.begin(), path.end(), '-', '_');
  const auto shown = static_cast<gint64>(std::min<std::uint64_t>(count, std::numeric_limits<gint64>::max()));
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(shown));
  g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(count > 0));
  const std::string uri = "application://" + id.app_id + ".desktop";
  const bool ok = g_dbus_connection_emit_signal(bus, nullptr, path.c_str(), "com.canonical.Unity.LauncherEntry",
                                                "Update", g_variant_new("(sa{sv})", uri.c_str(), &props), &err);
  // Out before returning: the last one (0 at quit) must leave before the process does.
  if (ok) g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  if (!ok) {
    auto text = fmt::format(fmt::runtime(texts::desktop::kCallFailed), kCall, err_text(err));
    g_clear_error(&err);
    return Err{text};
  }
  return {};
}

}  // namespace qv::platform::gtk
