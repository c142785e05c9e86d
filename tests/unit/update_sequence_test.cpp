// The update flow against the in-memory platform: a real HTTPS server on 127.0.0.1 with its own
// certificate authority, packages signed by the minisign tool, a real bundle folder to back up and
// replace, and real fake gateways for the running-tasks question and the winding-down.
#include "app/update_flow.h"
#include "app/wind_down.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/resident.h"
#include "app/supervisor.h"
#include "core/base/texts.h"
#include "core/update/install.h"
#include "qv_config.h"
#include "support/app_fixture.h"
#include "support/plist.h"
#include "support/update_peer.h"

using namespace qvtest;
using namespace std::chrono_literals;
namespace T = qv::texts::update_flow;
namespace uf = qv::update_flow;
using qv::platform::DialogKind;

namespace {

constexpr const char* kCur = "1.3.0";
constexpr const char* kNew = "1.4.0";

// The good package of the guard's corpus for kNew, written once per program.
const std::string& good_package() {
  // Static local initialisation runs the generator script once per process, and every test and
  // case reuses the same bytes; aborting is the only option because no case here can run without
  // the package.
  static const std::string bytes = [] {
    static TempDir dir;
    // The script gets the output folder, the version kNew and the configured identifier; the
    // main-path test expects the installed bundle to report kNew afterwards.
    if (!run_tool({"/usr/bin/python3", (fs::path(QV_SOURCE_DIR) / "tests/support/update_packages.py").string(),
                   (dir.path() / "pkg").string(), kNew, std::string(qv::config::identifier), "--small"}))
      std::abort();
    // Of the script's outputs, only the good package is read.
    return read_text(dir.path() / "pkg" / "good-xml.tar.gz");
  }();
  return bytes;
}

// Each test gets a fake bundle under tmp, an HTTPS server with its own CA and a signing key;
// seams() wires the update flow to all three, and the public fields let case tables rearrange them
// between runs.
class UpdateSequence : public AppTest {
 protected:
  void SetUp() override {
    // The base setup runs first because the bundle path and the app, shared state and log used
    // below come from it.
    AppTest::SetUp();
    bundle = tmp / "apps" / "Quorvel.app";
    // The bundle holds just enough for a backup and a replace: a plist that bundle_version reads
    // and a script as the executable.
    write_file(bundle / "Contents" / "Info.plist", plist(kCur));
    write_file(bundle / "Contents" / "MacOS" / "quorvel", "#!/bin/sh\necho old\n");
    // The notes carry surrounding spaces, CRLF and a run of blank lines; the decline test expects
    // them cleaned to "第一条\n\n第二条", with at most one blank line between paragraphs.
    serve(kNew, "  第一条\r\n\r\n\r\n第二条  \n", good_package());
  }

  // Public: the case tables below arrange through it.
 public:
  // The manifest offers `version` with `package`, signed for the name `signed_name` (the right
  // one when empty).
  void serve(const std::string& version, const std::optional<std::string>& notes, const std::string& package,
             std::string signed_name = {}) {
    // The signature's trusted comment binds the package file name, so a case can pass another name
    // to get a name-mismatch refusal.
    if (signed_name.empty()) signed_name = qv::update_guard::expected_package_name(version);
    // Each call overwrites both served files; the package goes up before the manifest that points
    // at it.
    server.put_file("pkg.tar.gz", package);
    nlohmann::json m = {{"version", version},
                        {"url", server.url("/file/pkg.tar.gz")},
                        {"signature", key.sign(package, "timestamp:1767225600\tfile:" + signed_name)}};
    // With nullopt the manifest has no notes key at all; an empty string is still written.
    if (notes) m["notes"] = *notes;
    server.put_file("latest.json", m.dump());
  }
  // Writes any manifest as given; the cases that use it end at the version check or during the
  // download, so their placeholder signatures are never the deciding step.
  void serve_manifest(const nlohmann::json& m) { server.put_file("latest.json", m.dump()); }

  // A fresh Seams per call, and the client lambda reads endpoint only when invoked, so changes
  // made to endpoint, total_limit or installer before a run take effect.
  std::shared_ptr<uf::Seams> seams() {
    auto s = std::make_shared<uf::Seams>();
    s->client = [this] {
      qv::update_client::Config cfg;
      cfg.endpoints = {endpoint};
      cfg.pubkey = key.pubkey();
      // Trusting only this server's CA is what makes the other_url case fail with an untrusted
      // certificate.
      cfg.extra_ca_file = server.ca_file();
      return qv::update_client::build(cfg);
    };
    s->current = kCur;
    s->pubkey = key.pubkey();
    s->source = endpoint;
    // The bundle seam always yields a path, which the install seam dereferences.
    s->bundle = [this] { return std::optional<fs::path>(bundle); };
    // The package name and the progress callback are ignored; a test installer, when set, replaces
    // the real install_package.
    s->install = [this](std::span<const std::uint8_t> pkg, std::string_view, const std::optional<fs::path>& b,
                        const std::function<void(std::string_view)>&) -> qv::Status {
      if (installer) return installer(pkg, b);
      return qv::updater::install_package(pkg, *b);
    };
    // Relaunch only counts calls, so no process is started.
    s->relaunch = [this](qv::platform::App&, const qv::update_flow::Log&) { ++relaunched; };
    s->limits.stall = 5s;
    s->limits.turn = 20ms;
    // total_limit defaults to the flow's package timeout; the trickle case lowers it to 1 s to
    // force a TotalTimeout.
    s->limits.total = total_limit;
    return s;
  }
  // The run completes before returning, so each test checks dialogs, files and log right after it.
  void run(bool manual) { uf::run(*app, sh, manual, *seams()); }

  // A ready gateway through the supervisor, answering the overview the test wants.
  void start_ready(const std::string& overview) {
    ::setenv("QV_FAKE_OVERVIEW", overview.c_str(), 1);
    // The overview variable is set first so the fake gateway answers with it; waiting for the
    // ready line ensures running_tasks sees a live gateway.
    qv::start_gateway(*app, sh);
    ASSERT_TRUE(wait_log("supervise: 网关就绪"));
  }

  std::vector<std::string> titles() const {
    std::vector<std::string> out;
    for (const auto& d : app->dialogs()) out.push_back(d.title);
    return out;
  }
  // The receipt lives in the data folder, the backup folder beside the bundle.
  fs::path receipt() const { return data / std::string(qv::updater::kReceiptFile); }
  fs::path backup_dir() const { return bundle.parent_path() / std::string(qv::update_guard::kBackupDirName); }
  std::optional<std::string> installed_version() const { return qv::update_guard::bundle_version(bundle); }

  UpdateServer server;
  SigningKey key;
  // Declared after server, so server is already constructed when its URL is taken here; cases
  // reassign endpoint and each loop resets it.
  std::string endpoint = server.url("/file/latest.json");
  fs::path bundle;
  std::chrono::milliseconds total_limit = qv::update_flow::kPackageTimeout;
  int relaunched = 0;
  // When set, it gets the package bytes and the bundle path and decides the install's status.
  std::function<qv::Status(std::span<const std::uint8_t>, const std::optional<fs::path>&)> installer;
};

// Formats a runtime text that has one placeholder.
std::string fmt1(const char* f, const std::string& v) { return fmt::format(fmt::runtime(f), v); }

TEST_F(UpdateSequence, EarlyEndsTellOnlyAManualCheck) {
  struct Case {
    const char* name;
    std::function<void(UpdateSequence&)> arrange;
    std::string log_line;
    std::optional<DialogCall> dialog;  // for a manual check
  };
  // One dialog shared by the three failing cases.
  const DialogCall check_failed{DialogKind::Warning, T::kTitle, T::kCheckFailed, {T::kOk}};
  const std::vector<Case> cases = {
      {"up to date", [](UpdateSequence& t) { t.serve_manifest({{"version", kCur}, {"url", "https://h/p"}, {"signature", "s"}}); },
       T::kLogUpToDate, DialogCall{DialogKind::Info, T::kTitle, fmt1(T::kUpToDate, kCur), {T::kOk}}},
      {"server error", [](UpdateSequence& t) { t.endpoint = t.server.url("/status/500"); },
       "更新:检查失败:", check_failed},
      {"untrusted certificate", [](UpdateSequence& t) { t.endpoint = t.server.other_url("/file/latest.json"); },
       "更新:检查失败:", check_failed},
      {"client unusable", [](UpdateSequence& t) { t.endpoint = "http://127.0.0.1:9/latest.json"; },
       "更新:", check_failed},
  };
  // Each case runs both as a manual and as a background check on the same fixture, so dialogs and
  // log accumulate across iterations.
  for (const bool manual : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (manual ? " (manual)" : " (background)"));
      // The previous case may have pointed endpoint elsewhere.
      endpoint = server.url("/file/latest.json");
      c.arrange(*this);
      // Dialogs are counted against this snapshot because earlier iterations already added some.
      const auto before = app->dialogs().size();
      run(manual);
      const auto dialogs = app->dialogs();
      // rfind searches the whole accumulated log; the unusable-client case is matched only by the
      // common prefix.
      EXPECT_NE(log().rfind(c.log_line), std::string::npos);
      // A background check that ends early shows nothing.
      if (!manual) {
        EXPECT_EQ(dialogs.size(), before);
        continue;
      }
      // A manual one shows exactly one dialog, compared field by field.
      ASSERT_EQ(dialogs.size(), before + 1);
      const auto& d = dialogs.back();
      EXPECT_EQ(d.kind, c.dialog->kind);
      EXPECT_EQ(d.title, c.dialog->title);
      EXPECT_EQ(d.text, c.dialog->text);
      EXPECT_EQ(d.buttons, c.dialog->buttons);
    }
  }
  // Both modes logged their checking line with the current version.
  EXPECT_TRUE(log().find(fmt::format(fmt::runtime(T::kLogChecking), kCur, T::kManual)) != std::string::npos);
  EXPECT_TRUE(log().find(fmt::format(fmt::runtime(T::kLogChecking), kCur, T::kBackground)) != std::string::npos);
  // No early end touched the bundle.
  EXPECT_EQ(installed_version(), kCur);
}

TEST_F(UpdateSequence, DeclineSilencesBackgroundChecksButNotManualOnes) {
  // The queued answers are button indices; index 1 is the later button, per the button order
  // checked below; the second answer is for the manual check.
  app->answer_dialogs({1, 1});  // "稍后" twice
  run(false);
  ASSERT_EQ(app->dialogs().size(), 1u);
  const auto prompt = app->dialogs()[0];
  EXPECT_EQ(prompt.kind, DialogKind::Info);
  EXPECT_EQ(prompt.title, T::kTitleNew);
  EXPECT_EQ(prompt.buttons, (std::vector<std::string>{T::kButtonNow, T::kButtonLater}));
  EXPECT_EQ(prompt.text, qv::updater::update_prompt(kCur, kNew, "第一条\n\n第二条"));
  EXPECT_EQ(win->count("show"), 0u);  // a background prompt leaves the window where it is
  EXPECT_TRUE(wait_log(fmt1(T::kLogDeclined, kNew)));

  // The decline marked kNew skipped in the shared update state, so a second background run stays
  // silent.
  run(false);  // the same run: silent
  EXPECT_EQ(app->dialogs().size(), 1u);
  EXPECT_TRUE(wait_log(fmt1(T::kLogSkipped, kNew)));

  run(true);  // a manual check asks again, with the window brought forward
  EXPECT_EQ(app->dialogs().size(), 2u);
  EXPECT_GE(win->count("show"), 1u);
  // Waits for the second declined line.
  EXPECT_TRUE(wait_log(fmt1(T::kLogDeclined, kNew), 10s, 2));
  // No receipt and no download after declining.
  EXPECT_FALSE(fs::exists(receipt()));
  EXPECT_EQ(log_count(T::kLogDownloading), 0u);
}

TEST_F(UpdateSequence, ASecondManualCheckWhileOneWaitsIsToldToWait) {
  std::promise<void> prompt_shown, release;
  auto released = release.get_future().share();
  std::atomic<int> asked{0};
  // The hook blocks only the first new-version prompt until release, holding the check busy; any
  // other dialog gets button 0.
  app->dialog_hook = [&](const DialogCall& d) {
    if (d.title == T::kTitleNew && asked++ == 0) {
      prompt_shown.set_value();
      released.wait();
      return 1;  // "稍后"
    }
    return 0;
  };
  auto s = seams();
  // check_now must run its work off this thread: otherwise the blocked hook would never let the
  // wait below return.
  uf::check_now(*app, sh, true, s);
  ASSERT_EQ(prompt_shown.get_future().wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(sh->update_busy);
  // The menu call, from the main thread, gets the busy dialog; the background call adds none, so
  // exactly two dialogs appear.
  app->on_main([&] { uf::check_now(*app, sh, true, s); });  // from the menu: told to wait
  uf::check_now(*app, sh, false, s);                           // a background check says nothing
  ASSERT_TRUE(wait_for([&] { return app->dialogs().size() == 2; }));
  auto dialogs = app->dialogs();
  ASSERT_EQ(dialogs.size(), 2u);
  EXPECT_EQ(dialogs[1].kind, DialogKind::Info);
  EXPECT_EQ(dialogs[1].title, T::kTitle);
  EXPECT_EQ(dialogs[1].text, T::kBusy);
  EXPECT_EQ(dialogs[1].buttons, std::vector<std::string>{T::kOk});
  // Releasing the prompt answers "later", letting the first check end and clear update_busy.
  release.set_value();
  ASSERT_TRUE(wait_for([&] { return !sh->update_busy; }, 10s));
  // Only one check ever started.
  EXPECT_EQ(log_count("更新:检查中"), 1u);
}

TEST_F(UpdateSequence, MainPathInstallsWithReceiptAndBackupThenRelaunches) {
  // The gateway reports no running or queued tasks, so no second question is asked.
  start_ready(R"({"counts":{"running":0,"queued":0}})");
  // The sink records launcher-entry progress and badge calls checked at the end.
  auto sink = qv::AppSink::create(*app, sh->window_front, [] {}, [](std::string_view) {});
  sh->sink.set(sink);
  app->answer_dialogs({0});  // "现在更新"
  // What an earlier attempt, killed after its exchange, left beside the bundle: cleaned up before
  // this one writes its receipt.
  fs::permissions(bundle / "Contents" / "MacOS" / "quorvel", fs::perms(0755));
  // A leftover install folder holding an older bundle; the flow must remove it before writing its
  // receipt.
  const fs::path leftover = bundle.parent_path() / ".quorvel-update-tmp";
  write_file(leftover / "install-Ab12Cd" / "Quorvel.app" / "Contents" / "Info.plist", plist("1.2.0"));
  std::optional<std::string> receipt_seen;
  // The installer checks the state just before the install: leftover removed, receipt written with
  // mode 0600, backup in place, gateway gone and quitting set; then it runs the real install.
  installer = [&](std::span<const std::uint8_t> pkg, const std::optional<fs::path>& b) {
    EXPECT_FALSE(fs::exists(leftover / "install-Ab12Cd"));
    // Everything written before the install: the receipt and the backup, the gateway gone.
    receipt_seen = read_text(receipt());
    struct stat st {};
    EXPECT_EQ(::stat(receipt().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(fs::exists(backup_dir() / "Quorvel.app" / "Contents" / "Info.plist"));
    EXPECT_FALSE(sh->console.target());
    EXPECT_TRUE(sh->quitting);
    return qv::updater::install_package(pkg, *b);
  };
  run(true);

  EXPECT_EQ(relaunched, 1);
  EXPECT_EQ(installed_version(), kNew);
  // The backup is removed after a successful install.
  EXPECT_FALSE(fs::exists(backup_dir()));
  ASSERT_TRUE(receipt_seen);
  // The receipt records both versions, the package's SHA-256, the SHA-256 of the public key and
  // the manifest endpoint.
  const auto r = nlohmann::json::parse(*receipt_seen);
  const auto& pkg = good_package();
  EXPECT_EQ(r["from"], kCur);
  EXPECT_EQ(r["to"], kNew);
  EXPECT_EQ(r["pkgSha256"], qv::updater::sha256_hex(pkg));
  EXPECT_EQ(r["pubkeyFingerprint"], qv::updater::sha256_hex(key.pubkey()));
  EXPECT_EQ(r["source"], endpoint);
  // The receipt stays after a successful install: it is the audit record of this update.
  EXPECT_TRUE(fs::exists(receipt()));

  // Every step in order.
  const std::vector<std::string> steps = {
      fmt1(T::kLogFound, kNew),
      T::kLogDownloading,
      fmt::format(fmt::runtime(T::kLogDownloaded), pkg.size(), qv::updater::sha256_hex(pkg)),
      T::kLogAccepted,
      fmt1(qv::texts::update_recovery::kLogRemoved, leftover.string()),
      fmt1(T::kLogBackedUp, (backup_dir() / "Quorvel.app").string()),
      T::kLogQuieting,
      T::kLogQuiet,
      fmt1(T::kLogInstalled, kNew),
  };
  const auto l = log();
  std::size_t at = 0;
  // Each step is searched from where the previous one matched, so the log must list them in this
  // order.
  for (const auto& s : steps) {
    const auto pos = l.find(s, at);
    ASSERT_NE(pos, std::string::npos) << s;
    at = pos;
  }
  // With zero tasks, no tasks line and no second dialog.
  EXPECT_EQ(log_count(T::kLogTasks), 0u);  // nothing running: no second question
  EXPECT_EQ(app->dialogs().size(), 1u);

  // The launcher entry's bar rose from 0 to 1 during the download and was removed after it; the
  // sink was shut down (badge cleared).
  const auto progress = app->desk->calls_of("progress");
  // The first progress value is 0, the second to last 1, and the last removes the bar.
  ASSERT_GE(progress.size(), 3u);
  EXPECT_EQ(progress.front(), "progress:0.00");
  EXPECT_EQ(progress[progress.size() - 2], "progress:1.00");
  EXPECT_EQ(progress.back(), "progress:none");
  const auto badges = app->desk->calls_of("badge");
  ASSERT_FALSE(badges.empty());
  // The last badge call clears it to 0.
  EXPECT_EQ(badges.back(), "badge:0");
}

TEST_F(UpdateSequence, RefusalsLeaveTheInstalledApplicationUntouched) {
  struct Case {
    const char* name;
    std::function<void(UpdateSequence&)> arrange;
    const char* dialog;
    bool skipped;    // the version is marked like a decline
    bool rejection;  // update-rejected.json written
  };
  const std::vector<Case> cases = {
      {"signed for another name",
       [](UpdateSequence& t) { t.serve(kNew, std::nullopt, good_package(), "Quorvel_9.9.9_x.app.tar.gz"); }, T::kRefused,
       true, true},
      {"oversized announced length",
       [](UpdateSequence& t) {
         // A URL whose server announces an oversized length; the flow refuses it with kTooBig.
         t.serve_manifest({{"version", kNew}, {"url", t.server.url("/lie/999999999999/10")}, {"signature", "c2ln"}});
       },
       T::kTooBig, false, false},
      {"tampered package",
       [](UpdateSequence& t) {
         // The manifest's signature is made for the good bytes first; then the served package is
         // replaced by a copy with one byte altered, so verification fails.
         t.serve(kNew, std::nullopt, good_package());
         auto bad = good_package();
         bad[bad.size() / 2] ^= 0x20;
         t.server.put_file("pkg.tar.gz", bad);
       },
       T::kDownloadFailed, false, false},
      {"server trickling past the total limit",
       [](UpdateSequence& t) {
         t.total_limit = 1s;
         t.serve_manifest({{"version", kNew}, {"url", t.server.url("/trickle/100")}, {"signature", "c2ln"}});
       },
       T::kStalled, false, false},
  };
  // Each case gets fresh shared state and log, no rejection file and the default total limit, so
  // skips, quitting and files do not carry over.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    total_limit = qv::update_flow::kPackageTimeout;
    sh = std::make_shared<qv::Shared>();
    sh->log.set(qv::ShellLog(data));
    fs::remove(data / std::string(qv::update_guard::kRejectionFile));
    c.arrange(*this);
    // Button 0 accepts the prompt and dismisses the refusal warning.
    app->answer_dialogs({0, 0});
    const auto before = app->dialogs().size();
    run(false);
    const auto dialogs = app->dialogs();
    // Exactly two dialogs: the prompt and the refusal warning.
    ASSERT_EQ(dialogs.size(), before + 2);
    EXPECT_EQ(dialogs.back().title, T::kTitleUpdate);
    EXPECT_EQ(dialogs.back().kind, DialogKind::Warning);
    EXPECT_EQ(dialogs.back().text, c.dialog);
    EXPECT_EQ(fs::exists(data / std::string(qv::update_guard::kRejectionFile)), c.rejection);
    // Only the name-mismatch case marks the version skipped for background checks.
    EXPECT_EQ(sh->update_state.should_prompt(kNew, false), !c.skipped);
    EXPECT_FALSE(fs::exists(receipt()));
    EXPECT_FALSE(fs::exists(backup_dir()));
    EXPECT_FALSE(sh->quitting);
    EXPECT_EQ(installed_version(), kCur);
    EXPECT_EQ(relaunched, 0);
    // The progress bar is removed even after a failure.
    EXPECT_EQ(app->desk->calls_of("progress").back(), "progress:none");
  }
  // At least three download or verification failures, one of them the total timeout, and exactly
  // one name-mismatch rejection.
  EXPECT_GE(log_count("更新:下载或签名校验失败:"), 3u);
  EXPECT_EQ(log_count("更新:下载或签名校验失败:被护栏叫停:TotalTimeout"), 1u);
  EXPECT_EQ(log_count("更新:拒绝安装 1.4.0:[name-mismatch]"), 1u);
}

TEST_F(UpdateSequence, RunningTasksAskFirstAndCancelSkipsTheVersion) {
  // Two running plus one queued count as three tasks.
  start_ready(R"({"counts":{"running":2,"queued":1}})");
  EXPECT_EQ(qv::running_tasks(sh->console), 3u);
  // Button 0 on the prompt, then button 1, cancel, on the tasks question.
  app->answer_dialogs({0, 1});  // "现在更新", then "取消"
  run(false);
  const auto dialogs = app->dialogs();
  ASSERT_EQ(dialogs.size(), 2u);
  EXPECT_EQ(dialogs[1].title, T::kTitleRunning);
  EXPECT_EQ(dialogs[1].kind, DialogKind::Warning);
  EXPECT_EQ(dialogs[1].text, qv::updater::running_prompt(3));
  EXPECT_EQ(dialogs[1].buttons, (std::vector<std::string>{T::kButtonContinue, T::kButtonCancel}));
  EXPECT_TRUE(wait_log(fmt::format(fmt::runtime(T::kLogTasks), 3)));
  EXPECT_TRUE(wait_log(fmt1(T::kLogTasksChoice, T::kButtonCancel)));
  // Cancel skips the version for background checks.
  EXPECT_FALSE(sh->update_state.should_prompt(kNew, false));
  // Cancelling leaves the gateway running and the shell not quitting.
  EXPECT_TRUE(sh->console.target());  // the gateway still runs
  EXPECT_FALSE(sh->quitting);
  EXPECT_FALSE(fs::exists(receipt()));
  EXPECT_EQ(installed_version(), kCur);
}

TEST_F(UpdateSequence, NoGatewayOrASilentOneMeansNoRunningTasks) {
  EXPECT_EQ(qv::running_tasks(sh->console), 0u);
  // A gateway whose overview isn't JSON counts as zero tasks, like no gateway.
  start_ready("not json");
  EXPECT_EQ(qv::running_tasks(sh->console), 0u);
}

TEST_F(UpdateSequence, InstallFailuresRelaunchTheOldVersionOrExitLeavingTheBackup) {
  // The failure message is expected verbatim in the dialog or log.
  const auto boom = std::string("磁盘坏了");
  struct Case {
    const char* name;
    std::function<qv::Status(const fs::path& bundle, const fs::path& backup_copy)> install;
    const char* log_format;
    bool relaunch;
  };
  const std::vector<Case> cases = {
      {"old intact", [&](const fs::path&, const fs::path&) -> qv::Status { return qv::Err{boom}; }, T::kLogOldIntact,
       true},
      {"restored",
       [&](const fs::path& b, const fs::path&) -> qv::Status {
         // Removing the bundle forces the flow to restore it from the backup.
         fs::remove_all(b);
         return qv::Err{boom};
       },
       T::kLogRestored, true},
      {"restore failed",
       [&](const fs::path& b, const fs::path& copy) -> qv::Status {
         fs::remove_all(b);
         // Moving the backup copy away makes the restore fail; the flow then exits with code 0,
         // keeps the backup and names its path in the dialog.
         fs::rename(copy, copy.parent_path() / "elsewhere.app");  // the put-back cannot find it
         return qv::Err{boom};
       },
       T::kLogRestoreFailed, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from fresh shared state, no backup, a rebuilt bundle and zeroed counters.
    sh = std::make_shared<qv::Shared>();
    sh->log.set(qv::ShellLog(data));
    fs::remove_all(backup_dir());
    fs::remove_all(bundle);
    write_file(bundle / "Contents" / "Info.plist", plist(kCur));
    write_file(bundle / "Contents" / "MacOS" / "quorvel", "#!/bin/sh\necho old\n");
    relaunched = 0;
    const auto exits_before = app->exits().size();
    installer = [&](std::span<const std::uint8_t>, const std::optional<fs::path>& b) {
      // The installer receives the bundle path and the path where the backup copy is expected.
      return c.install(*b, backup_dir() / "Quorvel.app");
    };
    app->answer_dialogs({0, 0});
    run(true);
    const auto d = app->dialogs().back();
    EXPECT_EQ(d.title, T::kTitleUpdate);
    EXPECT_EQ(d.kind, DialogKind::Error);
    EXPECT_FALSE(fs::exists(receipt()));
    EXPECT_EQ(relaunched, c.relaunch ? 1 : 0);
    if (c.relaunch) {
      // Old-intact and restored cases show their own text with the failure message and relaunch
      // the old version.
      EXPECT_EQ(d.text, fmt1(c.log_format == T::kLogOldIntact ? T::kOldIntact : T::kRestored, boom));
      EXPECT_EQ(installed_version(), kCur);
      EXPECT_FALSE(fs::exists(backup_dir()));
      EXPECT_NE(log().find(T::kLogRelaunchAfterFailure), std::string::npos);
      EXPECT_EQ(app->exits().size(), exits_before);
    } else {
      const auto copy = (backup_dir() / "Quorvel.app").string();
      EXPECT_NE(d.text.find(copy), std::string::npos) << d.text;
      EXPECT_TRUE(fs::exists(backup_dir()));
      ASSERT_EQ(app->exits().size(), exits_before + 1);
      EXPECT_EQ(app->exits().back(), 0);
    }
    // The restore-failed line is matched by its fixed opening; the others by their format with the
    // message.
    EXPECT_NE(log().find(c.log_format == T::kLogRestoreFailed ? "旧版本没能还原" : fmt1(c.log_format, boom)),
              std::string::npos);
  }
}

TEST_F(UpdateSequence, ScheduleChecksAfterTheDelayAndStopsWhenQuitting) {
  // The manifest offers the current version, so every check ends up to date without a dialog.
  serve_manifest({{"version", kCur}, {"url", "https://h/p"}, {"signature", "s"}});
  // Disabled: one line, no thread.
  uf::start_background(*app, sh, env_of({{"QV_UPDATE_DISABLE", " true "}}), seams());
  // " true " counts as on: one disabled line and no checks.
  EXPECT_TRUE(wait_log(T::kLogDisabled));
  // First check after 1 s, then repeated every second.
  uf::start_background(*app, sh, env_of({{"QV_UPDATE_DISABLE", "0"}, {"QV_UPDATE_CHECK_DELAY_SECS", "1"}}), seams(),
                       std::chrono::seconds(1));
  // Nothing in the first 600 ms: the delay holds.
  EXPECT_FALSE(wait_log(T::kLogUpToDate, 600ms));  // not before the delay
  // Two up-to-date lines mean the first check and at least one repeat ran.
  ASSERT_TRUE(wait_log(T::kLogUpToDate, 10s, 2));   // then again after the interval
  EXPECT_TRUE(app->dialogs().empty());
  // Quitting stops the schedule; once the current check clears update_busy, no new line appears in
  // 2.5 s.
  sh->quitting = true;
  ASSERT_TRUE(wait_for([&] { return !sh->update_busy; }, 10s));
  const auto n = log_count(T::kLogUpToDate);
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(log_count(T::kLogUpToDate), n);
  EXPECT_EQ(log_count(T::kLogDisabled), 1u);
}

}  // namespace
