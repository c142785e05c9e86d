#pragma once
// The application sink (badge, keep-awake, notifications, wound down at quit) and the resident
// thread that drives the hub with it: every 5 s while a console is ready, every second otherwise.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/hub/hub.h"
#include "core/base/shelllog.h"
#include "core/base/waitable_flag.h"
#include "platform/desktop.h"
#include "platform/platform.h"

namespace qv {

class AppSink final : public hub::Sink {
 public:
  // `click` brings the main window forward (any thread); `log` writes one shell-log line. The
  // notifier is absent outside an application bundle. `status`, when given, is the status-area
  // item whose tooltip shows the counts.
  static std::shared_ptr<AppSink> create(platform::App& app, std::shared_ptr<std::atomic<bool>> window_front,
                                         std::function<void()> click, platform::LogFn log,
                                         std::unique_ptr<platform::StatusItem> status = nullptr);

  Status set_badge(std::uint64_t count) override;
  Status set_awake(bool on) override;
  Result<notify::Delivery> post(const notify::Notice& notice) override;
  void clear(const std::string& id) override;
  void log(std::string_view line) override;
  void set_counts(const hub::Counts& counts) override;

  // Badge to 0 and inhibitor released; afterwards the inhibitor is never taken again. Idempotent.
  void shutdown();

  // The application object is about to go (the exit event, after shutdown): from now on the badge
  // fails as it does without a main window, so a resident thread that is still finishing its turn
  // never reaches a destroyed application. Waits for a badge request in progress. The status-area
  // item goes here too, on the thread that made it.
  void release_app();

  AppSink(platform::App& app, platform::LogFn log);

 private:
  void release_at_quit();  // under awake_mu_

  std::mutex app_mu_;
  platform::App* app_;  // under app_mu_; null once released
  platform::LogFn log_;
  std::unique_ptr<platform::Notifier> notifier_;
  std::mutex awake_mu_;
  std::unique_ptr<platform::KeepAwake> keep_awake_;  // under awake_mu_
  std::atomic<bool> shut_down_{false};
  std::mutex status_mu_;
  std::unique_ptr<platform::StatusItem> status_;  // under status_mu_
};

namespace resident {

struct Inputs {
  // The ready console, or nothing while none is.
  std::function<std::optional<hub::Target>()> target;
  // Re-reads the ready console's token file; when it holds another token than the stored one, puts
  // it in its place and returns it. Nothing when no console is ready, the file is missing or empty,
  // or it holds the stored token (a restart, not a rotation).
  std::function<std::optional<std::string>()> reread_token;
  ShellLog log;
};

// Between turns: the overview every 5 s while a console is ready, a look for one every second.
constexpr auto kTurnWithTarget = std::chrono::seconds(5);
constexpr auto kTurnWithout = std::chrono::seconds(1);

// The thread body: turns until `quitting` is set, then shuts the sink down.
void run(const std::shared_ptr<AppSink>& sink, const Inputs& in, const WaitableFlag& quitting);

// Spawns the detached resident thread; `quitting` stays alive as long as the thread holds it
// (an aliasing pointer into the shared record will do).
// `ended` is called last on the thread, once it holds no reference to the sink: whoever owns what
// the sink reaches (the application, the desktop) may let it go after that.
void start(std::shared_ptr<AppSink> sink, Inputs in, std::shared_ptr<const WaitableFlag> quitting,
           std::function<void()> ended = {});

}  // namespace resident
}  // namespace qv
