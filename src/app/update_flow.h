#pragma once
// The update flow: the background schedule, manual checks, and the sequence that runs a check to
// its end (prompt, capped download, guard, receipt, backup, winding the shell down, install,
// relaunch or rollback), with every dialog on the way.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/shared.h"
#include "app/update_relaunch.h"
#include "core/base/env.h"
#include "core/update/download.h"
#include "core/update/package_guard.h"
#include "platform/platform.h"

namespace qv::update_flow {

// What the sequence takes from outside the shell. The product uses `product_seams()`; tests put
// their own server, key, installer and relaunch here.
// Where a step's log lines go.
using Log = std::function<void(std::string_view)>;

struct Seams {
  std::function<Result<update_client::Client>()> client;  // the update client
  std::string current;                                     // this build's version
  std::string pubkey;                                      // the configured key text (its fingerprint goes into the receipt)
  std::optional<std::string> source;                       // the first configured endpoint
  std::function<std::optional<std::filesystem::path>()> bundle;  // the running bundle; none in a development run
  // Puts the package's bundle in place of `bundle`; `signature` is the manifest's signature text
  // (the root helper checks it again); `log` takes the install's log lines.
  std::function<Status(std::span<const std::uint8_t>, std::string_view signature,
                       const std::optional<std::filesystem::path>& bundle,
                       const std::function<void(std::string_view)>& log)>
      install;
  std::function<std::optional<Staging>(platform::App&, const Log&)> staging;
  std::function<void(platform::App&, const Log&)> relaunch;  // restarts into the installed version; ends the process
  WatchLimits limits;
};

// The compiled-in configuration, the running executable and the real installer.
Seams product_seams();

// Puts right what an interrupted install left (update_recovery::recover for the seams' bundle
// and the data directory), writing what it did to the shell log. The sequence does this before
// its receipt; start-up does it on a thread of its own while no sequence runs.
void recover_leftovers(Shared& sh, const Seams& seams);
void recover_at_start(const std::shared_ptr<Shared>& sh);

// Starts the schedule thread unless background checks are disabled: the first check after the
// configured delay, then every six hours, until the shell quits.
void start_background(platform::App& app, const std::shared_ptr<Shared>& sh);
void start_background(platform::App& app, const std::shared_ptr<Shared>& sh, const EnvLookup& env,
                      std::shared_ptr<const Seams> seams, std::chrono::seconds interval = updater::kCheckInterval);

// Starts a sequence on a thread of its own, or (manual) tells the user, from a thread of its own,
// that one is running. Any thread, the main one included (the menu).
void check_now(platform::App& app, const std::shared_ptr<Shared>& sh, bool manual);
void check_now(platform::App& app, const std::shared_ptr<Shared>& sh, bool manual, std::shared_ptr<const Seams> seams);

// The sequence itself, on the calling thread. May end the process.
void run(platform::App& app, const std::shared_ptr<Shared>& sh, bool manual, const Seams& seams);

// A two-button dialog; true only for the confirming button.
bool confirm(platform::App& app, const std::string& title, const std::string& text, platform::DialogKind kind,
             const std::string& yes, const std::string& no);

}  // namespace qv::update_flow
