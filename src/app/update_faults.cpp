/*
 * Holds the fault injection used by end-to-end tests of the update flow. When the build defines
 * QV_TEST_FAULTS, apply replaces the install seam in one of two ways: with an elevated install
 * through a program named by the environment, or with the real installer made to fail at a chosen
 * step. The same build can shorten the background check interval and write each dialog as a JSON
 * line on standard error. In any other build compiled_in is false, so apply, check_interval and
 * dialog_recorder return before any environment value is read.
 */
#include "app/update_faults.h"

#include <fmt/format.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "app/update_flow.h"
#include "core/base/utf8.h"
#include "core/base/texts.h"
#include "core/update/package_guard.h"
#include "core/update/install.h"

namespace qv::update_flow::faults {

namespace fs = std::filesystem;
namespace T = texts::update_faults;

bool compiled_in() {
#ifdef QV_TEST_FAULTS
  return true;
#else
  return false;
#endif
}

namespace {

const char* kind_name(platform::DialogKind kind) {
  switch (kind) {
    case platform::DialogKind::Warning: return "warning";
    case platform::DialogKind::Error: return "error";
    // Info and any kind not named above are written as "info".
    default: return "info";
  }
}

}  // namespace

std::string dialog_json(const platform::DialogRecord& d) {
  nlohmann::json j = {{"kind", kind_name(d.kind)}, {"title", d.title}, {"text", d.text}, {"buttons", d.buttons},
                      {"answer", d.answer}};
  return j.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

std::function<void(const platform::DialogRecord&)> dialog_recorder() {
  if (!compiled_in()) return {};
  return [](const platform::DialogRecord& d) {
    const auto line = dialog_json(d);
    std::fprintf(stderr, "dialog %s\n", line.c_str());
  };
}

std::optional<InstallFault> parse_install_fault(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  // The trimmed value must match a name exactly, so "restored" gives Restored while "Restored" or
  // "restore" gives none.
  const auto v = trim(*value);
  if (v == "old-intact") return InstallFault::OldIntact;
  if (v == "restored") return InstallFault::Restored;
  if (v == "restore-failed") return InstallFault::RestoreFailed;
  return std::nullopt;
}

Status install(InstallFault fault, std::span<const std::uint8_t> package, const fs::path& bundle,
               const std::function<void(std::string_view)>& log) {
  updater::InstallSeam seam;
  seam.log = log;
  // OldIntact fails as soon as the installer reports "extracted". The other two faults fail at
  // "moved-aside", once the old bundle is already out of place.
  const char* stop_at = fault == InstallFault::OldIntact ? "extracted" : "moved-aside";
  // The rename-aside route, so that there is a moment with the old bundle gone.
  seam.no_exchange = fault != InstallFault::OldIntact;
  seam.at = [&](std::string_view step) -> Status {
    // Any step that matches neither the stop step nor "put-back" returns success, so the real
    // installer runs normally up to the chosen point.
    if (step == stop_at) return Err{fmt::format(fmt::runtime(T::kStopped), step)};
    if (step != "put-back") return {};
    if (fault == InstallFault::RestoreFailed) {
      // For a bundle /opt/Qv the copy is /opt/<backup dir>/Qv, renamed to Qv.moved in the same
      // folder. The error code is ignored, so a copy that is not there does not throw.
      const fs::path copy = bundle.parent_path() / std::string(update_guard::kBackupDirName) / bundle.filename();
      std::error_code ec;
      fs::rename(copy, copy.parent_path() / (bundle.filename().string() + ".moved"), ec);
    }
    // Putting the old bundle back always fails, so the outcome depends on the backup and not on
    // the installer.
    return Err{fmt::format(fmt::runtime(T::kStopped), step)};
  };
  return updater::install_package(package, bundle, seam);
}

std::optional<fs::path> parse_pkexec(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const auto v = trim(*value);
  // Empty, relative or whitespace-only values give none; only a value starting with '/' is taken.
  if (v.empty() || v.front() != '/') return std::nullopt;
  return fs::path(std::string(v));
}

std::optional<std::chrono::seconds> parse_interval(const std::optional<std::string>& value) {
  // Bounds 1 and 3600 are inclusive; a value outside them or not a whole number gives none.
  const auto n = env_whole_number(value, 1, 3600);
  if (!n) return std::nullopt;
  return std::chrono::seconds(*n);
}

std::optional<std::chrono::seconds> check_interval(const EnvLookup& env) {
  if (!compiled_in()) return std::nullopt;
  return parse_interval(env("QV_TEST_CHECK_INTERVAL_SECS"));
}

bool apply(Seams& seams, const EnvLookup& env, const std::function<void(std::string_view)>& log) {
  if (!compiled_in()) return false;
  // A pkexec path takes precedence: when it is set, QV_TEST_INSTALL_FAULT is never read.
  if (const auto pkexec = parse_pkexec(env("QV_TEST_PKEXEC"))) {
    log(fmt::format(fmt::runtime(T::kLogPkexec), policy::utf8_lossy(pkexec->string())));
    seams.install = [p = *pkexec](std::span<const std::uint8_t> pkg, std::string_view signature,
                                  const std::optional<fs::path>& bundle,
                                  const std::function<void(std::string_view)>& install_log) -> Status {
      if (!bundle) return Err{texts::update_flow::kNoBundle};
      updater::InstallSeam seam;
      seam.log = install_log;
      seam.pkexec = p;
      // Forces the administrator route through the given program, passing the signature on for it
      // to check again.
      seam.elevate = true;
      seam.signature = std::string(signature);
      return updater::install_package(pkg, *bundle, seam);
    };
    return true;
  }
  const auto value = env("QV_TEST_INSTALL_FAULT");
  const auto fault = parse_install_fault(value);
  if (!fault) return false;
  log(fmt::format(fmt::runtime(T::kLogInstallFault), policy::utf8_lossy(trim(*value))));
  // The signature is not used: the fault install goes straight to the real installer with the
  // fault's stop points.
  seams.install = [f = *fault](std::span<const std::uint8_t> pkg, std::string_view,
                                const std::optional<fs::path>& bundle,
                                const std::function<void(std::string_view)>& install_log) -> Status {
    if (!bundle) return Err{texts::update_flow::kNoBundle};
    return install(f, pkg, *bundle, install_log);
  };
  return true;
}

}  // namespace qv::update_flow::faults
