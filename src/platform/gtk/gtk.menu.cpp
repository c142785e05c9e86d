// The application menu: the plain description turned into a GMenu menu bar with one application
// action per entry, installed on the GtkApplication (shown in its windows, exported on the session
// bus), and the about panel.
#include <atomic>
#include <set>

#include "platform/gtk/gtk.owned.h"
#include "platform/gtk/gtk.shell.h"

namespace qv::platform::gtk {
namespace {

// Our entries are "app.menu-<id>"; the backend's own are "app.qv-<name>", so the two never meet.
constexpr const char* kOwnPrefix = "menu-";

struct PredefinedInfo {
  Predefined what;
  const char* action;
  const char* accel;  // nullptr: none
};

// The desktop's usual accelerators for the standard entries.
constexpr PredefinedInfo kPredefined[] = {
    {Predefined::About, "qv-about", nullptr},
    {Predefined::Hide, "qv-hide", nullptr},
    {Predefined::CloseWindow, "qv-close-window", "<Control>w"},
    {Predefined::Undo, "qv-undo", "<Control>z"},
    {Predefined::Redo, "qv-redo", "<Control><Shift>z"},
    {Predefined::Cut, "qv-cut", "<Control>x"},
    {Predefined::Copy, "qv-copy", "<Control>c"},
    {Predefined::Paste, "qv-paste", "<Control>v"},
    {Predefined::SelectAll, "qv-select-all", "<Control>a"},
    {Predefined::FullScreen, "qv-full-screen", "F11"},
    {Predefined::Minimize, "qv-minimize", nullptr},
    {Predefined::Zoom, "qv-zoom", nullptr},
};

const PredefinedInfo& info_of(Predefined p) {
  for (const auto& i : kPredefined) {
    if (i.what == p) return i;
  }
  return kPredefined[0];
}

// "CmdOrCtrl+Q" -> "<Control>q"; nullopt when it names no key GTK knows.
std::optional<std::string> gtk_accel(const std::string& text) {
  std::string mods, key;
  std::size_t start = 0;
  for (;;) {
    const auto plus = text.find('+', start);
    const std::string part = text.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
    if (plus == std::string::npos) {
      key = part;
      break;
    }
    if (part == "CmdOrCtrl" || part == "CommandOrControl" || part == "Ctrl" || part == "Control") {
      mods += "<Control>";
    } else if (part == "Shift") {
      mods += "<Shift>";
    } else if (part == "Alt") {
      mods += "<Alt>";
    } else {
      return std::nullopt;
    }
    start = plus + 1;
  }
  if (key.size() == 1) key = std::string(1, static_cast<char>(g_ascii_tolower(key[0])));
  const std::string accel = mods + key;
  guint keyval = 0;
  GdkModifierType m{};
  gtk_accelerator_parse(accel.c_str(), &keyval, &m);
  if (keyval == 0) return std::nullopt;
  return accel;
}

class GtkMenuCheck final : public MenuCheck {
 public:
  GtkMenuCheck(GSimpleAction* action, bool on) : action_(G_SIMPLE_ACTION(g_object_ref(action))), on_(on) {}
  ~GtkMenuCheck() override {
    // The last reference may go on any thread; the action is released where it lives.
    GSimpleAction* a = action_;
    if (!post_main([a] { g_object_unref(a); })) g_object_unref(a);
  }
  GtkMenuCheck(const GtkMenuCheck&) = delete;
  GtkMenuCheck& operator=(const GtkMenuCheck&) = delete;
  bool set_checked(bool on) override {
    on_ = on;
    GSimpleAction* a = action_;
    g_object_ref(a);
    return post_main([a, on] {
      g_simple_action_set_state(a, g_variant_new_boolean(on));
      g_object_unref(a);
    });
  }
  bool checked() const override { return on_; }

 private:
  GSimpleAction* action_;
  std::atomic<bool> on_;
};

struct Handlers {
  MenuHandlers h;
  std::string id;  // the entry's identifier (ours)
  Predefined what = Predefined::About;
};

void on_own(GSimpleAction*, GVariant*, gpointer data) {
  auto* d = static_cast<Handlers*>(data);
  if (d->h.chosen) d->h.chosen(d->id);
}

void on_predefined(GSimpleAction*, GVariant*, gpointer data) {
  auto* d = static_cast<Handlers*>(data);
  if (d->h.predefined) d->h.predefined(d->what);
}

void free_handlers(gpointer data, GClosure*) { delete static_cast<Handlers*>(data); }

// Names of the actions the installed menu added, so that a new menu replaces them.
std::vector<std::string>& installed_actions() {
  static std::vector<std::string> names;
  return names;
}

}  // namespace

Outcome<MenuChecks, MenuError> install_menu(GtkApplication* app, const MenuBar& bar, const MenuHandlers& handlers) {
  using Code = MenuError::Code;
  // Check everything first: a refused description changes nothing.
  std::set<std::string> ids;
  for (const auto& top : bar.tops) {
    for (const auto& item : top.items) {
      if (item.kind == MenuItem::Kind::Separator || item.kind == MenuItem::Kind::Predefined) continue;
      const std::string name = kOwnPrefix + item.id;
      if (item.id.empty() || !g_action_name_is_valid(name.c_str())) {
        return MenuError{Code::BadId, item.id};
      }
      if (!ids.insert(item.id).second) return MenuError{Code::DuplicateId, item.id};
      if (!item.accelerator.empty() && !gtk_accel(item.accelerator)) {
        return MenuError{Code::BadAccelerator, item.accelerator};
      }
    }
  }

  for (const auto& name : installed_actions()) g_action_map_remove_action(G_ACTION_MAP(app), name.c_str());
  installed_actions().clear();

  MenuChecks checks;
  std::set<std::string> predefined_done;
  // Adds an action to the application; the application holds the only reference afterwards.
  auto add_action = [&](gobj<GSimpleAction> a, Handlers* data, GCallback on, const std::string& name) {
    g_signal_connect_data(a.get(), "activate", on, data, free_handlers, GConnectFlags(0));
    g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(a.get()));
    installed_actions().push_back(name);
  };
  gobj<GMenu> menubar(g_menu_new());
  for (const auto& top : bar.tops) {
    gobj<GMenu> sub(g_menu_new());
    gobj<GMenu> section(g_menu_new());
    auto close_section = [&] {
      if (g_menu_model_get_n_items(G_MENU_MODEL(section.get())) > 0) {
        g_menu_append_section(sub.get(), nullptr, G_MENU_MODEL(section.get()));
      }
      section.reset(g_menu_new());
    };
    for (const auto& item : top.items) {
      if (item.kind == MenuItem::Kind::Separator) {
        close_section();
        continue;
      }
      std::string action;
      std::optional<std::string> accel;
      if (item.kind == MenuItem::Kind::Predefined) {
        const auto& info = info_of(item.predefined);
        action = info.action;
        if (info.accel) accel = info.accel;
        if (predefined_done.insert(action).second) {
          add_action(gobj<GSimpleAction>(g_simple_action_new(action.c_str(), nullptr)),
                     new Handlers{handlers, {}, item.predefined}, G_CALLBACK(on_predefined), action);
        }
      } else {
        action = kOwnPrefix + item.id;
        if (!item.accelerator.empty()) accel = gtk_accel(item.accelerator);
        gobj<GSimpleAction> a;
        if (item.kind == MenuItem::Kind::Check) {
          const auto it = bar.checked.find(item.id);
          const bool on = it != bar.checked.end() && it->second;
          a.reset(g_simple_action_new_stateful(action.c_str(), nullptr, g_variant_new_boolean(on)));
          checks[item.id] = std::make_shared<GtkMenuCheck>(a.get(), on);
        } else {
          a.reset(g_simple_action_new(action.c_str(), nullptr));
        }
        g_simple_action_set_enabled(a.get(), item.enabled);
        add_action(std::move(a), new Handlers{handlers, item.id, {}}, G_CALLBACK(on_own), action);
      }
      const std::string detailed = "app." + action;
      gobj<GMenuItem> mi(g_menu_item_new(item.label.c_str(), detailed.c_str()));
      if (accel) {
        g_menu_item_set_attribute(mi.get(), "accel", "s", accel->c_str());
        const char* accels[] = {accel->c_str(), nullptr};
        gtk_application_set_accels_for_action(app, detailed.c_str(), accels);
        // The menu's entry takes its key from any action that had it (Ctrl+Q: the shell's quit
        // command instead of the bare exit request).
        if (*accel == "<Control>q") {
          const char* none[] = {nullptr};
          gtk_application_set_accels_for_action(app, "app.quit", none);
        }
      }
      g_menu_append_item(section.get(), mi.get());
    }
    close_section();
    g_menu_append_submenu(menubar.get(), top.title.c_str(), G_MENU_MODEL(sub.get()));
  }
  gtk_application_set_menubar(app, G_MENU_MODEL(menubar.get()));
  // A GtkApplicationWindow picks the application's menu bar up when it is realized or when the
  // desktop's "shell shows the menu bar" setting changes, not when the bar is set later; the
  // window exists before the menu, so it is told to look again.
  g_object_notify(G_OBJECT(gtk_settings_get_default()), "gtk-shell-shows-menubar");
  return checks;
}

void show_about(GtkWindow* parent, const AboutInfo& about, const std::string& title) {
  static GtkWidget* shown = nullptr;
  if (shown) {
    gtk_window_present(GTK_WINDOW(shown));
    return;
  }
  GtkWidget* d = gtk_about_dialog_new();
  auto* ad = GTK_ABOUT_DIALOG(d);
  gtk_about_dialog_set_program_name(ad, about.name.c_str());
  gtk_about_dialog_set_version(ad, about.version.c_str());
  if (!about.comments.empty()) gtk_about_dialog_set_comments(ad, about.comments.c_str());
  if (!about.maker.empty()) {
    const char* authors[] = {about.maker.c_str(), nullptr};
    gtk_about_dialog_set_authors(ad, authors);
  }
  if (!about.website.empty()) {
    gtk_about_dialog_set_website(ad, about.website.c_str());
    gtk_about_dialog_set_website_label(ad, about.maker.empty() ? about.website.c_str() : about.maker.c_str());
  }
  // The product icon: from the theme when installed there, else the artwork packed into the executable.
  if (const char* icon = gtk_window_get_default_icon_name()) {
    gtk_about_dialog_set_logo_icon_name(ad, icon);
  } else if (GList* icons = gtk_window_get_default_icon_list()) {
    GdkPixbuf* best = nullptr;
    for (GList* l = icons; l; l = l->next) {
      auto* pb = GDK_PIXBUF(l->data);
      const int w = gdk_pixbuf_get_width(pb);
      if (w <= 128 && (!best || w > gdk_pixbuf_get_width(best))) best = pb;
    }
    if (best) gtk_about_dialog_set_logo(ad, best);
    g_list_free(icons);
  }
  // Last: the name and the version each set a title of their own.
  gtk_window_set_title(GTK_WINDOW(d), title.c_str());
  if (parent) gtk_window_set_transient_for(GTK_WINDOW(d), parent);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(d), TRUE);
  g_signal_connect(d, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  g_signal_connect(d, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { shown = nullptr; }), nullptr);
  shown = d;
  gtk_window_present(GTK_WINDOW(d));
}

}  // namespace qv::platform::gtk
