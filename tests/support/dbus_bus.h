#pragma once
// A private D-Bus daemon for one test program, standing in for both the session and the system bus
// (no service files: nothing is activated), and python-dbusmock servers on it. The tests drive
// GLib's default main context themselves with pump_until, so every D-Bus answer and signal
// is handled at a point the test chooses.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_gateways/harness.h"

namespace qvtest {

inline bool pump_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

// Lets the default context run for `d` (answers that should not come must have had their chance).
inline void pump_for(std::chrono::milliseconds d) {
  pump_until([] { return false; }, d);
}

class PrivateBus : public ::testing::Environment {
 public:
  void SetUp() override {
    const auto conf = dir_ / "bus.conf";
    std::ofstream(conf) << "<busconfig><type>session</type><listen>unix:tmpdir=" << dir_.path().string()
                        << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\"/>"
                           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>";
    const std::string conf_arg = "--config-file=" + conf.string();
    const char* argv[] = {"dbus-daemon", conf_arg.c_str(), "--nofork", "--print-address=1", nullptr};
    GError* err = nullptr;
    daemon_ = g_subprocess_newv(argv, GSubprocessFlags(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_SILENCE), &err);
    ASSERT_TRUE(daemon_) << (err ? err->message : "dbus-daemon");
    GDataInputStream* in = g_data_input_stream_new(g_subprocess_get_stdout_pipe(daemon_));
    gchar* line = g_data_input_stream_read_line(in, nullptr, nullptr, &err);
    g_object_unref(in);
    ASSERT_TRUE(line) << (err ? err->message : "no address");
    address_ = line;
    g_free(line);
    g_setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), TRUE);
    g_setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), TRUE);
    // The shared connections must not end this process when the daemon goes at tear-down.
    for (GBusType t : {G_BUS_TYPE_SESSION, G_BUS_TYPE_SYSTEM}) {
      GDBusConnection* c = g_bus_get_sync(t, nullptr, nullptr);
      ASSERT_TRUE(c);
      g_dbus_connection_set_exit_on_close(c, FALSE);
      g_object_unref(c);
    }
  }
  void TearDown() override {
    if (daemon_) {
      g_subprocess_send_signal(daemon_, SIGTERM);
      g_subprocess_wait(daemon_, nullptr, nullptr);
      g_object_unref(daemon_);
      daemon_ = nullptr;
    }
  }
  // Stops or continues the daemon (SIGSTOP, SIGCONT): a bus that no longer reads.
  void signal(int sig) {
    if (daemon_) g_subprocess_send_signal(daemon_, sig);
  }
  static GDBusConnection* bus() { return g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr); }

 private:
  TempDir dir_;
  GSubprocess* daemon_ = nullptr;
  std::string address_;
};

inline bool name_has_owner(const std::string& name) {
  GDBusConnection* c = PrivateBus::bus();
  GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                            "NameHasOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
                                            G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  g_object_unref(c);
  gboolean has = FALSE;
  if (r) {
    g_variant_get(r, "(b)", &has);
    g_variant_unref(r);
  }
  return has;
}

// One python-dbusmock server from a template, up until destroyed.
class DbusMock {
 public:
  DbusMock(std::string name, std::string path, const std::string& tmpl) : name_(std::move(name)), path_(std::move(path)) {
    const char* argv[] = {"/usr/bin/python3", "-m", "dbusmock", "--template", tmpl.c_str(), nullptr};
    GError* err = nullptr;
    proc_ = g_subprocess_newv(argv, G_SUBPROCESS_FLAGS_STDOUT_SILENCE, &err);  // its call log
    EXPECT_TRUE(proc_) << (err ? err->message : "dbusmock");
    g_clear_error(&err);
    EXPECT_TRUE(wait_for([&] { return name_has_owner(name_); }, std::chrono::seconds(20))) << "mock " << tmpl;
  }
  ~DbusMock() {
    if (!proc_) return;
    g_subprocess_send_signal(proc_, SIGTERM);
    g_subprocess_wait(proc_, nullptr, nullptr);
    g_object_unref(proc_);
    wait_for([&] { return !name_has_owner(name_); });
  }
  DbusMock(const DbusMock&) = delete;
  DbusMock& operator=(const DbusMock&) = delete;

  // A method call on the mock object (its own interface or org.freedesktop.DBus.Mock).
  GVariant* call(const char* iface, const char* method, GVariant* args, const GVariantType* reply = nullptr) {
    GDBusConnection* c = PrivateBus::bus();
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(c, name_.c_str(), path_.c_str(), iface, method, args, reply,
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    g_object_unref(c);
    EXPECT_TRUE(r) << method << ": " << (err ? err->message : "");
    g_clear_error(&err);
    return r;
  }
  // The arguments of every call of `method` so far, oldest first.
  std::vector<GVariant*> calls_of(const char* method) {
    std::vector<GVariant*> out;
    GVariant* r = call("org.freedesktop.DBus.Mock", "GetMethodCalls", g_variant_new("(s)", method), G_VARIANT_TYPE("(a(tav))"));
    if (!r) return out;
    GVariantIter* it = nullptr;
    g_variant_get(r, "(a(tav))", &it);
    guint64 ts = 0;
    GVariant* args = nullptr;
    while (g_variant_iter_next(it, "(t@av)", &ts, &args)) out.push_back(args);
    g_variant_iter_free(it);
    g_variant_unref(r);
    return out;
  }
  void clear_calls() {
    if (GVariant* r = call("org.freedesktop.DBus.Mock", "ClearCalls", nullptr)) g_variant_unref(r);
  }

 private:
  std::string name_, path_;
  GSubprocess* proc_ = nullptr;
};

// Element `i` of an "av" argument list, unboxed.
inline GVariant* arg(GVariant* av, gsize i) {
  GVariant* boxed = g_variant_get_child_value(av, i);
  GVariant* v = g_variant_get_variant(boxed);
  g_variant_unref(boxed);
  return v;
}

struct LauncherUpdate {
  std::string uri;
  std::int64_t count = -1;
  bool visible = false;
  double progress = -1;           // -1: the signal had no progress
  bool progress_visible = false;
  bool operator==(const LauncherUpdate&) const = default;
};

// Collects every Update signal on the bus from a connection of its own, as a dock would.
class LauncherListener {
 public:
  LauncherListener() {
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
  ~LauncherListener() {
    g_dbus_connection_signal_unsubscribe(bus_, sub_);
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }
  std::vector<LauncherUpdate> got;

 private:
  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                        gpointer self) {
    LauncherUpdate u;
    const gchar* uri = nullptr;
    GVariant* props = nullptr;
    g_variant_get(params, "(&s@a{sv})", &uri, &props);
    u.uri = uri;
    g_variant_lookup(props, "count", "x", &u.count);
    gboolean vis = FALSE;
    g_variant_lookup(props, "count-visible", "b", &vis);
    u.visible = vis;
    g_variant_lookup(props, "progress", "d", &u.progress);
    gboolean pvis = FALSE;
    g_variant_lookup(props, "progress-visible", "b", &pvis);
    u.progress_visible = pvis;
    g_variant_unref(props);
    static_cast<LauncherListener*>(self)->got.push_back(u);
  }
  GDBusConnection* bus_ = nullptr;
  guint sub_ = 0;
};


}  // namespace qvtest
