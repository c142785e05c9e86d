#pragma once
// The update package guard: the shell's own rules for a downloaded package, applied before
// anything on disk changes (on top of the signature check of the download), and the backup and
// restore around the install.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/base/result.h"
#include "core/update/manifest.h"

namespace qv::update_guard {

inline constexpr std::uint64_t kMaxPackageBytes = 314'572'800;  // 300 MiB; exactly this passes
inline constexpr std::uint64_t kMaxEntries = 200'000;
inline constexpr std::uint64_t kMaxDeclaredTotal = 2'147'483'648;  // 2 GiB
inline constexpr std::size_t kMaxPlistBytes = 1'048'576;
inline constexpr std::size_t kReadBlock = 32 * 1024;
inline constexpr std::string_view kBundleName = "Quorvel.app";
inline constexpr std::string_view kRejectionFile = "update-rejected.json";
inline constexpr std::string_view kBackupDirName = ".quorvel-update-backup";
inline constexpr std::string_view kPartialSuffix = ".partial";  // the backup copy while it is made
inline constexpr std::string_view kWriteProbePrefix = ".quorvel-write-probe-";
inline constexpr const char* kSetpriv = "/usr/bin/setpriv";

// Rejection codes, the complete set.
namespace code {
inline constexpr std::string_view kTooBig = "too-big";
inline constexpr std::string_view kBadVersion = "bad-version";
inline constexpr std::string_view kNotNewer = "not-newer";
inline constexpr std::string_view kSignatureFormat = "signature-format";
inline constexpr std::string_view kNameMismatch = "name-mismatch";
inline constexpr std::string_view kPackageFormat = "package-format";
inline constexpr std::string_view kPackageStructure = "package-structure";
inline constexpr std::string_view kPlistFormat = "plist-format";
inline constexpr std::string_view kPackageVersionMismatch = "package-version-mismatch";
inline constexpr std::string_view kBundleIdMismatch = "bundle-id-mismatch";
}  // namespace code

struct Rejection {
  std::string_view code;  // one of code::*
  std::string message;    // Chinese, with the offending value
  bool operator==(const Rejection&) const = default;
};

struct PackageInfo {
  std::string version;    // CFBundleShortVersionString
  std::string bundle_id;  // CFBundleIdentifier
  bool operator==(const PackageInfo&) const = default;
};

// Fields of the signature's trusted comment.
struct Trusted {
  std::optional<std::string> timestamp;  // read, not compared
  std::optional<std::string> file;       // the protected package file name
  bool operator==(const Trusted&) const = default;
};

// A value or the reason for refusing the package.
template <class T>
class [[nodiscard]] Checked {
 public:
  Checked(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Checked(Rejection r) : v_(std::in_place_index<1>, std::move(r)) {}  // NOLINT
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  const T& value() const { return std::get<0>(v_); }
  const Rejection& rejection() const { return std::get<1>(v_); }

 private:
  std::variant<T, Rejection> v_;
};

// The build's architecture as it appears in package names and manifest keys ("x86_64", "aarch64").
using update_client::build_arch;

// "Quorvel_{version}_{arch}.app.tar.gz": the name the signature must protect.
std::string expected_package_name(std::string_view version, std::string_view arch = build_arch());

// Reads the trusted comment of a signature text (Base64 of a minisign signature file).
// Rejections carry code::kSignatureFormat.
Checked<Trusted> read_trusted(std::string_view signature);

// Every rule in order; the first failure is the result. `app_id` is the application identifier
// of this build (the default), `arch` the build's architecture.
Checked<PackageInfo> verify_update(std::span<const std::uint8_t> package, std::string_view signature,
                                   std::string_view offered, std::string_view current);
Checked<PackageInfo> verify_update(std::span<const std::uint8_t> package, std::string_view signature,
                                   std::string_view offered, std::string_view current, std::string_view app_id,
                                   std::string_view arch);

// Walks the gzip-compressed tar and reads its Info.plist. Only reads; writes nothing.
Checked<PackageInfo> inspect_package(std::span<const std::uint8_t> package);

// Any of the three property-list encodings (XML, binary, ASCII).
Checked<PackageInfo> plist_info(std::string_view bytes);

// The path and link rules for one archive entry, shared by the inspection and the extraction.
// `path` is the entry's path as the archive names it; nullopt when the entry may stay.
std::optional<Rejection> check_entry_path(std::string_view path);
std::optional<Rejection> check_link_target(std::string_view path, std::string_view target);

// Version of an installed bundle (its Contents/Info.plist); nothing when unreadable.
std::optional<std::string> bundle_version(const std::filesystem::path& bundle);
// The bundle states exactly `version` and has a Contents/MacOS directory.
bool bundle_is(const std::filesystem::path& bundle, std::string_view version);

// Replaces update-rejected.json in the data directory (mode 0600, synced, then renamed).
// The data directory is not created here.
Status write_rejection(const std::filesystem::path& data_dir, std::string_view current, std::string_view offered,
                       std::string_view at, const Rejection& rejection);

// ---- backup and install outcome ----

struct Backup {
  std::filesystem::path dir;       // .quorvel-update-backup beside the bundle
  std::filesystem::path copy;      // dir / the bundle's file name
  std::filesystem::path app_path;  // where a restore puts the copy back
};

// Removes the backup directory with everything in it, ignoring errors.
void discard(const Backup& backup);

// Copies the running bundle aside (first under the name plus kPartialSuffix, renamed to the
// bundle's name once whole). No bundle (development run) or a folder the user cannot write to: no
// backup and no error. `step` is told "backup-copying" and "backup-copied" (before the rename).
Result<std::optional<Backup>> prepare_backup(const std::optional<std::filesystem::path>& bundle,
                                             const std::function<void(std::string_view)>& step = {});

struct Outcome {
  enum Kind { Installed, OldIntact, Restored, RestoreFailed };
  Kind kind = Installed;
  std::string error;                        // empty for Installed
  std::optional<std::filesystem::path> kept;  // RestoreFailed: the backup copy left for the user
};

// The install operation: puts the package's bundle in place of the running one; an error text on
// failure. The flow passes updater::install_package; tests pass their own.
using Installer = std::function<Status(std::span<const std::uint8_t> package)>;

Outcome finish_install(const Installer& install, std::span<const std::uint8_t> package,
                       const std::optional<std::filesystem::path>& bundle, const std::optional<Backup>& backup,
                       std::string_view current, std::string_view offered);

}  // namespace qv::update_guard
