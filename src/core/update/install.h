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

#include "core/base/process.h"
#include "core/base/result.h"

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

// Where the install can be interrupted, steered or watched, for tests. The product uses the
// defaults (and a log), plus the signature text for the administrator route.
struct InstallSeam {
  bool no_exchange = false;  // act as if the filesystem refused the atomic exchange (EINVAL)
  std::filesystem::path pkexec = "/usr/bin/pkexec";  // the authorization helper for a folder we cannot write
  std::filesystem::path helper;  // the root helper; empty: the one inside the bundle being replaced
  bool elevate = false;          // take the administrator route even when the folder is writable
  std::string signature;         // the manifest's signature text, which the root helper checks again
  // Called at "extracted", "swapped", "moved-aside" and "put-back"; an error ends the install at
  // "extracted" and "moved-aside" (at "put-back": the old bundle is not moved back; at "swapped"
  // the new bundle is already in place and the error is ignored).
  std::function<Status(std::string_view step)> at;
  std::function<void(std::string_view line)> log;  // log lines of the install (the fallback route)
};

// The root helper's file name in Contents/MacOS.
inline constexpr std::string_view kHelperName = "quorvel-update-helper";

// The working folder of an install whose bundle folder we can write: beside the bundle, so that
// every rename stays on one filesystem and an interrupted install leaves its pieces where the
// next start looks for them. It holds one "install-XXXXXX" folder per attempt, with the unpacked
// Quorvel.app (after the exchange: the old bundle) and, on the fallback route, previous.app.
inline constexpr std::string_view kWorkDirName = ".quorvel-update-tmp";
inline constexpr std::string_view kAsideName = "previous.app";

// Whether a failed RENAME_EXCHANGE means "not available here" (the filesystem refuses the flag,
// or the kernel lacks the call), so that the two-rename route is taken; any other error fails the
// install with the old bundle untouched.
bool exchange_unsupported(int err);

// Atomically swaps two directory entries (renameat2 with RENAME_EXCHANGE); 0 or the errno.
int exchange_at(int a_dir, const char* a, int b_dir, const char* b);
int exchange_paths(const std::filesystem::path& a, const std::filesystem::path& b);

// Puts the bundle at `fresh` in place of `bundle`: one atomic exchange where the filesystem has
// it (the old bundle then sits at `fresh`), otherwise `bundle` is renamed to `aside` and `fresh`
// renamed into place, with a log line saying so.
Status replace_bundle(const std::filesystem::path& fresh, const std::filesystem::path& bundle,
                      const std::filesystem::path& aside, const InstallSeam& seam = {});

// Unpacks the (already checked) package into a working folder beside the bundle (see
// kWorkDirName) and puts its Quorvel.app in place of `bundle` with replace_bundle (the old one
// moved back when the second rename fails). The old bundle is removed afterwards. A folder we
// cannot write goes to the root helper through pkexec: the package and its signature on the
// helper's standard input, nothing unpacked by this process. pkexec's answers for a dismissed
// dialog (126) and a refused authorisation (127) come back as their own error texts.
Status install_package(std::span<const std::uint8_t> package, const std::filesystem::path& bundle,
                       const InstallSeam& seam = {});

// The restart script: waits for `pid` to end, then replaces itself with "$0" "$@". A zombie counts
// as ended (nobody may ever reap it), and so does another process that got the same id.
std::string relaunch_script(pid_t pid);
// /bin/sh -c <script> <exe> <args...>, every standard stream on the null device; not waited for.
Result<process::Child> start_relaunch(pid_t pid, const std::filesystem::path& exe, const std::vector<std::string>& args);

}  // namespace qv::updater

namespace qv::update_flow {

inline constexpr std::string_view kStagingDirName = updater::kWorkDirName;  // the same folder

struct Staging {
  std::filesystem::path dir;
  // Removes the staging directory (errors ignored).
  void finish() const;
};

// The install's working folder beside the bundle, made ahead when the system temporary directory
// is on another device (where a rename out of it would fail), with a log line saying so; `log` gets
// the log lines. The process environment is left alone: the install works in this folder anyway.
std::optional<Staging> prepare_staging(const std::optional<std::filesystem::path>& bundle,
                                       const std::function<void(std::string_view)>& log);

}  // namespace qv::update_flow
