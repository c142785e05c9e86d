// The application's identity towards the desktop: the window class that the desktop entry's
// StartupWMClass names, and the product icon on every window.
#include <string>

#include "platform/gtk/gtk.shell.h"

namespace qv::platform::gtk {
namespace {

constexpr const char* kIconResources = "/qv/icons/png/";

// The packed artwork at every size it comes in; an empty list when none could be read.
GList* packed_icons() {
  GList* icons = nullptr;
  char** names = g_resources_enumerate_children(kIconResources, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (!names) return nullptr;
  for (char** n = names; *n; ++n) {
    const std::string path = std::string(kIconResources) + *n;
    if (GdkPixbuf* pb = gdk_pixbuf_new_from_resource(path.c_str(), nullptr)) icons = g_list_append(icons, pb);
  }
  g_strfreev(names);
  return icons;
}

}  // namespace

void identify_application(const std::string& id) {
  // WM_CLASS is (prgname, program class): both the application id, so the desktop matches the
  // window to <id>.desktop.
  g_set_prgname(id.c_str());
  gdk_set_program_class(id.c_str());
  // An installed copy finds its icon in the theme, where the desktop finds it too; a run from the
  // build tree or an unpacked package falls back to the same artwork packed into the executable.
  if (gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), id.c_str())) {
    gtk_window_set_default_icon_name(id.c_str());
    return;
  }
  if (GList* icons = packed_icons()) {
    gtk_window_set_default_icon_list(icons);
    g_list_free_full(icons, g_object_unref);
  }
}

}  // namespace qv::platform::gtk
