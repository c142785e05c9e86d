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

// Ranks how well a desktop entry answers to `name`: its display name or its id exactly (the id
// with spaces as hyphens, "docker-desktop.desktop" for "Docker Desktop"), then an entry whose name
// starts with it as a word ("Docker Desktop" for "Docker"). 0: no match.
int match_rank(GAppInfo* info, const std::string& want, const std::string& want_id) {
  const char* display = g_app_info_get_display_name(info);
  const char* raw_id = g_app_info_get_id(info);
  const std::string name = display ? lower(display) : "";
  const std::string id = raw_id ? lower(raw_id) : "";
  if (name == want) return 4;
  if (id == want_id + ".desktop") return 3;
  if (name.rfind(want + " ", 0) == 0) return 2;
  if (id.rfind(want_id + "-", 0) == 0) return 1;
  return 0;
}

GAppInfo* find_application(const std::string& name) {
  const std::string want = lower(name);
  std::string want_id = want;
  std::replace(want_id.begin(), want_id.end(), ' ', '-');
  GAppInfo* best = nullptr;
  int best_rank = 0;
  GList* all = g_app_info_get_all();
  for (GList* l = all; l; l = l->next) {
    auto* info = G_APP_INFO(l->data);
    if (!g_app_info_should_show(info)) continue;
    const int rank = match_rank(info, want, want_id);
    if (rank > best_rank) {
      best_rank = rank;
      best = info;
    }
  }
  if (best) g_object_ref(best);
  g_list_free_full(all, g_object_unref);
  return best;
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
