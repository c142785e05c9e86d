// The status-area item: an org.kde.StatusNotifierItem object of our own over GDBus, with its menu
// served by libdbusmenu-glib. libayatana-appindicator3, the library Debian offers for such items,
// has no tooltip and needs a GtkMenu (and falls back to a legacy tray icon where no status area
// runs); the item itself is a handful of properties, so we export it directly and keep the tooltip
// with the hub's counts, the menu without GTK, and plain absence where no watcher runs.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include <mutex>

#include "platform/gtk/gtk.desktop.h"
#include "platform/gtk/gtk.shell.h"

namespace qv::platform::gtk {

using Code = ServiceEvent::Code;

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherIface = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemIface = "org.kde.StatusNotifierItem";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kIconResources = "/qv/icons/png/";
// Panels draw the item at 16 to 48 pixels (twice that when scaled); larger artwork only weighs
// down every property read.
constexpr int kPixmapSizes[] = {16, 24, 32, 48, 64};
// How long the item waits for its menu to be served before it registers without (50 ms steps).
constexpr int kMenuProbes = 40;
constexpr guint kMenuProbeStepMs = 50;

constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

GDBusInterfaceInfo* item_interface() {
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  return node->interfaces[0];
}

// The packed artwork as the item's pixmaps: ARGB32 in network byte order, one per size.
GVariant* packed_pixmaps() {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
  for (int size : kPixmapSizes) {
    const std::string path = kIconResources + std::to_string(size) + ".png";
    GdkPixbuf* pb = gdk_pixbuf_new_from_resource(path.c_str(), nullptr);
    if (!pb) continue;
    const int w = gdk_pixbuf_get_width(pb), h = gdk_pixbuf_get_height(pb);
    const int stride = gdk_pixbuf_get_rowstride(pb), channels = gdk_pixbuf_get_n_channels(pb);
    const bool alpha = gdk_pixbuf_get_has_alpha(pb);
    const guchar* px = gdk_pixbuf_read_pixels(pb);
    std::string argb;
    argb.reserve(static_cast<std::size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const guchar* p = px + y * stride + x * channels;
        argb += static_cast<char>(alpha ? p[3] : 0xff);
        argb.append(reinterpret_cast<const char*>(p), 3);
      }
    }
    g_object_unref(pb);
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    g_variant_builder_add(&b, "(ii@ay)", w, h, bytes);
  }
  return g_variant_ref_sink(g_variant_builder_end(&b));
}

GVariant* no_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

}  // namespace

struct StatusItem::State {
  StatusSetup setup;
  Identity id;
  std::string icon_name;
  GDBusConnection* bus = nullptr;
  GVariant* pixmaps = nullptr;
  DbusmenuServer* menu = nullptr;
  guint object_id = 0, watch_id = 0;
  // On the main context only: whether the watcher was looked for yet, whether we registered, and
  // whether the menu was seen served.
  bool looked = false, registered = false, menu_served = false;

  std::mutex mu;  // guards the tooltip
  std::string tip_title, tip_text;

  ~State() {
    if (pixmaps) g_variant_unref(pixmaps);
    if (bus) g_object_unref(bus);
  }
  void report(ServiceEvent::Code code, std::vector<std::string> values = {}) const {
    if (setup.report) setup.report(ServiceEvent{code, std::move(values)});
  }
};

namespace {

using State = StatusItem::State;
using WeakState = std::weak_ptr<State>;

void drop_weak(gpointer data) { delete static_cast<WeakState*>(data); }

GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                       gpointer data) {
  auto st = static_cast<WeakState*>(data)->lock();
  if (!st) return nullptr;
  const std::string_view p(name);
  if (p == "Category") return g_variant_new_string("ApplicationStatus");
  if (p == "Id") return g_variant_new_string(st->id.app_id.c_str());
  if (p == "Title") return g_variant_new_string(st->id.product.c_str());
  if (p == "Status") return g_variant_new_string("Active");
  if (p == "WindowId") return g_variant_new_int32(0);
  // The product icon by name: a panel that draws symbolic icons asks the theme for
  // "<name>-symbolic", which the installed copy ships beside the coloured one.
  if (p == "IconName") return g_variant_new_string(st->icon_name.c_str());
  if (p == "IconPixmap") return g_variant_ref(st->pixmaps);
  if (p == "ToolTip") {
    std::lock_guard g(st->mu);
    return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), st->tip_title.c_str(), st->tip_text.c_str());
  }
  if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (p == "Menu") return g_variant_new_object_path(kMenuPath);
  if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return no_pixmaps();
  return g_variant_new_string("");  // IconThemePath, OverlayIconName, AttentionIconName, AttentionMovieName
}

void method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                 GDBusMethodInvocation* inv, gpointer data) {
  auto st = static_cast<WeakState*>(data)->lock();
  // A left click on the icon; the menu is the panel's own business (it reads it over dbusmenu).
  if (st && std::string_view(method) == "Activate") {
    st->report(Code::StatusActivated);
    if (st->setup.activate) st->setup.activate();
  }
  g_dbus_method_invocation_return_value(inv, nullptr);
}

const GDBusInterfaceVTable kVTable = {method_call, get_property, nullptr, {}};

struct Chosen {
  WeakState st;
  std::string id;
};

void on_item_activated(DbusmenuMenuitem* mi, guint, gpointer data) {
  // The server passes on events for greyed entries too.
  if (!dbusmenu_menuitem_property_get_bool(mi, DBUSMENU_MENUITEM_PROP_ENABLED)) return;
  auto* c = static_cast<Chosen*>(data);
  auto st = c->st.lock();
  if (st && st->setup.chosen) st->setup.chosen(c->id);
}

void drop_chosen(gpointer data, GClosure*) { delete static_cast<Chosen*>(data); }

DbusmenuServer* make_menu(const std::shared_ptr<State>& st) {
  DbusmenuServer* server = dbusmenu_server_new(kMenuPath);
  DbusmenuMenuitem* root = dbusmenu_menuitem_new();
  for (const auto& e : st->setup.menu) {
    DbusmenuMenuitem* item = dbusmenu_menuitem_new();
    dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, e.label.c_str());
    dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, e.enabled);
    g_signal_connect_data(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_item_activated),
                          new Chosen{st, e.id}, drop_chosen, GConnectFlags(0));
    dbusmenu_menuitem_child_append(root, item);
    g_object_unref(item);
  }
  dbusmenu_server_set_root(server, root);
  g_object_unref(root);
  return server;
}

void on_registered(GObject* src, GAsyncResult* res, gpointer data) {
  std::unique_ptr<std::pair<WeakState, std::string>> call(static_cast<std::pair<WeakState, std::string>*>(data));
  GError* err = nullptr;
  GVariant* ret = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err);
  auto st = call->first.lock();
  if (ret) g_variant_unref(ret);
  if (st) {
    if (ret) {
      st->registered = true;
      st->report(Code::StatusRegistered, {call->second});
    } else {
      st->report(Code::StatusRegisterFailed, with_error({}, err));
    }
  }
  g_clear_error(&err);
}

void register_with(const std::shared_ptr<State>& st, const std::string& watcher) {
  g_dbus_connection_call(st->bus, watcher.c_str(), kWatcherPath, kWatcherIface, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", g_dbus_connection_get_unique_name(st->bus)), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_registered,
                         new std::pair<WeakState, std::string>(st, watcher));
}

// libdbusmenu exports the menu once its own look-up of the bus ends, which runs on a worker thread:
// a panel told of the item before that finds no menu. The item asks itself for the menu first.
struct MenuProbe {
  WeakState st;
  std::string watcher;
  int tries = 0;
};

void probe_menu(MenuProbe* p);

void on_menu_probe(GObject* src, GAsyncResult* res, gpointer data) {
  auto* p = static_cast<MenuProbe*>(data);
  GVariant* ret = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, nullptr);
  if (ret) g_variant_unref(ret);
  auto st = p->st.lock();
  if (st && !ret && ++p->tries < kMenuProbes) {
    GSource* later = g_timeout_source_new(kMenuProbeStepMs);
    g_source_set_callback(
        later,
        [](gpointer d) {
          probe_menu(static_cast<MenuProbe*>(d));
          return G_SOURCE_REMOVE;
        },
        p, nullptr);
    GMainContext* ctx = g_main_context_ref_thread_default();
    g_source_attach(later, ctx);
    g_main_context_unref(ctx);
    g_source_unref(later);
    return;
  }
  if (st) {
    st->menu_served = ret != nullptr;
    register_with(st, p->watcher);
  }
  delete p;
}

void probe_menu(MenuProbe* p) {
  auto st = p->st.lock();
  if (!st) {
    delete p;
    return;
  }
  g_dbus_connection_call(st->bus, g_dbus_connection_get_unique_name(st->bus), kMenuPath,
                         "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "com.canonical.dbusmenu", "Version"), nullptr, G_DBUS_CALL_FLAGS_NONE,
                         -1, nullptr, on_menu_probe, p);
}

// Every appearance of a watcher (a panel started or restarted) gets the item registered anew.
void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
  auto st = static_cast<WeakState*>(data)->lock();
  if (!st) return;
  st->looked = true;
  if (st->menu_served) {
    register_with(st, owner);
  } else {
    probe_menu(new MenuProbe{st, owner, 0});
  }
}

void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
  auto st = static_cast<WeakState*>(data)->lock();
  if (!st) return;
  if (!st->looked) {
    st->report(Code::StatusNoWatcher);
  } else if (st->registered) {
    st->report(Code::StatusWatcherGone);
  }
  st->looked = true;
  st->registered = false;
}

}  // namespace

std::unique_ptr<StatusItem> StatusItem::create(StatusSetup setup, Identity id, std::string icon_name) {
  auto st = std::make_shared<State>();
  st->setup = std::move(setup);
  st->id = std::move(id);
  st->icon_name = std::move(icon_name);
  st->tip_title = st->setup.tooltip_title;
  st->tip_text = st->setup.tooltip_text;
  GError* err = nullptr;
  st->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!st->bus) {
    st->report(Code::StatusNoBus, with_error({}, err));
    g_clear_error(&err);
    return nullptr;
  }
  st->pixmaps = packed_pixmaps();
  st->object_id = g_dbus_connection_register_object(st->bus, kItemPath, item_interface(), &kVTable,
                                                    new WeakState(st), drop_weak, &err);
  if (!st->object_id) {
    st->report(Code::StatusRegisterFailed, with_error({}, err));
    g_clear_error(&err);
    return nullptr;
  }
  st->menu = make_menu(st);
  st->watch_id = g_bus_watch_name_on_connection(st->bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                on_watcher_appeared, on_watcher_vanished, new WeakState(st), drop_weak);
  return std::unique_ptr<StatusItem>(new StatusItem(st));
}

StatusItem::~StatusItem() {
  // The menu server and the watch belong to the main context; the process's last moments may drop
  // the item elsewhere, when there is no loop left to hand it to.
  auto st = st_;
  auto teardown = [st] {
    g_bus_unwatch_name(st->watch_id);
    g_dbus_connection_unregister_object(st->bus, st->object_id);
    g_clear_object(&st->menu);
  };
  if (!post_main(teardown)) teardown();
}

void StatusItem::set_tooltip(const std::string& title, const std::string& text) {
  {
    std::lock_guard g(st_->mu);
    if (st_->tip_title == title && st_->tip_text == text) return;
    st_->tip_title = title;
    st_->tip_text = text;
  }
  g_dbus_connection_emit_signal(st_->bus, nullptr, kItemPath, kItemIface, "NewToolTip", nullptr, nullptr);
}

}  // namespace qv::platform::gtk
