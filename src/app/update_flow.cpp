/*
 * Runs the update sequence and decides when it runs. run walks a single check to its end: check,
 * prompt, download with a launcher progress bar, verification, confirmation when tasks are
 * running, recovery of leftovers, receipt, backup, quieting the shell, then install_and_restart,
 * which relaunches or exits. check_now and recover_at_start both claim the atomic update_busy flag
 * of Shared and clear it with a destructor guard, so at most one of them works at a time.
 * start_background's thread calls check_now on a timer until quitting is signalled. product_seams
 * binds the real client, installer and relaunch, and seams_for adds any test fault on top.
 */
#include "app/update_flow.h"

#include <fmt/format.h>

#include <thread>

#include "app/log.h"
#include "app/resident.h"
#include "app/threads.h"
#include "app/update_faults.h"
#include "app/wind_down.h"
#include "app/window.h"
#include "core/base/utf8.h"
#include "core/hosting/http.h"
#include "core/hub/overview.h"
#include "core/base/process.h"
#include "core/base/shelllog.h"
#include "core/base/texts.h"
#include "core/update/install.h"
#include "core/update/recovery.h"
#include "core/update/decisions.h"
#include "platform/desktop.h"
#include "qv_config.h"

namespace qv::update_flow {

namespace {

namespace T = texts::update_flow;
using platform::DialogKind;

std::string now_iso() {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // Whole seconds since the epoch, formatted by updater::iso_utc for the receipt and rejection
  // records.
  return updater::iso_utc(static_cast<std::uint64_t>(secs.count()));
}

Log log_to(const Shared& sh) {
  // Captures sh by reference, so the returned Log must not be called after that Shared is gone.
  return [&sh](std::string_view line) { trace(sh, line); };
}

// A single-button dialog after bringing the window forward.
void tell(platform::App& app, const Shared& sh, DialogKind kind, const std::string& title, const std::string& text) {
  show_main(app, sh);
  app.message_dialog(kind, title, text, {T::kOk});
}

// The launcher entry's progress bar for one download: from 0, following the announced length,
// removed when the download ends whatever its result.
class DownloadProgress {
 public:
  explicit DownloadProgress(platform::App& app) : app_(app) { show(0.0); }
  // Clears the bar when the object leaves scope, whether the download succeeded, failed or threw;
  // the result of set_progress is ignored.
  ~DownloadProgress() { (void)app_.desktop().set_progress(std::nullopt); }
  DownloadProgress(const DownloadProgress&) = delete;
  DownloadProgress& operator=(const DownloadProgress&) = delete;

  void report(std::uint64_t received, std::uint64_t declared) {
    if (declared == 0) return;  // no length announced: the bar stays where it is
    // Clamped so that more bytes than announced still show as full. For example, 512 of 2048 bytes
    // gives 0.25, shown as 25%.
    show(std::min(1.0, static_cast<double>(received) / static_cast<double>(declared)));
  }
  void done() { show(1.0); }

 private:
  // Whole percents only, so a fast download does not flood the bus.
  void show(double fraction) {
    // Truncates, so 0.259 and 0.251 both give 25 and only the first is sent. last_ starts at -1,
    // so the constructor's show(0.0) always goes out.
    const int pct = static_cast<int>(fraction * 100);
    if (pct == last_) return;
    last_ = pct;
    (void)app_.desktop().set_progress(fraction);
  }
  platform::App& app_;
  int last_ = -1;
};

// The winding-down of the quit sequence, without its questions: nothing of the running shell
// may touch the bundle while it is replaced.
void quiet_shell(Shared& sh) {
  trace(sh, T::kLogQuieting);
  wind_down(sh, WindDownReason::Update);
  trace(sh, T::kLogQuiet);
}

void install_and_restart(platform::App& app, Shared& sh, const Seams& seams, const update_client::Update& update,
                         const update_client::Bytes& package, const std::optional<std::filesystem::path>& bundle,
                         const std::optional<update_guard::Backup>& backup) {
  const auto& cur = seams.current;
  const auto& next = update.version;
  // Staging is prepared before the install and finished after it whatever the outcome, before any
  // relaunch or dialog.
  const auto staging = seams.staging ? seams.staging(app, log_to(sh)) : std::nullopt;
  const auto outcome = update_guard::finish_install(
      [&](std::span<const std::uint8_t> pkg) {
        return seams.install(pkg, update.signature, bundle, [&](std::string_view line) { trace(sh, line); });
      },
      package, bundle, backup, cur, next);
  if (staging) staging->finish();

  using K = update_guard::Outcome;
  if (outcome.kind == K::Installed) {
    trace(sh, fmt::format(fmt::runtime(T::kLogInstalled), next));
    seams.relaunch(app, log_to(sh));
    return;
  }
  // Every outcome other than Installed removes the receipt before the user is told.
  updater::remove_receipt(data_dir());
  switch (outcome.kind) {
    case K::OldIntact:
      trace(sh, fmt::format(fmt::runtime(T::kLogOldIntact), outcome.error));
      tell(app, sh, DialogKind::Error, T::kTitleUpdate, fmt::format(fmt::runtime(T::kOldIntact), outcome.error));
      break;
    case K::Restored:
      trace(sh, fmt::format(fmt::runtime(T::kLogRestored), outcome.error));
      tell(app, sh, DialogKind::Error, T::kTitleUpdate, fmt::format(fmt::runtime(T::kRestored), outcome.error));
      break;
    // RestoreFailed and any other outcome end here; the dialog names the kept backup path, or says
    // there is none.
    default: {
      const std::string kept = outcome.kept ? policy::utf8_lossy(outcome.kept->string()) : std::string(T::kNoBackup);
      trace(sh, fmt::format(fmt::runtime(T::kLogRestoreFailed), outcome.error, kept));
      tell(app, sh, DialogKind::Error, T::kTitleUpdate, fmt::format(fmt::runtime(T::kRestoreFailed), outcome.error, kept));
      // The backup is the user's only copy now: no restart into a broken place.
      app.exit(0);
      return;
    }
  }
  // Only OldIntact and Restored reach this point: the old version is in place again and is
  // started.
  trace(sh, T::kLogRelaunchAfterFailure);
  seams.relaunch(app, log_to(sh));
}

}  // namespace

Seams product_seams() {
  Seams s;
  s.client = [] { return build_client(); };
  s.current = std::string(config::version);
  // No configured key gives an empty string, which later leaves the receipt's fingerprint empty.
  s.pubkey = configured_pubkey().value_or("");
  s.source = upd_source();
  // Evaluated on each call, so every caller gets the bundle of the executable at that moment.
  s.bundle = []() -> std::optional<std::filesystem::path> {
    const auto exe = process::current_exe();
    if (!exe) return std::nullopt;
    return updater::app_bundle_of(exe.value());
  };
  s.install = [](std::span<const std::uint8_t> pkg, std::string_view signature,
                 const std::optional<std::filesystem::path>& bundle,
                 const std::function<void(std::string_view)>& log) -> Status {
    if (!bundle) return Err{T::kNoBundle};
    updater::InstallSeam seam;
    seam.log = log;
    seam.signature = std::string(signature);
    return updater::install_package(pkg, *bundle, seam);
  };
  s.staging = [](platform::App&, const Log& log) { return prepare_staging(log); };
  // Read now, before anything is installed: afterwards this process's executable link names the
  // old bundle where the install moved it.
  const auto exe = process::current_exe();
  // Without an executable path read at seam creation, the relaunch falls back to the overload that
  // looks the executable up itself.
  s.relaunch = [exe](platform::App& app, const Log& log) {
    if (exe) {
      relaunch(app, exe.value(), log);
    } else {
      relaunch(app, log);
    }
  };
  return s;
}

bool confirm(platform::App& app, const std::string& title, const std::string& text, DialogKind kind,
             const std::string& yes, const std::string& no) {
  // A dialog closed without a button, or one that could not be shown, answers no.
  return app.message_dialog(kind, title, text, {yes, no}) == 0;
}

void run(platform::App& app, const std::shared_ptr<Shared>& shp, bool manual, const Seams& seams) {
  Shared& sh = *shp;
  const auto& cur = seams.current;

  // A fresh client is built for every sequence; failing to build one is only logged unless the
  // check was manual.
  auto client = seams.client();
  if (!client) {
    trace(sh, fmt::format(fmt::runtime(T::kLogUnusable), client.error()));
    if (manual) tell(app, sh, DialogKind::Warning, T::kTitle, T::kCheckFailed);
    return;
  }
  trace(sh, fmt::format(fmt::runtime(T::kLogChecking), cur, manual ? T::kManual : T::kBackground));

  // Three results: an error, an empty value meaning up to date, or the update found.
  auto checked = update_client::check(client.value(), cur);
  if (!checked) {
    trace(sh, fmt::format(fmt::runtime(T::kLogCheckFailed), checked.error()));
    if (manual) tell(app, sh, DialogKind::Warning, T::kTitle, T::kCheckFailed);
    return;
  }
  if (!checked.value()) {
    trace(sh, T::kLogUpToDate);
    if (manual) tell(app, sh, DialogKind::Info, T::kTitle, fmt::format(fmt::runtime(T::kUpToDate), cur));
    return;
  }
  auto update = std::move(*checked.value());
  const std::string next = update.version;
  trace(sh, fmt::format(fmt::runtime(T::kLogFound), next));

  if (!sh.update_state.should_prompt(next, manual)) {
    trace(sh, fmt::format(fmt::runtime(T::kLogSkipped), next));
    return;
  }
  // A background prompt does not pull the window forward.
  if (manual) show_main(app, sh);
  if (!confirm(app, T::kTitleNew, updater::update_prompt(cur, next, update.notes), DialogKind::Info, T::kButtonNow,
               T::kButtonLater)) {
    // Declining records the version as skipped in update_state; should_prompt then decides whether
    // it is offered again.
    sh.update_state.skip(next);
    trace(sh, fmt::format(fmt::runtime(T::kLogDeclined), next));
    return;
  }

  trace(sh, T::kLogDownloading);
  DownloadResult downloaded;
  {
    // The bar lives in its own scope, so the launcher's progress is cleared before any dialog
    // below appears.
    DownloadProgress bar(app);
    downloaded = download_capped(client.value(), update, seams.limits,
                                 [&](std::uint64_t received, std::uint64_t declared) { bar.report(received, declared); });
    // Full only on success; a failed download leaves the bar where it stopped until it is cleared.
    if (std::holds_alternative<update_client::Bytes>(downloaded)) bar.done();
  }
  if (const auto* err = std::get_if<DownloadError>(&downloaded)) {
    trace(sh, fmt::format(fmt::runtime(T::kLogDownloadFailed), err->log_text()));
    const char* text = T::kDownloadFailed;
    // Guard failures pick TooBig or, for any other guard kind, Stalled; all other download errors
    // keep the general text.
    if (const auto* g = std::get_if<DownloadError::Guard>(&err->error))
      text = g->kind == GuardKind::TooBig ? T::kTooBig : T::kStalled;
    tell(app, sh, DialogKind::Warning, T::kTitleUpdate, text);
    return;
  }
  const auto& package = std::get<update_client::Bytes>(downloaded);
  // This hash goes both into the log and into the receipt.
  const auto sha = updater::sha256_hex(std::span<const std::uint8_t>(package));
  trace(sh, fmt::format(fmt::runtime(T::kLogDownloaded), package.size(), sha));

  const auto verdict = update_guard::verify_update(package, update.signature, next, cur);
  if (!verdict) {
    const auto& r = verdict.rejection();
    trace(sh, fmt::format(fmt::runtime(texts::update_guard::kLogRejected), next, r.code, r.message));
    // The rejection record is best effort: failing to write it is logged and the refusal goes
    // ahead.
    if (auto st = update_guard::write_rejection(data_dir(), cur, next, now_iso(), r); !st)
      trace(sh, fmt::format(fmt::runtime(texts::update_guard::kLogRejectionWriteFailed), st.error()));
    sh.update_state.skip(next);
    tell(app, sh, DialogKind::Warning, T::kTitleUpdate, T::kRefused);
    return;
  }
  trace(sh, T::kLogAccepted);

  // With tasks running, Cancel skips this version just like declining the prompt does.
  if (const auto n = running_tasks(sh.console); n > 0) {
    trace(sh, fmt::format(fmt::runtime(T::kLogTasks), n));
    show_main(app, sh);
    const bool go = confirm(app, T::kTitleRunning, updater::running_prompt(n), DialogKind::Warning, T::kButtonContinue,
                            T::kButtonCancel);
    trace(sh, fmt::format(fmt::runtime(T::kLogTasksChoice), go ? T::kContinue : T::kButtonCancel));
    if (!go) {
      sh.update_state.skip(next);
      return;
    }
  }

  // Whatever an earlier attempt left goes before this one writes anything.
  recover_leftovers(sh, seams);

  updater::Receipt receipt;
  receipt.from = cur;
  receipt.to = next;
  receipt.pkg_sha256 = sha;
  // The fingerprint is the SHA-256 of the key text itself, empty when no key is configured.
  receipt.pubkey_fingerprint = seams.pubkey.empty() ? std::string() : updater::sha256_hex(seams.pubkey);
  receipt.at = now_iso();
  receipt.source = seams.source;
  // Nothing has been touched yet, so a failed receipt write only informs the user and stops.
  if (auto st = updater::write_receipt(data_dir(), receipt); !st) {
    trace(sh, fmt::format(fmt::runtime(T::kLogReceiptFailed), st.error()));
    tell(app, sh, DialogKind::Error, T::kTitleUpdate, fmt::format(fmt::runtime(T::kReceiptFailed), st.error()));
    return;
  }

  const auto bundle = seams.bundle();
  // An error stops the sequence and takes the receipt back. An empty backup, such as when there is
  // no bundle, is logged and the install goes ahead without one.
  auto backup = update_guard::prepare_backup(bundle);
  if (!backup) {
    trace(sh, fmt::format(fmt::runtime(T::kLogBackupFailed), backup.error()));
    updater::remove_receipt(data_dir());
    tell(app, sh, DialogKind::Warning, T::kTitleUpdate, fmt::format(fmt::runtime(T::kBackupFailed), backup.error()));
    return;
  }
  if (!backup.value()) {
    trace(sh, T::kLogNoBackup);
  } else {
    trace(sh, fmt::format(fmt::runtime(T::kLogBackedUp), policy::utf8_lossy(backup.value()->copy.string())));
  }

  // No way back from here: every path ends in a relaunch or an exit.
  quiet_shell(sh);
  install_and_restart(app, sh, seams, update, package, bundle, backup.value());
}

void recover_leftovers(Shared& sh, const Seams& seams) {
  // An unset bundle function counts as no bundle, the same as a development run.
  const auto report = update_recovery::recover(seams.bundle ? seams.bundle() : std::nullopt, data_dir());
  for (const auto& line : report.lines) trace(sh, line);
}

void recover_at_start(const std::shared_ptr<Shared>& sh) {
  // Taking the sequence's flag keeps a check started meanwhile from installing while this cleans
  // up; a sequence that already runs does the same before its receipt.
  if (sh->update_busy.exchange(true)) return;
  spawn_thread(sh, [sh] {
    // The destructor clears the flag when the thread body ends, including when it is left by an
    // exception.
    struct Release {
      Shared& sh;
      ~Release() { sh.update_busy = false; }
    } release{*sh};
    recover_leftovers(*sh, product_seams());
  });
}

void check_now(platform::App& app, const std::shared_ptr<Shared>& sh, bool manual, std::shared_ptr<const Seams> seams) {
  // Captured as a raw pointer, so app must outlive every thread started here.
  platform::App* a = &app;
  if (sh->update_busy.exchange(true)) {
    // The menu calls this on the main thread, which must stay free to answer the dialog.
    if (manual) spawn_thread(sh, [a, sh] { tell(*a, *sh, DialogKind::Info, T::kTitle, T::kBusy); });
    return;
  }
  spawn_thread(sh, [a, sh, manual, seams = std::move(seams)] {
    // Cleared however the sequence ends, a failure inside it included.
    struct Release {
      Shared& sh;
      ~Release() { sh.update_busy = false; }
    } release{*sh};
    run(*a, sh, manual, *seams);
  });
}

namespace {

// The product's seams, with whatever test fault a test build's environment asks for.
std::shared_ptr<const Seams> seams_for(const Shared& sh, const EnvLookup& env) {
  auto s = product_seams();
  faults::apply(s, env, [&](std::string_view line) { trace(sh, line); });
  return std::make_shared<const Seams>(std::move(s));
}

}  // namespace

void check_now(platform::App& app, const std::shared_ptr<Shared>& sh, bool manual) {
  check_now(app, sh, manual, seams_for(*sh, process_env()));
}

void start_background(platform::App& app, const std::shared_ptr<Shared>& sh, const EnvLookup& env,
                      std::shared_ptr<const Seams> seams, std::chrono::seconds interval) {
  if (updater::disabled(env)) {
    trace(*sh, T::kLogDisabled);
    return;
  }
  const auto first = updater::first_delay(env);
  platform::App* a = &app;
  spawn_thread(sh, [a, sh, first, interval, seams = std::move(seams)] {
    auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(first);
    for (;;) {
      // A true result from wait_for ends the thread; otherwise the delay has passed without a
      // quit.
      if (sh->quitting.wait_for(delay)) return;
      // Each round goes through check_now, so a round that finds a sequence running is dropped
      // silently because it is not manual.
      check_now(*a, sh, false, seams);
      // Only the first wait uses the configured first delay; every later round waits interval.
      delay = interval;
    }
  });
}

void start_background(platform::App& app, const std::shared_ptr<Shared>& sh) {
  const auto env = process_env();
  auto interval = updater::kCheckInterval;
  // The test interval applies only when checks are not disabled. For example,
  // QV_TEST_CHECK_INTERVAL_SECS=30 in a fault build gives a check every 30 seconds.
  if (const auto every = faults::check_interval(env); every && !updater::disabled(env)) {
    trace(*sh, fmt::format(fmt::runtime(texts::update_faults::kLogInterval), every->count()));
    interval = *every;
  }
  start_background(app, sh, env, seams_for(*sh, env), interval);
}

}  // namespace qv::update_flow
