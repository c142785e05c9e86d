// The login item as an XDG autostart entry: $XDG_CONFIG_HOME/autostart/<app id>.desktop, which the
// desktop session starts at login. The file is the only truth; nothing is remembered elsewhere.
#include <fmt/format.h>
#include <glib.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

#include "core/base/texts.h"
#include "platform/gtk/gtk.desktop.h"

namespace qv::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxEntry = 64 * 1024;  // a desktop entry is a few hundred bytes

// Characters that make an Exec argument need quotes.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r");
  return std::string(s.substr(b, e - b + 1));
}

// Undoes the key-file string escapes (\s \n \t \r \\).
std::string unescape_value(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) {
      const char c = v[++i];
      out += c == 's' ? ' ' : c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
    } else {
      out += v[i];
    }
  }
  return out;
}

// The keys of the [Desktop Entry] group (localized keys left out); nullopt when there is no such group.
std::optional<std::map<std::string, std::string>> entry_keys(const std::string& text) {
  std::map<std::string, std::string> keys;
  bool in_group = false, seen = false;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const std::string t = trim(line);
    if (t.empty() || t[0] == '#') continue;
    if (t[0] == '[') {
      in_group = t == "[Desktop Entry]";
      seen = seen || in_group;
      continue;
    }
    if (!in_group) continue;
    const auto eq = t.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = trim(t.substr(0, eq));
    if (key.find('[') != std::string::npos) continue;
    keys.emplace(key, unescape_value(trim(t.substr(eq + 1))));
  }
  if (!seen) return std::nullopt;
  return keys;
}

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec1, ec2;
  const auto ca = fs::weakly_canonical(a, ec1);
  const auto cb = fs::weakly_canonical(b, ec2);
  return !ec1 && !ec2 && ca == cb;
}

std::string entry_text(const Autostart& a, const std::string& exec) {
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Version=1.5\n"
      "Name={}\n"
      "Exec={}\n"
      "Icon={}\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      a.name, exec, a.app_id);
}

}  // namespace

Result<std::string> desktop_exec_value(const std::string& path) {
  if (path.find_first_of("\n\r") != std::string::npos || !g_utf8_validate(path.data(), path.size(), nullptr)) {
    return Err{fmt::format(fmt::runtime(texts::login::kUnnameable), path)};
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
  const auto keys = entry_keys(text);
  if (!keys) return LoginStatus::NotFound;
  const auto exec = keys->find("Exec");
  const auto type = keys->find("Type");
  if (exec == keys->end() || (type != keys->end() && type->second != "Application")) return LoginStatus::NotFound;
  const auto argv = desktop_exec_argv(exec->second);
  if (!argv || argv->empty() || !same_file(argv->front(), a.exe)) return LoginStatus::NotFound;
  const auto hidden = keys->find("Hidden");
  const auto enabled = keys->find("X-GNOME-Autostart-enabled");
  if ((hidden != keys->end() && hidden->second == "true") || (enabled != keys->end() && enabled->second == "false")) {
    return LoginStatus::NotRegistered;
  }
  return LoginStatus::Enabled;
}

Result<LoginStatus> write_autostart(const Autostart& a, bool on) {
  std::error_code ec;
  if (!on) {
    if (!fs::remove(a.file, ec) && ec) {
      return Err{fmt::format(fmt::runtime(texts::login::kRemoveFailed), a.file.string(), ec.message())};
    }
    return autostart_status(a);
  }
  auto exec = desktop_exec_value(a.exe.string());
  if (!exec) return Err{exec.error()};
  const auto fail = [&](const std::string& why) {
    return Err{fmt::format(fmt::runtime(texts::login::kWriteFailed), a.file.string(), why)};
  };
  fs::create_directories(a.file.parent_path(), ec);
  if (ec) return fail(ec.message());
  // GLib writes through a temporary of its own unique name and renames it into place, so two
  // toggles that overlap each complete instead of one renaming the other's half-written file.
  const std::string text = entry_text(a, exec.value());
  GError* err = nullptr;
  if (!g_file_set_contents_full(a.file.c_str(), text.data(), static_cast<gssize>(text.size()),
                                G_FILE_SET_CONTENTS_CONSISTENT, 0644, &err)) {
    const std::string why = err ? err->message : "write";
    g_clear_error(&err);
    return fail(why);
  }
  return autostart_status(a);
}

Result<LoginStatus> guarded_set_login_item(const Autostart& a, bool on) { return write_autostart(a, on); }

}  // namespace qv::platform

namespace qv::platform::gtk {

namespace {

std::optional<Autostart> this_copy(const Identity& id) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec) return std::nullopt;
  // After an update has replaced the executable, the running copy's link names the old file as
  // deleted; the login item must start the one now at that path.
  constexpr std::string_view kDeleted = " (deleted)";
  if (exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
  return Autostart{std::filesystem::path(g_get_user_config_dir()) / "autostart" / (id.app_id + ".desktop"), exe,
                   id.app_id, id.product};
}

}  // namespace

LoginStatus login_status(const Identity& id) {
  if (!in_app_bundle()) return LoginStatus::Unsupported;
  const auto a = this_copy(id);
  return a ? autostart_status(*a) : LoginStatus::NotFound;
}

Result<LoginStatus> set_login_item(const Identity& id, bool on) {
  if (!in_app_bundle()) return Err{texts::login::kNotBundled};
  const auto a = this_copy(id);
  if (!a) return Err{fmt::format(fmt::runtime(texts::login::kNoExe), "/proc/self/exe")};
  return guarded_set_login_item(*a, on);
}

}  // namespace qv::platform::gtk
