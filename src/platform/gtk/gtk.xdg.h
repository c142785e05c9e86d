#pragma once
// XDG desktop entries as the backend writes and reads them: the login item is an autostart entry,
// $XDG_CONFIG_HOME/autostart/<app id>.desktop, which the desktop session starts at login. Nothing
// outside src/platform/gtk (and its tests) includes this.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop.h"

namespace qv::platform::xdg {

struct Autostart {
  std::filesystem::path file;  // the entry
  std::filesystem::path exe;   // the executable it must start
  std::string app_id, name;
};

// Enabled: the entry is ours, starts `exe` and is not switched off (Hidden=true,
// X-GNOME-Autostart-enabled=false: NotRegistered); NotRegistered: no entry; NotFound: an entry
// that cannot be read or starts another program.
LoginStatus autostart_status(const Autostart& a);
// Writes the entry (through a temporary of its own and a rename) or removes it; then the status.
Outcome<LoginStatus, LoginError> write_autostart(const Autostart& a, bool on);

// `path` as the only argument of a desktop entry's Exec key (quoted and escaped by the desktop
// entry rules, then as a key-file string); nullopt when no entry can name it.
std::optional<std::string> desktop_exec_value(const std::string& path);
// The arguments of an Exec value as read from a key file (key-file escapes already undone);
// nullopt when the rules do not allow it.
std::optional<std::vector<std::string>> desktop_exec_argv(std::string_view value);

}  // namespace qv::platform::xdg
