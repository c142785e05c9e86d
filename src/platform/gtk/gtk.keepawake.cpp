// The keep-awake inhibitor: idle system sleep only (the screen may still blank, and a suspend the
// user asks for still happens). The desktop portal first, then the session manager, both with the
// suspend flag; logind's "idle" inhibitor as the fallback. Each is dropped by its owner when this
// process goes: the portal and the session manager watch our bus name, logind our descriptor.
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include "platform/gtk/gtk.desktop.h"

namespace qv::platform::gtk {
namespace {


// Each D-Bus call waits at most this long, so a service that never answers delays take() by up to
// three such waits (portal, session manager, logind) and release() by one.
constexpr int kTimeoutMs = 3000;
constexpr std::uint32_t kSuspendFlag = 4;  // the same bit for the portal and the session manager

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSmName = "org.gnome.SessionManager";
constexpr const char* kSmPath = "/org/gnome/SessionManager";
constexpr const char* kLogindName = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";

// g_bus_get_sync hands back the process's shared connection with a new reference, which every
// caller below unrefs once done with it.
GDBusConnection* bus(GBusType type, GError** err) { return g_bus_get_sync(type, nullptr, err); }

}  // namespace

// A destructor cannot report failure, so the release outcome is dropped; a held inhibitor still
// ends when the process does.
KeepAwake::~KeepAwake() { (void)release(); }

// Asking for the state already held succeeds without a call, so at most one inhibitor is ever held
// and set(true) twice does not stack two.
CallStatus KeepAwake::set(bool on) {
  if (on == held()) return {};
  return on ? take() : release();
}

// Tries the three services in order and stops at the first that answers; only logind's failure is
// reported, since the earlier ones are fallbacks.
CallStatus KeepAwake::take() {
  GError* err = nullptr;
  if (GDBusConnection* session = bus(G_BUS_TYPE_SESSION, &err)) {
    GVariantBuilder opts;
    g_variant_builder_init(&opts, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&opts, "{sv}", "reason", g_variant_new_string(reason_.c_str()));
    // The empty string is the portal's parent-window argument (no window); the returned object
    // path is the request handle that release() later closes.
    GVariant* ret = g_dbus_connection_call_sync(session, kPortalName, kPortalPath, "org.freedesktop.portal.Inhibit",
                                                "Inhibit", g_variant_new("(sua{sv})", "", kSuspendFlag, &opts),
                                                G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr,
                                                nullptr);
    // The portal's error is not collected (null error pointer), so a missing portal falls through
    // quietly to the session manager.
    if (ret) {
      const gchar* handle = nullptr;
      g_variant_get(ret, "(&o)", &handle);
      portal_handle_ = handle;
      g_variant_unref(ret);
      g_object_unref(session);
      kind_ = Kind::Portal;
      return {};
    }
    // The 0 is the session manager's toplevel-window argument; the reply's uint32 cookie is what
    // Uninhibit needs later.
    ret = g_dbus_connection_call_sync(session, kSmName, kSmPath, kSmName, "Inhibit",
                                      g_variant_new("(susu)", id_.app_id.c_str(), 0u, reason_.c_str(), kSuspendFlag),
                                      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr, nullptr);
    g_object_unref(session);
    if (ret) {
      g_variant_get(ret, "(u)", &cookie_);
      g_variant_unref(ret);
      kind_ = Kind::Session;
      return {};
    }
  }
  // err holds something only when the session bus itself was unreachable; it is cleared so the
  // logind call starts with an empty error.
  g_clear_error(&err);

  constexpr const char* kCall = "org.freedesktop.login1.Manager.Inhibit";
  GDBusConnection* system = bus(G_BUS_TYPE_SYSTEM, &err);
  if (!system) {
    auto failed = call_error(kCall, err);
    g_clear_error(&err);
    return failed;
  }
  GUnixFDList* fds = nullptr;
  // logind answers with a handle index into the returned descriptor list; the inhibitor lasts as
  // long as that descriptor stays open.
  GVariant* ret = g_dbus_connection_call_with_unix_fd_list_sync(
      system, kLogindName, kLogindPath, "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", "idle", id_.product.c_str(), reason_.c_str(), "block"), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr, &fds, nullptr, &err);
  g_object_unref(system);
  if (!ret) {
    auto failed = call_error(kCall, err);
    g_clear_error(&err);
    return failed;
  }
  gint32 index = -1;
  g_variant_get(ret, "(h)", &index);
  g_variant_unref(ret);
  int fd = fds ? g_unix_fd_list_get(fds, index, &err) : -1;  // a close-on-exec duplicate
  if (fds) g_object_unref(fds);
  // Covers both a reply with no descriptor list and an index that list does not contain.
  if (fd < 0) {
    auto failed = call_error(kCall, err);
    g_clear_error(&err);
    return failed;
  }
  fd_ = fd;
  kind_ = Kind::Logind;
  return {};
}

CallStatus KeepAwake::release() {
  // Copied before clearing, so the switch still knows what to undo while held() already reports
  // false.
  const Kind kind = kind_;
  kind_ = Kind::None;  // gone whatever the answer: a failed release is not tried again
  GError* err = nullptr;
  switch (kind) {
    case Kind::None:
      return {};
    case Kind::Logind: {
      const int fd = fd_;
      fd_ = -1;
      // A close failure carries errno's text and no numeric code.
      if (::close(fd) != 0) return CallError{"close", g_strerror(errno), std::nullopt};
      return {};
    }
    case Kind::Portal:
    case Kind::Session: {
      const char* call = kind == Kind::Portal ? "org.freedesktop.portal.Request.Close" : "org.gnome.SessionManager.Uninhibit";
      GDBusConnection* session = bus(G_BUS_TYPE_SESSION, &err);
      GVariant* ret = nullptr;
      if (session) {
        ret = kind == Kind::Portal
                  ? g_dbus_connection_call_sync(session, kPortalName, portal_handle_.c_str(),
                                                "org.freedesktop.portal.Request", "Close", nullptr, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr, &err)
                  : g_dbus_connection_call_sync(session, kSmName, kSmPath, kSmName, "Uninhibit",
                                                g_variant_new("(u)", cookie_), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                kTimeoutMs, nullptr, &err);
        g_object_unref(session);
      }
      // ret is also null when the session bus could not be reached; err then holds that connection
      // error instead.
      if (!ret) {
        auto failed = call_error(call, err);
        g_clear_error(&err);
        return failed;
      }
      g_variant_unref(ret);
      return {};
    }
  }
  return {};
}

}  // namespace qv::platform::gtk
