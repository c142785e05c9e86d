// The status-area item over a private D-Bus: registered with a test watcher, read and clicked as a
// panel reads and clicks it (its StatusNotifierItem properties and its dbusmenu), and wired to the
// shell's own handlers.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <mutex>

#include "app/app.h"
#include "app/resident.h"
#include "app/status_area.h"
#include "core/base/texts.h"
#include "platform/gtk/gtk.desktop.h"
#include "support/app_fixture.h"
#include "support/dbus_bus.h"
#include "support/log_lines.h"

using namespace std::chrono_literals;
namespace gtk = qv::platform::gtk;
namespace tx = qv::texts::status_area;
using qvtest::DbusMock;
using qvtest::pump_for;
using qvtest::pump_until;

namespace {

auto* const g_bus_env = ::testing::AddGlobalTestEnvironment(new qvtest::PrivateBus);

// GLib's warnings and criticals in this process: an item without a status area must cause none.
std::atomic<int> g_warnings{0};
GLogWriterOutput count_warnings(GLogLevelFlags level, const GLogField* fields, gsize n, gpointer data) {
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) ++g_warnings;
  return g_log_writer_default(level, fields, n, data);
}
const bool g_writer_set = [] {
  g_log_set_writer_func(count_warnings, nullptr, nullptr);
  return true;
}();

const gtk::Identity kId{"io.bellwyn.quorvel", "Quorvel"};
constexpr const char* kItemIface = "org.kde.StatusNotifierItem";

using Lines = qvtest::LogLines;

std::unique_ptr<DbusMock> watcher() {
  return std::make_unique<DbusMock>("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                    QV_SOURCE_DIR "/tests/support/dbusmock/status_notifier_watcher.py");
}

std::vector<std::string> registered(DbusMock& w) {
  std::vector<std::string> out;
  for (GVariant* av : w.calls_of("RegisterStatusNotifierItem")) {
    GVariant* s = qvtest::arg(av, 0);
    out.emplace_back(g_variant_get_string(s, nullptr));
    g_variant_unref(s);
    g_variant_unref(av);
  }
  return out;
}

std::string own_name() {
  GDBusConnection* c = qvtest::PrivateBus::bus();
  std::string name = g_dbus_connection_get_unique_name(c);
  g_object_unref(c);
  return name;
}

// A call to an object of this very process: its answer needs the default context to run, so the
// call is made asynchronously and the context pumped until it is back.
GVariant* call(const std::string& dest, const char* path, const char* iface, const char* method, GVariant* args,
               const GVariantType* reply = nullptr) {
  struct Answer {
    GVariant* v = nullptr;
    bool done = false;
    std::string err;
  } a;
  GDBusConnection* c = qvtest::PrivateBus::bus();
  g_dbus_connection_call(
      c, dest.c_str(), path, iface, method, args, reply, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        auto* a = static_cast<Answer*>(data);
        GError* err = nullptr;
        a->v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err);
        if (err) a->err = err->message;
        g_clear_error(&err);
        a->done = true;
      },
      &a);
  g_object_unref(c);
  pump_until([&] { return a.done; }, 10s);
  EXPECT_TRUE(a.v) << method << ": " << a.err;
  return a.v;
}

GVariant* prop(const std::string& service, const char* name) {
  GVariant* r = call(service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                     g_variant_new("(ss)", kItemIface, name), G_VARIANT_TYPE("(v)"));
  if (!r) return nullptr;
  GVariant* v = nullptr;
  g_variant_get(r, "(v)", &v);
  g_variant_unref(r);
  return v;
}

std::string str_prop(const std::string& service, const char* name) {
  GVariant* v = prop(service, name);
  if (!v) return "<none>";
  std::string s = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)
                      ? g_variant_get_string(v, nullptr)
                      : g_variant_print(v, FALSE);
  g_variant_unref(v);
  return s;
}

// The tooltip's title and text.
std::pair<std::string, std::string> tooltip(const std::string& service) {
  GVariant* v = prop(service, "ToolTip");
  if (!v) return {};
  const gchar *icon = nullptr, *title = nullptr, *text = nullptr;
  GVariant* pixmaps = nullptr;
  g_variant_get(v, "(&s@a(iiay)&s&s)", &icon, &pixmaps, &title, &text);
  std::pair<std::string, std::string> out{title, text};
  g_variant_unref(pixmaps);
  g_variant_unref(v);
  return out;
}

struct Entry {
  int id = 0;
  std::string label;
  bool enabled = true;
};

// The menu's top level, as a panel reads it before showing it.
std::vector<Entry> menu_entries(const std::string& service, const std::string& path) {
  std::vector<Entry> out;
  GVariant* r = call(service, path.c_str(), "com.canonical.dbusmenu", "GetLayout",
                     g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), G_VARIANT_TYPE("(u(ia{sv}av))"));
  if (!r) return out;
  GVariant* root = g_variant_get_child_value(r, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    Entry e;
    GVariant* props = nullptr;
    GVariant* sub = nullptr;
    g_variant_get(child, "(i@a{sv}@av)", &e.id, &props, &sub);
    const gchar* label = nullptr;
    if (g_variant_lookup(props, "label", "&s", &label)) e.label = label;
    gboolean enabled = TRUE;
    if (g_variant_lookup(props, "enabled", "b", &enabled)) e.enabled = enabled;
    out.push_back(e);
    g_variant_unref(props);
    g_variant_unref(sub);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(r);
  return out;
}

void click(const std::string& service, const std::string& path, int id) {
  if (GVariant* r = call(service, path.c_str(), "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u)))
    g_variant_unref(r);
}

void activate(const std::string& service) {
  if (GVariant* r = call(service, "/StatusNotifierItem", kItemIface, "Activate", g_variant_new("(ii)", 0, 0)))
    g_variant_unref(r);
}

// The registered item's service, once the watcher has it and its menu is served.
std::string wait_registered(DbusMock& w) {
  EXPECT_TRUE(pump_until([&] { return !registered(w).empty(); })) << "not registered";
  const auto names = registered(w);
  return names.empty() ? "" : names.back();
}

const std::vector<qv::platform::StatusEntry> kEntries = {
    {"show", "显示 Quorvel", true}, {"check-update", "检查更新…", false}, {"quit", "退出", true}};

}  // namespace

TEST(StatusDbus, AbsentWithoutAWatcherAndRegisteredWheneverOneAppears) {
  g_warnings = 0;
  Lines lines;
  auto item = gtk::StatusItem::create({kEntries, {}, {}, "Quorvel", "", lines.report()}, kId, "io.bellwyn.quorvel");
  ASSERT_TRUE(item);
  ASSERT_TRUE(pump_until([&] { return lines.count(tx::kNoWatcher) == 1; }));
  pump_for(300ms);
  EXPECT_EQ(lines.size(), 1u);  // one line, nothing else
  EXPECT_EQ(g_warnings, 0);

  // A panel starts later: the item registers under this process's bus name; one that leaves and
  // comes back gets it registered again.
  const std::string registered_line = fmt::format(fmt::runtime(tx::kRegistered), "");
  const std::string prefix = registered_line.substr(0, registered_line.size() - 1);  // without ")"
  for (std::size_t round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    {
      auto w = watcher();
      EXPECT_EQ(wait_registered(*w), own_name());
      ASSERT_TRUE(pump_until([&] { return lines.count_starting(prefix) == round + 1; }));
    }
    ASSERT_TRUE(pump_until([&] { return lines.count(tx::kWatcherGone) == round + 1; }));
  }
  EXPECT_EQ(lines.count(tx::kNoWatcher), 1u);
  EXPECT_EQ(g_warnings, 0);
}

TEST(StatusDbus, APanelReadsTheIconTooltipAndMenuAndClicksThem) {
  auto w = watcher();
  Lines lines;
  std::mutex mu;
  std::vector<std::string> chosen;
  std::atomic<int> activations{0};
  qv::platform::StatusSetup setup{kEntries,
                                  [&](const std::string& id) {
                                    std::lock_guard g(mu);
                                    chosen.push_back(id);
                                  },
                                  [&] { ++activations; },
                                  "Quorvel",
                                  "没有等你处理的事项",
                                  lines.report()};
  auto item = gtk::StatusItem::create(setup, kId, "io.bellwyn.quorvel");
  ASSERT_TRUE(item);
  const auto service = wait_registered(*w);

  EXPECT_EQ(str_prop(service, "Id"), "io.bellwyn.quorvel");
  EXPECT_EQ(str_prop(service, "Title"), "Quorvel");
  EXPECT_EQ(str_prop(service, "Category"), "ApplicationStatus");
  EXPECT_EQ(str_prop(service, "Status"), "Active");
  EXPECT_EQ(str_prop(service, "IconName"), "io.bellwyn.quorvel");
  EXPECT_EQ(str_prop(service, "ItemIsMenu"), "false");

  // The packed artwork for panels without the theme's icon: ARGB in network byte order.
  GVariant* pixmaps = prop(service, "IconPixmap");
  ASSERT_TRUE(pixmaps);
  std::vector<int> sizes;
  for (gsize i = 0; i < g_variant_n_children(pixmaps); ++i) {
    int width = 0, height = 0;
    GVariant* bytes = nullptr;
    g_variant_get_child(pixmaps, i, "(ii@ay)", &width, &height, &bytes);
    gsize n = 0;
    const auto* argb = static_cast<const guchar*>(g_variant_get_fixed_array(bytes, &n, 1));
    EXPECT_EQ(n, static_cast<gsize>(width) * height * 4);
    sizes.push_back(width);
    if (width == 32) {
      GdkPixbuf* pb = gdk_pixbuf_new_from_resource("/qv/icons/png/32.png", nullptr);
      ASSERT_TRUE(pb);
      ASSERT_TRUE(gdk_pixbuf_get_has_alpha(pb));
      const guchar* px = gdk_pixbuf_read_pixels(pb) + 16 * gdk_pixbuf_get_rowstride(pb) + 16 * 4;
      const guchar* got = argb + (16 * 32 + 16) * 4;
      EXPECT_EQ(std::vector<int>({got[0], got[1], got[2], got[3]}), std::vector<int>({px[3], px[0], px[1], px[2]}));
      g_object_unref(pb);
    }
    g_variant_unref(bytes);
  }
  g_variant_unref(pixmaps);
  EXPECT_EQ(sizes, std::vector<int>({16, 24, 32, 48, 64}));

  // The tooltip, and its change announced as a panel expects (from any thread).
  EXPECT_EQ(tooltip(service), std::make_pair(std::string("Quorvel"), std::string("没有等你处理的事项")));
  std::atomic<int> announced{0};
  GDBusConnection* bus = qvtest::PrivateBus::bus();
  const guint sub = g_dbus_connection_signal_subscribe(
      bus, nullptr, kItemIface, "NewToolTip", "/StatusNotifierItem", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer n) {
        ++*static_cast<std::atomic<int>*>(n);
      },
      &announced, nullptr);
  std::thread([&] { item->set_tooltip("Quorvel", "3 项等你处理"); }).join();
  item->set_tooltip("Quorvel", "3 项等你处理");  // unchanged: nothing announced
  ASSERT_TRUE(pump_until([&] { return announced == 1; }));
  pump_for(200ms);
  EXPECT_EQ(announced, 1);
  g_dbus_connection_signal_unsubscribe(bus, sub);
  g_object_unref(bus);
  EXPECT_EQ(tooltip(service).second, "3 项等你处理");

  // The menu through dbusmenu: the three entries in order, each click reaching its identifier.
  const auto menu_path = str_prop(service, "Menu");
  std::vector<Entry> entries;
  ASSERT_TRUE(pump_until([&] { return (entries = menu_entries(service, menu_path)).size() == 3; }));
  EXPECT_EQ(entries[0].label, "显示 Quorvel");
  EXPECT_EQ(entries[1].label, "检查更新…");
  EXPECT_EQ(entries[2].label, "退出");
  EXPECT_TRUE(entries[0].enabled);
  EXPECT_FALSE(entries[1].enabled);
  for (const auto& e : entries) click(service, menu_path, e.id);
  ASSERT_TRUE(pump_until([&] {
    std::lock_guard g(mu);
    return chosen.size() >= 2;
  }));
  pump_for(200ms);
  {
    std::lock_guard g(mu);
    // A greyed entry cannot be chosen.
    EXPECT_EQ(chosen, std::vector<std::string>({"show", "quit"}));
  }

  // A click on the icon itself.
  activate(service);
  EXPECT_EQ(activations, 1);
  EXPECT_EQ(lines.count(tx::kActivated), 1u);
}

namespace {

// The in-memory desktop with the real status-area item on the private bus.
class BusDesktop : public qvtest::FakeDesktop {
 public:
  std::unique_ptr<qv::platform::StatusItem> make_status_item(qv::platform::StatusSetup s) override {
    return gtk::StatusItem::create(std::move(s), kId, "io.bellwyn.quorvel");
  }
};

class StatusShell : public qvtest::AppTest {};

}  // namespace

// The shell's item: its tooltip follows the counts the hub reports to the sink, "显示 Quorvel" and
// a click on the icon show the window, and "退出" is the quit sequence.
TEST_F(StatusShell, TheItemServesTheShell) {
  auto w = watcher();
  app->real_desktop = std::make_shared<BusDesktop>();
  std::atomic<int> checks{0};
  auto actions = qv::menu_actions(sh);
  actions.check_updates = [&](qv::platform::App&) { ++checks; };
  auto sink = qv::AppSink::create(*app, sh->window_front, [] {}, [](std::string_view) {},
                                  qv::status_area::create(*app, sh, actions));
  const auto service = wait_registered(*w);

  EXPECT_EQ(tooltip(service), std::make_pair(std::string(tx::kTooltipTitle), std::string(tx::kTooltipNone)));
  sink->set_counts({2, 1, 0});
  EXPECT_EQ(tooltip(service).second, fmt::format(fmt::runtime(tx::kTooltipCounts), 3, 2, 1, 0));
  sink->set_counts({});
  EXPECT_EQ(tooltip(service).second, tx::kTooltipNone);

  const auto menu_path = str_prop(service, "Menu");
  std::vector<Entry> entries;
  ASSERT_TRUE(pump_until([&] { return (entries = menu_entries(service, menu_path)).size() == 3; }));
  EXPECT_TRUE(entries[1].enabled);  // the update action is there

  click(service, menu_path, entries[0].id);
  ASSERT_TRUE(qvtest::wait_for([&] { return win->count("show") == 1; }));
  activate(service);
  ASSERT_TRUE(qvtest::wait_for([&] { return win->count("show") == 2; }));
  EXPECT_TRUE(wait_log(tx::kActivated));
  click(service, menu_path, entries[1].id);
  ASSERT_TRUE(pump_until([&] { return checks == 1; }));

  // No gateway runs, so no task asks for confirmation: the quit ends at once.
  click(service, menu_path, entries[2].id);
  ASSERT_TRUE(qvtest::wait_for([&] { return !app->exits().empty(); }, 10s));
  EXPECT_TRUE(wait_log(qv::texts::shell::kQuitDone));

  // The exit event drops the item; the watcher's entry goes with its objects.
  sink->release_app();
  sink->set_counts({1, 0, 0});  // nothing left to reach
  {
    GDBusConnection* c = qvtest::PrivateBus::bus();
    struct Answer {
      bool done = false, ok = false;
    } a;
    g_dbus_connection_call(
        c, service.c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kItemIface, "Title"), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer data) {
          auto* a = static_cast<Answer*>(data);
          GVariant* v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, nullptr);
          a->ok = v != nullptr;
          if (v) g_variant_unref(v);
          a->done = true;
        },
        &a);
    g_object_unref(c);
    ASSERT_TRUE(pump_until([&] { return a.done; }));
    EXPECT_FALSE(a.ok);
  }
}
