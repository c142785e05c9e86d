#pragma once
// What an install that was cut short (the shell killed or the machine stopped) leaves behind, and
// how the next start or the next update attempt puts it right: the bundle's path holds a
// launchable application again, the pieces beside it are removed, and the receipt says what is
// installed.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qv::update_recovery {

// The bundle states a version in its Info.plist and has its executable
// (Contents/MacOS/quorvel, a regular file we may run).
bool launchable(const std::filesystem::path& bundle);

struct Report {
  std::vector<std::string> lines;        // log lines, one per thing done (none when all was clean)
  std::optional<std::string> installed;  // the version at the bundle's path afterwards
};

// Looks beside `bundle` (none: a development run, only the receipt's temporary file is looked at)
// and in the data directory:
// - the bundle's path without a launchable application: the first launchable copy among the
//   old bundle a fallback install moved aside and a whole backup copy is put back (a broken entry
//   at the path is swapped out with it); without one nothing beside the bundle is touched;
// - the working folder of the install (unpacked bundles, an exchanged-out old bundle), partial
//   backup copies and write probes are removed; a whole backup copy too, unless it holds another
//   version than the one installed and the receipt does not name the installed one (a backup the
//   user was told to put back by hand after a failed restore);
// - update-receipt.json is removed when the installed version is its "from" (the update did not
//   end installed, as after any failed install) and kept otherwise: its "to" is installed, or an
//   update it tells of did happen before another version was put there by hand. Its temporary
//   file is removed. A receipt that does not parse is left as it is.
// Nothing is done when the bundle itself sits in one of the install's folders.
Report recover(const std::optional<std::filesystem::path>& bundle, const std::filesystem::path& data_dir);

}  // namespace qv::update_recovery
