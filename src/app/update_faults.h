#pragma once
// Faults for the end-to-end tests of the update flow. They are compiled in only by a build
// configured with -DQV_TEST_FAULTS=ON (the test's own packages, which also trust a test server);
// in every other build nothing here reads the environment and the update flow runs as shipped.
//
// QV_TEST_INSTALL_FAULT  "old-intact", "restored" or "restore-failed": the install fails that way
// QV_TEST_CHECK_INTERVAL_SECS  1 to 3600: seconds between background checks instead of six hours
// QV_TEST_PKEXEC  an absolute path: the program run in pkexec's place, and the administrator
//                 route taken whether or not the bundle's folder is writable
// Such a build also writes each message dialog and its answer on standard error, which the tests
// read to know what the user was shown.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/env.h"
#include "core/base/result.h"
#include "platform/platform.h"

namespace qv::update_flow {
struct Seams;
}

namespace qv::update_flow::faults {

// Whether this build carries the faults at all.
bool compiled_in();

enum class InstallFault { OldIntact, Restored, RestoreFailed };

// The fault a value of QV_TEST_INSTALL_FAULT names; none for anything else.
std::optional<InstallFault> parse_install_fault(const std::optional<std::string>& value);

// The real installer, stopped where `fault` says:
// - OldIntact: after the package is unpacked, before the old bundle is touched;
// - Restored: after the old bundle was moved aside, without moving it back (the backup restores it);
// - RestoreFailed: the same, and the backup copy is moved within its folder first, so that
//   putting it back fails and the folder is all that is left.
Status install(InstallFault fault, std::span<const std::uint8_t> package, const std::filesystem::path& bundle,
               const std::function<void(std::string_view)>& log = {});

// 1 to 3600 seconds (a leading "+" allowed); none for anything else.
std::optional<std::chrono::seconds> parse_interval(const std::optional<std::string>& value);

// The interval between background checks that the environment asks for; none unless compiled in.
std::optional<std::chrono::seconds> check_interval(const EnvLookup& env);

// The program a value of QV_TEST_PKEXEC names: an absolute path; none for anything else.
std::optional<std::filesystem::path> parse_pkexec(const std::optional<std::string>& value);

// A dialog and its answer as one line of JSON, ASCII only (no console encoding changes the text).
std::string dialog_json(const platform::DialogRecord& d);
// What hears of the dialogs (platform::Hooks::dialog_answered): writes "dialog <json>" on standard
// error. Empty unless compiled in.
std::function<void(const platform::DialogRecord&)> dialog_recorder();

// Puts the install fault the environment asks for into `seams` and logs it. Nothing unless
// compiled in. True when a fault was put in.
bool apply(Seams& seams, const EnvLookup& env, const std::function<void(std::string_view)>& log);

}  // namespace qv::update_flow::faults
