// Handing folders, addresses and applications to the desktop; nothing here is waited for.
#include <gio/gdesktopappinfo.h>

#include <algorithm>
#include <cctype>

#include "platform/gtk/gtk.shell.h"

namespace qv::platform::gtk {
namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// A bare name matches a desktop entry by its display name or by its id ("docker-desktop.desktop"
// for "Docker Desktop"); the first is preferred.
GAppInfo* find_application(const std::string& name) {
  const std::string want = lower(name);
  std::string want_id = want;
  std::replace(want_id.begin(), want_id.end(), ' ', '-');
  GAppInfo* by_id = nullptr;
  GAppInfo* found = nullptr;
  GList* all = g_app_info_get_all();
  for (GList* l = all; l && !found; l = l->next) {
    auto* info = G_APP_INFO(l->data);
    const char* display = g_app_info_get_display_name(info);
    const char* id = g_app_info_get_id(info);
    if (display && lower(display) == want) {
      found = G_APP_INFO(g_object_ref(info));
    } else if (!by_id && id && (lower(id) == want_id + ".desktop" || lower(id) == want + ".desktop")) {
      by_id = G_APP_INFO(g_object_ref(info));
    }
  }
  g_list_free_full(all, g_object_unref);
  if (found) {
    if (by_id) g_object_unref(by_id);
    return found;
  }
  return by_id;
}

}  // namespace

void open_with_default(const std::string& target) {
  std::string uri = target;
  if (!target.empty() && target.front() == '/') {
    GFile* f = g_file_new_for_path(target.c_str());
    char* u = g_file_get_uri(f);
    uri = u;
    g_free(u);
    g_object_unref(f);
  }
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) {
    g_clear_error(&err);
    // No registered handler: the desktop's opener program may still know one.
    const char* argv[] = {"xdg-open", uri.c_str(), nullptr};
    g_spawn_async(nullptr, const_cast<char**>(argv), nullptr,
                  GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL), nullptr,
                  nullptr, nullptr, nullptr);
  }
}

bool launch_application(const std::string& name) {
  GAppInfo* info = find_application(name);
  if (!info) return false;
  GError* err = nullptr;
  const bool ok = g_app_info_launch(info, nullptr, nullptr, &err);
  g_clear_error(&err);
  g_object_unref(info);
  return ok;
}

}  // namespace qv::platform::gtk
