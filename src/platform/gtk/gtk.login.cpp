// The login item as an XDG autostart entry: $XDG_CONFIG_HOME/autostart/<app id>.desktop, which the
// desktop session starts at login. The file is the only truth; nothing is remembered elsewhere.
#include <glib.h>

#include <fstream>
#include <system_error>

#include "platform/gtk/gtk.desktop.h"
#include "platform/gtk/gtk.owned.h"
#include "platform/gtk/gtk.xdg.h"

namespace qv::platform::xdg {
namespace {

using gtk::GOwned;
constexpr const char* kGroup = G_KEY_FILE_DESKTOP_GROUP;

namespace fs = std::filesystem;

constexpr std::size_t kMaxEntry = 64 * 1024;  // a desktop entry is a few hundred bytes

// Characters that make an Exec argument need quotes.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec1, ec2;
  const auto ca = fs::weakly_canonical(a, ec1);
  const auto cb = fs::weakly_canonical(b, ec2);
  return !ec1 && !ec2 && ca == cb;
}

// The entry as GLib writes a key file: the group, then one "key=value" line per key in this order.
std::string entry_text(const Autostart& a, const std::string& exec) {
  GOwned<GKeyFile, g_key_file_unref> kf(g_key_file_new());
  g_key_file_set_string(kf.get(), kGroup, G_KEY_FILE_DESKTOP_KEY_TYPE, G_KEY_FILE_DESKTOP_TYPE_APPLICATION);
  g_key_file_set_string(kf.get(), kGroup, G_KEY_FILE_DESKTOP_KEY_VERSION, "1.5");
  g_key_file_set_string(kf.get(), kGroup, G_KEY_FILE_DESKTOP_KEY_NAME, a.name.c_str());
  // Already escaped as a key-file string by desktop_exec_value.
  g_key_file_set_value(kf.get(), kGroup, G_KEY_FILE_DESKTOP_KEY_EXEC, exec.c_str());
  g_key_file_set_string(kf.get(), kGroup, G_KEY_FILE_DESKTOP_KEY_ICON, a.app_id.c_str());
  g_key_file_set_boolean(kf.get(), kGroup, G_KEY_FILE_DESKTOP_KEY_TERMINAL, FALSE);
  g_key_file_set_boolean(kf.get(), kGroup, "X-GNOME-Autostart-enabled", TRUE);
  GOwned<gchar, g_free> text(g_key_file_to_data(kf.get(), nullptr, nullptr));
  return text ? text.get() : "";
}

// A string key of the entry (key-file escapes undone, the unlocalized value); nullopt when absent
// or not a valid string.
std::optional<std::string> string_key(GKeyFile* kf, const char* key) {
  GOwned<gchar, g_free> v(g_key_file_get_string(kf, kGroup, key, nullptr));
  if (!v) return std::nullopt;
  return std::string(v.get());
}

// A boolean key that is present and says `value`.
bool says(GKeyFile* kf, const char* key, bool value) {
  GError* err = nullptr;
  const bool v = g_key_file_get_boolean(kf, kGroup, key, &err);
  if (err) {
    g_error_free(err);
    return false;
  }
  return v == value;
}

}  // namespace

std::optional<std::string> desktop_exec_value(const std::string& path) {
  if (path.find_first_of("\n\r") != std::string::npos || !g_utf8_validate(path.data(), path.size(), nullptr)) {
    return std::nullopt;
  }
  // Built by appending only (an assignment of a literal here trips GCC 12's -Wrestrict).
  std::string arg;
  if (path.find_first_of(kReserved) != std::string::npos) {
    arg.push_back('"');
    for (char c : path) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') arg.push_back('\\');
      arg.push_back(c);
    }
    arg.push_back('"');
  } else {
    arg.append(path);
  }
  std::string out;
  for (char c : arg) {
    if (c == '%') {
      out += "%%";
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::vector<std::string>> desktop_exec_argv(std::string_view value) {
  std::vector<std::string> args;
  std::string cur;
  bool quoted = false, started = false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (quoted) {
      if (c == '\\' && i + 1 < value.size() && std::string_view("\"`$\\").find(value[i + 1]) != std::string_view::npos) {
        cur += value[++i];
      } else if (c == '"') {
        quoted = false;
      } else if (c == '`' || c == '$' || c == '\\') {
        return std::nullopt;
      } else {
        cur += c;
      }
    } else if (c == ' ') {
      if (started) args.push_back(cur);
      cur.clear();
      started = false;
    } else if (c == '"') {
      quoted = started = true;
    } else if (kReserved.find(c) != std::string_view::npos) {
      return std::nullopt;
    } else {
      cur += c;
      started = true;
    }
  }
  if (quoted) return std::nullopt;
  if (started) args.push_back(cur);
  // "%%" is a literal "%"; field codes (%u, %F, ...) stand for nothing at login.
  std::vector<std::string> out;
  for (const auto& a : args) {
    if (a.size() == 2 && a[0] == '%' && a[1] != '%') continue;
    std::string v;
    for (std::size_t i = 0; i < a.size(); ++i) {
      v += a[i];
      if (a[i] == '%' && i + 1 < a.size() && a[i + 1] == '%') ++i;
    }
    out.push_back(v);
  }
  return out;
}

LoginStatus autostart_status(const Autostart& a) {
  std::error_code ec;
  const auto st = fs::symlink_status(a.file, ec);
  if (ec || !fs::exists(st)) return LoginStatus::NotRegistered;
  std::ifstream in(a.file, std::ios::binary);
  if (!in) return LoginStatus::NotFound;
  std::string text(kMaxEntry + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad() || static_cast<std::size_t>(in.gcount()) > kMaxEntry) return LoginStatus::NotFound;
  text.resize(static_cast<std::size_t>(in.gcount()));

  GOwned<GKeyFile, g_key_file_unref> kf(g_key_file_new());
  if (!g_key_file_load_from_data(kf.get(), text.data(), text.size(), G_KEY_FILE_NONE, nullptr) ||
      !g_key_file_has_group(kf.get(), kGroup)) {
    return LoginStatus::NotFound;
  }
  const auto exec = string_key(kf.get(), G_KEY_FILE_DESKTOP_KEY_EXEC);
  const auto type = string_key(kf.get(), G_KEY_FILE_DESKTOP_KEY_TYPE);
  if (!exec || (type && *type != G_KEY_FILE_DESKTOP_TYPE_APPLICATION)) return LoginStatus::NotFound;
  const auto argv = desktop_exec_argv(*exec);
  if (!argv || argv->empty() || !same_file(argv->front(), a.exe)) return LoginStatus::NotFound;
  if (says(kf.get(), G_KEY_FILE_DESKTOP_KEY_HIDDEN, true) || says(kf.get(), "X-GNOME-Autostart-enabled", false)) {
    return LoginStatus::NotRegistered;
  }
  return LoginStatus::Enabled;
}

Outcome<LoginStatus, LoginError> write_autostart(const Autostart& a, bool on) {
  using Code = LoginError::Code;
  std::error_code ec;
  if (!on) {
    if (!fs::remove(a.file, ec) && ec) return LoginError{Code::RemoveFailed, a.file.string(), ec.message()};
    return autostart_status(a);
  }
  const auto exec = desktop_exec_value(a.exe.string());
  if (!exec) return LoginError{Code::Unnameable, a.exe.string(), {}};
  fs::create_directories(a.file.parent_path(), ec);
  if (ec) return LoginError{Code::WriteFailed, a.file.string(), ec.message()};
  // GLib writes through a temporary of its own unique name and renames it into place, so two
  // toggles that overlap each complete instead of one renaming the other's half-written file.
  const std::string text = entry_text(a, *exec);
  GError* err = nullptr;
  if (!g_file_set_contents_full(a.file.c_str(), text.data(), static_cast<gssize>(text.size()),
                                G_FILE_SET_CONTENTS_CONSISTENT, 0644, &err)) {
    std::string why = err ? err->message : "write";
    g_clear_error(&err);
    return LoginError{Code::WriteFailed, a.file.string(), std::move(why)};
  }
  return autostart_status(a);
}

}  // namespace qv::platform::xdg

namespace qv::platform::gtk {

std::optional<std::filesystem::path> running_executable() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec) return std::nullopt;
  // After an update has replaced the executable, the running copy's link names the old file as
  // deleted; the one now at that path is meant.
  constexpr std::string_view kDeleted = " (deleted)";
  if (exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
  return exe;
}

namespace {

std::optional<xdg::Autostart> this_copy(const Identity& id) {
  const auto exe = running_executable();
  if (!exe) return std::nullopt;
  return xdg::Autostart{std::filesystem::path(g_get_user_config_dir()) / "autostart" / (id.app_id + ".desktop"), *exe,
                        id.app_id, id.product};
}

}  // namespace

LoginStatus login_status(const Identity& id) {
  const auto a = this_copy(id);
  return a ? xdg::autostart_status(*a) : LoginStatus::NotFound;
}

Outcome<LoginStatus, LoginError> set_login_item(const Identity& id, bool on) {
  const auto a = this_copy(id);
  if (!a) return LoginError{LoginError::Code::NoExecutable, "/proc/self/exe", {}};
  return xdg::write_autostart(*a, on);
}

}  // namespace qv::platform::gtk
