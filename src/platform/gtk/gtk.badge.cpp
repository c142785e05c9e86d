// The launcher badge and progress bar: the com.canonical.Unity.LauncherEntry Update signal on the
// session bus (the process's long-lived shared connection), read by docks and panels that show
// counts and progress.
#include <algorithm>
#include <atomic>
#include <memory>
#include <limits>

#include "platform/gtk/gtk.desktop.h"
#include "platform/gtk/gtk.owned.h"

namespace qv::platform::gtk {

namespace {

constexpr const char* kCall = "com.canonical.Unity.LauncherEntry.Update";
constexpr guint kFlushTimeoutMs = 1000;

// Waits for the connection's queue to reach the bus, for at most kFlushTimeoutMs: a bus that has
// stopped reading must not hold the caller (the exit path among them) for good. The wait runs a
// context of its own, so it works on any thread and dispatches nothing else.
void flush_bounded(GDBusConnection* bus) {
  struct Wait {
    std::atomic<bool> done{false};
  };
  // Shared with the callback: after a timeout it may still run, when the flush ends at last.
  auto* wait = new std::shared_ptr<Wait>(std::make_shared<Wait>());
  auto mine = *wait;
  GOwned<GMainContext, g_main_context_unref> owned_ctx(g_main_context_new());
  GMainContext* ctx = owned_ctx.get();
  g_main_context_push_thread_default(ctx);
  g_dbus_connection_flush(
      bus, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        std::unique_ptr<std::shared_ptr<Wait>> w(static_cast<std::shared_ptr<Wait>*>(data));
        g_dbus_connection_flush_finish(G_DBUS_CONNECTION(src), res, nullptr);
        (*w)->done = true;
      },
      wait);
  bool timed_out = false;
  GOwned<GSource, g_source_unref> owned_timer(g_timeout_source_new(kFlushTimeoutMs));
  GSource* timer = owned_timer.get();
  g_source_set_callback(
      timer,
      [](gpointer data) -> gboolean {
        *static_cast<bool*>(data) = true;
        return G_SOURCE_REMOVE;
      },
      &timed_out, nullptr);
  g_source_attach(timer, ctx);
  while (!mine->done && !timed_out) g_main_context_iteration(ctx, TRUE);
  g_source_destroy(timer);
  g_main_context_pop_thread_default(ctx);
}

// Emits one Update signal with the properties in `props` (an a{sv} builder, consumed).
CallStatus emit_update(const Identity& id, GVariantBuilder* props) {
  GError* err = nullptr;
  gobj<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err));
  if (!bus) {
    g_variant_builder_clear(props);
    auto failed = call_error(kCall, err);
    g_clear_error(&err);
    return failed;
  }
  // An object path of our own: "/" and the application id with its dots as separators.
  std::string path = "/" + id.app_id;
  std::replace(path.begin(), path.end(), '.', '/');
  std::replace(path.begin(), path.end(), '-', '_');
  const std::string uri = "application://" + id.app_id + ".desktop";
  const bool ok = g_dbus_connection_emit_signal(bus.get(), nullptr, path.c_str(), "com.canonical.Unity.LauncherEntry",
                                                "Update", g_variant_new("(sa{sv})", uri.c_str(), props), &err);
  // Out before returning: the last one (0 at quit) must leave before the process does.
  if (ok) flush_bounded(bus.get());
  if (!ok) {
    auto failed = call_error(kCall, err);
    g_clear_error(&err);
    return failed;
  }
  return {};
}

}  // namespace

CallStatus set_badge(const Identity& id, std::uint64_t count) {
  const auto shown = static_cast<gint64>(std::min<std::uint64_t>(count, std::numeric_limits<gint64>::max()));
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(shown));
  g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(count > 0));
  return emit_update(id, &props);
}

CallStatus set_progress(const Identity& id, std::optional<double> fraction) {
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  // A hidden bar also goes back to 0, so a dock that ignores the visibility shows nothing stale.
  const double shown = fraction ? std::clamp(*fraction, 0.0, 1.0) : 0.0;
  g_variant_builder_add(&props, "{sv}", "progress", g_variant_new_double(shown));
  g_variant_builder_add(&props, "{sv}", "progress-visible", g_variant_new_boolean(fraction.has_value()));
  return emit_update(id, &props);
}

}  // namespace qv::platform::gtk
