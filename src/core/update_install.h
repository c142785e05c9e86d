#pragma once
// The install side of the self-update: where the running bundle is, the receipt, the install
// operation that puts a checked package's bundle in place, staging and the relaunch script.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/process.h"
#include "core/result.h"

namespace qv::updater {

inline constexpr std::string_view kReceiptFile = "update-receipt.json";

// The .app bundle holding an executable at <bundle>/Contents/MacOS/<exe>; nothing otherwise
// (a development run).
std::optional<std::filesystem::path> app_bundle_of(const std::filesystem::path& exe);

// Both paths (or their nearest existing ancestors) are on the same device.
bool same_device(const std::filesystem::path& a, const std::filesystem::path& b);

// SHA-256 as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);

// "YYYY-MM-DDTHH:MM:SS.000Z" for seconds since 1970 (UTC, proleptic Gregorian).
std::string iso_utc(std::uint64_t secs);

struct Receipt {
  std::string at;                     // iso_utc of the time of writing
  std::string from;                   // current version
  std::string pkg_sha256;             // sha256_hex of the package
  std::string pubkey_fingerprint;     // sha256_hex of the configured public-key text ("" when none)
  std::optional<std::string> source;  // first configured endpoint; left out when none
  std::string to;                     // offered version
};

// update-receipt.json in the data directory (created with its parents): mode 0600, synced, renamed.
Status write_receipt(const std::filesystem::path& data_dir, const Receipt& receipt);
// Removes the receipt and its temporary file, ignoring errors.
void remove_receipt(const std::filesystem::path& data_dir);

// Where the install can be interrupted or steered, for tests. The product uses the defaults.
struct InstallSeam {
  bool no_exchange = false;                       // take the rename-aside route even where an exchange works
  std::filesystem::path pkexec = "/usr/bin/pkexec";  // the authorization helper for a folder we cannot write
  // Called at "extracted", "moved-aside" and "put-back"; an error ends the install there (at
  // "put-back": the old bundle is not moved back).
  std::function<Status(std::string_view step)> at;
};

// The script run with administrator rights when the bundle's folder is not writable:
// /bin/sh -c SCRIPT sh <new bundle> <bundle path>. Paths arrive as arguments, never as script text.
extern const std::string_view kElevatedInstallScript;

// Unpacks the (already checked) package into a working folder under TMPDIR and puts its
// Quorvel.app in place of `bundle`: one atomic exchange where the filesystem has it, otherwise
// the old bundle is renamed aside and the new one renamed into place (and the old one moved back
// when that fails). The old bundle is removed afterwards. A folder we cannot write goes through
// pkexec when it is installed.
Status install_package(std::span<const std::uint8_t> package, const std::filesystem::path& bundle,
                       const InstallSeam& seam = {});

// The restart script: waits for `pid` to end, then replaces itself with "$0" "$@".
std::string relaunch_script(pid_t pid);
// /bin/sh -c <script> <exe> <args...>, every standard stream on the null device; not waited for.
Result<process::Child> start_relaunch(pid_t pid, const std::filesystem::path& exe, const std::vector<std::string>& args);

}  // namespace qv::updater

namespace qv::update_flow {

inline constexpr std::string_view kStagingDirName = ".quorvel-update-tmp";

struct Staging {
  std::filesystem::path dir;
  std::optional<std::string> previous_tmpdir;  // none: TMPDIR was unset
  // Removes the staging directory (errors ignored) and restores TMPDIR (unset again when it was).
  void finish() const;
};

// A staging directory beside the bundle when the system temporary directory is on another
// device, with TMPDIR pointed at it for the whole process. `log` gets the log lines.
std::optional<Staging> prepare_staging(const std::optional<std::filesystem::path>& bundle,
                                       const std::function<void(std::string_view)>& log);

}  // namespace qv::update_flow
