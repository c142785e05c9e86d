// The application menu (its description, building it, its events) and the login-item toggle,
// against the in-memory platform.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "app/app.h"
#include "app/early_start.h"
#include "app/login_item.h"
#include "app/menu.h"
#include "app/window.h"
#include "core/base/texts.h"
#include "qv_config.h"
#include "support/app_fixture.h"

using namespace qvtest;
using namespace std::chrono_literals;
using qv::platform::DialogKind;
using qv::platform::LoginStatus;
using qv::platform::MenuItem;
using qv::platform::MenuRole;
using qv::platform::Predefined;
using Kind = MenuItem::Kind;

namespace {

// One line per entry: "sep", "pre:<label>", "cmd:<id>:<label>[:<accel>]", "check:<id>:<label>",
// "link:<id>:<label>:<url>".
std::vector<std::string> lines(const qv::menu::Top& top) {
  std::vector<std::string> out;
  for (const auto& i : top.items) {
    switch (i.kind) {
      case Kind::Separator: out.push_back("sep"); break;
      case Kind::Predefined: out.push_back("pre:" + i.label); break;
      case Kind::Command:
        out.push_back("cmd:" + i.id + ":" + i.label + (i.accelerator.empty() ? "" : ":" + i.accelerator));
        break;
      case Kind::Check: out.push_back("check:" + i.id + ":" + i.label); break;
      case Kind::Link: out.push_back("link:" + i.id + ":" + i.label + ":" + i.url); break;
    }
  }
  return out;
}

// Keeps only the predefined entries, in order, so a test can compare platform roles apart from
// labels and separators.
std::vector<Predefined> kinds(const qv::menu::Top& top) {
  std::vector<Predefined> out;
  for (const auto& i : top.items)
    if (i.kind == Kind::Predefined) out.push_back(i.predefined);
  return out;
}

const std::string kSite(qv::config::website);

class MenuTest : public AppTest {
 protected:
  // Builds the full menu (with login-item support) and stores the login-item handle in the shared
  // state the way start-up does. It then returns the fake check found under "login-item". Default
  // `Actions` leave `check_updates` empty.
  std::shared_ptr<FakeMenuCheck> install(bool checked, qv::menu::Actions actions = {}) {
    auto built = qv::menu::build(*app, qv::menu::spec(true), checked, actions);
    EXPECT_TRUE(built.ok());
    sh->login_item.set(built.value().login_item);
    return app->menu_check("login-item");
  }
  // Runs a menu event on the fake main thread, where the platform delivers them.
  // The composition root's actions unless the test lends its own.
  void choose(const std::string& id, std::optional<qv::menu::Actions> actions = std::nullopt) {
    // The chosen `Actions` is held in a local so the main-thread lambda can refer to one value
    // whichever source was used.
    const auto used = actions ? *actions : qv::menu_actions(sh);
    app->on_main([&] { qv::menu::on_event(*app, used, id); });
  }
};

}  // namespace

TEST_F(MenuTest, TheMenuBarHoldsTheEntriesInOrder) {
  namespace t = qv::texts::menu;
  const auto tops = qv::menu::spec(true);
  // Six top menus: application, File, Edit, View, Window, Help.
  ASSERT_EQ(tops.size(), 6u);

  EXPECT_EQ(tops[0].title, "Quorvel");
  EXPECT_EQ(tops[0].role, MenuRole::Application);
  EXPECT_EQ(lines(tops[0]),
            (std::vector<std::string>{std::string("pre:") + t::kAbout, "sep",
                                      std::string("cmd:check-update:") + t::kCheckUpdate,
                                      std::string("check:login-item:") + t::kLoginItem, "sep",
                                      std::string("pre:") + t::kHide, "sep",
                                      std::string("cmd:quit:") + t::kQuit + ":CmdOrCtrl+Q"}));
  EXPECT_EQ(kinds(tops[0]), (std::vector<Predefined>{Predefined::About, Predefined::Hide}));

  // Tops 1 to 4 are checked for title, role and predefined kinds. Only Edit (index 2) and Window
  // (index 4) also get a full line check below.
  const std::vector<std::tuple<std::string, MenuRole, std::vector<Predefined>>> rest = {
      {t::kFile, MenuRole::File, {Predefined::CloseWindow}},
      {t::kEdit, MenuRole::Edit,
       {Predefined::Undo, Predefined::Redo, Predefined::Cut, Predefined::Copy, Predefined::Paste,
        Predefined::SelectAll}},
      {t::kView, MenuRole::View, {Predefined::FullScreen}},
      {t::kWindow, MenuRole::Window, {Predefined::Minimize, Predefined::Zoom, Predefined::CloseWindow}},
  };
  for (std::size_t i = 0; i < rest.size(); ++i) {
    EXPECT_EQ(tops[i + 1].title, std::get<0>(rest[i]));
    EXPECT_EQ(tops[i + 1].role, std::get<1>(rest[i]));
    EXPECT_EQ(kinds(tops[i + 1]), std::get<2>(rest[i]));
  }
  EXPECT_EQ(lines(tops[2]), (std::vector<std::string>{std::string("pre:") + t::kUndo, std::string("pre:") + t::kRedo,
                                                      "sep", std::string("pre:") + t::kCut,
                                                      std::string("pre:") + t::kCopy, std::string("pre:") + t::kPaste,
                                                      std::string("pre:") + t::kSelectAll}));
  EXPECT_EQ(lines(tops[4]), (std::vector<std::string>{std::string("pre:") + t::kMinimize,
                                                      std::string("pre:") + t::kZoom, "sep",
                                                      std::string("pre:") + t::kCloseWindow}));

  EXPECT_EQ(tops[5].title, t::kHelp);
  EXPECT_EQ(tops[5].role, MenuRole::Help);
  EXPECT_EQ(lines(tops[5]),
            (std::vector<std::string>{std::string("link:help-docs:") + t::kHelpDocs + ":" + kSite + "/ai/quorvel/docs",
                                      std::string("link:help-site:") + t::kHelpSite + ":" + kSite + "/ai/quorvel",
                                      std::string("link:help-contact:") + t::kHelpContact + ":" + kSite +
                                          "/about/contact",
                                      std::string("cmd:help-logs:") + t::kHelpLogs}));
  // `rfind` with position 0 only matches at the start, so this is a prefix test.
  EXPECT_EQ(kSite.rfind("https://", 0), 0u);
}

TEST_F(MenuTest, WithoutLoginItemSupportOnlyThatEntryIsMissing) {
  const auto with = qv::menu::spec(true);
  const auto without = qv::menu::spec(false);
  auto expected = lines(with[0]);
  // Index 3 of the application menu's lines is the login-item check (about, sep, check-update,
  // login-item). Removing it must give exactly the menu built without login support.
  expected.erase(expected.begin() + 3);
  EXPECT_EQ(lines(without[0]), expected);
  for (std::size_t i = 1; i < with.size(); ++i) EXPECT_EQ(lines(without[i]), lines(with[i]));

  auto built = qv::menu::build(*app, without, false, {});
  ASSERT_TRUE(built.ok());
  // The spec has no check entry, so the build hands back no login-item handle.
  EXPECT_EQ(built.value().login_item, nullptr);
}

TEST_F(MenuTest, BuildInstallsTheBarWithTheCheckStateAndGreysAMissingAction) {
  // Each install replaces the bar; the check must show whatever state was passed to that install.
  for (bool checked : {false, true}) {
    auto check = install(checked);
    ASSERT_NE(check, nullptr);
    EXPECT_EQ(check->checked(), checked);
  }
  const auto bar = app->menu();
  ASSERT_TRUE(bar.has_value());
  EXPECT_EQ(bar->about.name, "Quorvel");
  EXPECT_EQ(bar->about.version, std::string(qv::config::version));
  EXPECT_EQ(bar->about.maker, "BELLWYN");
  // Returns the first entry with that id across all tops. An unknown id reads as disabled too, so
  // the ids asserted here must exist.
  auto enabled = [&](const qv::platform::MenuBar& b, const std::string& id) {
    for (const auto& top : b.tops)
      for (const auto& i : top.items)
        if (i.id == id) return i.enabled;
    return false;
  };
  // With no `check_updates` action, the update entry is greyed while quit stays enabled.
  EXPECT_FALSE(enabled(*bar, "check-update"));
  EXPECT_TRUE(enabled(*bar, "quit"));

  // Supplying the action and rebuilding is enough to enable the entry.
  qv::menu::Actions actions;
  actions.check_updates = [](qv::platform::App&) {};
  install(false, actions);
  EXPECT_TRUE(enabled(*app->menu(), "check-update"));
}

TEST_F(MenuTest, EventsReachTheirActions) {
  int checks = 0;
  qv::menu::Actions actions;
  actions.check_updates = [&](qv::platform::App&) { ++checks; };
  choose("check-update", actions);
  EXPECT_EQ(checks, 1);

  // The help links: one line and one opener each, with the fixed address.
  const std::vector<std::pair<std::string, std::string>> links = {
      {"help-docs", kSite + "/ai/quorvel/docs"}, {"help-site", kSite + "/ai/quorvel"},
      {"help-contact", kSite + "/about/contact"}};
  // Each link must be the last address opened, and its log line (`kOpenLink` formatted with the
  // address, plus a newline) must appear exactly once.
  for (const auto& [id, url] : links) {
    choose(id);
    EXPECT_EQ(app->opened().back(), url);
    EXPECT_EQ(log_count(fmt::format(fmt::runtime(qv::texts::menu::kOpenLink), url) + "\n"), 1u) << id;
  }
  choose("help-logs");
  // The logs entry opens the data directory's logs folder, creating it if needed.
  EXPECT_EQ(app->opened().back(), (data / "logs").string());
  EXPECT_TRUE(fs::is_directory(data / "logs"));

  // Predefined entries and unknown identifiers send nothing that acts.
  const auto opened = app->opened().size();
  // "about" is predefined and "help-docs " (trailing space) matches no id, so the count of opened
  // addresses must not move.
  choose("about");
  choose("help-docs ");
  EXPECT_EQ(app->opened().size(), opened);

  // Quit is the quit sequence (nothing runs: it ends at once), not a bare exit.
  choose("quit");
  // Quit is only requested here, so the test polls up to 10 s for an exit to be recorded.
  ASSERT_TRUE(wait_for([&] { return !app->exits().empty(); }, 10s));
  EXPECT_TRUE(wait_log(qv::texts::shell::kQuitDone));
}

TEST_F(MenuTest, OnlyHttpsAddressesAreOpened) {
  // Plain http, file, script and empty addresses each throw `logic_error` before anything is
  // opened.
  for (const std::string url : {"http://www.example.com/", "file:///etc/passwd", "javascript:alert(1)", ""}) {
    EXPECT_THROW(qv::menu::open_link(*app, qv::menu_actions(sh), url), std::logic_error) << url;
  }
  EXPECT_TRUE(app->opened().empty());
}

TEST_F(MenuTest, TogglingFollowsTheDesktopsAnswer) {
  using Answer = qv::platform::Outcome<LoginStatus, qv::platform::LoginError>;
  using Code = qv::platform::LoginError::Code;
  // Each case sets the fake desktop's current status, its answer to the change and whether the run
  // is bundled. It then checks the desktop calls made, one new clicked line and one new outcome
  // line in the log, the check mark afterwards, and the error dialog if any.
  struct Case {
    const char* name;
    LoginStatus before;
    std::optional<Answer> answer;  // nullopt: the change succeeds
    const char* call;              // "": the desktop is not asked
    std::string clicked, outcome;
    bool checked_after;
    std::string error;  // the failure's text in the dialog; "": no dialog
    bool bundled = true;
  };
  namespace t = qv::texts::login;
  const std::string not_bundled = t::kNotBundled;
  const std::string cannot_write = fmt::format(fmt::runtime(t::kWriteFailed), "/cfg/autostart/q.desktop", "Disk full");
  const std::vector<Case> cases = {
      {"off to on", LoginStatus::NotRegistered, std::nullopt, "login:on",
       fmt::format(fmt::runtime(t::kClicked), "NotRegistered", t::kOn),
       fmt::format(fmt::runtime(t::kDone), t::kRegister, "Enabled"), true, ""},
      {"on to off", LoginStatus::Enabled, std::nullopt, "login:off",
       fmt::format(fmt::runtime(t::kClicked), "Enabled", t::kOff),
       fmt::format(fmt::runtime(t::kDone), t::kUnregister, "NotRegistered"), false, ""},
      {"waiting approval counts as on", LoginStatus::RequiresApproval, std::nullopt, "login:off",
       fmt::format(fmt::runtime(t::kClicked), "RequiresApproval", t::kOff),
       fmt::format(fmt::runtime(t::kDone), t::kUnregister, "NotRegistered"), false, ""},
      {"another program's entry is replaced", LoginStatus::NotFound, std::nullopt, "login:on",
       fmt::format(fmt::runtime(t::kClicked), "NotFound", t::kOn),
       fmt::format(fmt::runtime(t::kDone), t::kRegister, "Enabled"), true, ""},
      {"the desktop refuses", LoginStatus::NotRegistered,
       Answer(qv::platform::LoginError{Code::WriteFailed, "/cfg/autostart/q.desktop", "Disk full"}), "login:on",
       fmt::format(fmt::runtime(t::kClicked), "NotRegistered", t::kOn),
       fmt::format(fmt::runtime(t::kFailed), t::kRegister, cannot_write), false, cannot_write},
      // An entry left by an installed copy does not count for a development run, which the
      // desktop is never asked to register.
      {"development run", LoginStatus::Enabled, std::nullopt, "",
       fmt::format(fmt::runtime(t::kClicked), "Unsupported", t::kOn),
       fmt::format(fmt::runtime(t::kFailed), t::kRegister, not_bundled), false, not_bundled, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app->desk->bundled = c.bundled;
    app->desk->login = c.before;
    app->desk->login_answer = c.answer;
    app->desk->clear_calls();
    // The check starts ticked only for Enabled. RequiresApproval and NotFound start unticked,
    // though the toggle still treats RequiresApproval as on.
    auto check = install(c.before == LoginStatus::Enabled);
    const auto dialogs = app->dialogs().size();
    // Counts are taken before the toggle because earlier cases log the same texts; each case must
    // add exactly one of each.
    const auto clicked = log_count(c.clicked), outcome = log_count(c.outcome);
    win->clear_requests();
    // Any dialog is answered with its first button, so the run never blocks on a prompt.
    app->answer_dialogs({0});
    qv::run_login_toggle(*app, *sh);
    // An empty `call` means the desktop must not be asked at all, as in the development run.
    EXPECT_EQ(app->desk->calls_of("login"),
              *c.call ? std::vector<std::string>{c.call} : std::vector<std::string>{});
    EXPECT_EQ(log_count(c.clicked), clicked + 1);
    EXPECT_EQ(log_count(c.outcome), outcome + 1);
    EXPECT_EQ(check->checked(), c.checked_after);
    if (!c.error.empty()) {
      ASSERT_EQ(app->dialogs().size(), dialogs + 1);
      const auto d = app->dialogs().back();
      EXPECT_EQ(d.kind, DialogKind::Error);
      EXPECT_EQ(d.title, "Quorvel");
      EXPECT_EQ(d.text, fmt::format(fmt::runtime(t::kFailedDialog), c.error));
      EXPECT_EQ(d.buttons.size(), 1u);
      EXPECT_GE(win->count("show"), 1u);
    } else {
      EXPECT_EQ(app->dialogs().size(), dialogs);
    }
  }
}

// The backend reports what went wrong; the texts users and the log see are the application's.
TEST(MenuTexts, ErrorCodesBecomeTheirTexts) {
  using LCode = qv::platform::LoginError::Code;
  using MCode = qv::platform::MenuError::Code;
  namespace l = qv::texts::login;
  namespace m = qv::texts::menu;
  // Each login error code maps to its own text, with the path and the system's message filled in.
  const std::pair<qv::platform::LoginError, std::string> login[] = {
      {{LCode::NoExecutable, "/proc/self/exe", ""}, fmt::format(fmt::runtime(l::kNoExe), "/proc/self/exe")},
      {{LCode::Unnameable, "/a\nb/quorvel", ""}, fmt::format(fmt::runtime(l::kUnnameable), "/a\nb/quorvel")},
      {{LCode::WriteFailed, "/c/q.desktop", "No space"}, fmt::format(fmt::runtime(l::kWriteFailed), "/c/q.desktop", "No space")},
      {{LCode::RemoveFailed, "/c/q.desktop", "Denied"}, fmt::format(fmt::runtime(l::kRemoveFailed), "/c/q.desktop", "Denied")},
  };
  for (const auto& [e, text] : login) EXPECT_EQ(qv::login_error_text(e), text) << text;
  const std::pair<qv::platform::MenuError, std::string> menu[] = {
      {{MCode::BadId, "a b"}, fmt::format(fmt::runtime(m::kBadId), "a b")},
      {{MCode::DuplicateId, "quit"}, fmt::format(fmt::runtime(m::kDuplicateId), "quit")},
      {{MCode::BadAccelerator, "Hyper+Q"}, fmt::format(fmt::runtime(m::kBadAccelerator), "Hyper+Q")},
      {{MCode::NoAnswer, ""}, m::kNoAnswer},
  };
  for (const auto& [e, text] : menu) EXPECT_EQ(qv::menu::error_text(e), text) << text;

  using WCode = qv::platform::WindowError::Code;
  using BCode = qv::platform::BuildError::Code;
  namespace a = qv::texts::app;
  // `Refused` passes its detail through unchanged. `TimedOut`, `NoWebView` and `NoToplevel` use
  // fixed texts and ignore the detail.
  const std::pair<qv::platform::WindowError, std::string> window[] = {
      {{WCode::TimedOut, "main"}, a::kWindowTimedOut},
      {{WCode::LabelTaken, "main"}, fmt::format(fmt::runtime(a::kWindowLabelTaken), "main")},
      {{WCode::NoWebView, ""}, a::kNoWebView},
      {{WCode::NoToplevel, ""}, a::kNoToplevel},
      {{WCode::Refused, "refused"}, "refused"},
  };
  for (const auto& [e, text] : window) EXPECT_EQ(qv::window_error_text(e), text) << text;
  // `NoDisplay` has a fixed text; the other build errors show their detail as given.
  EXPECT_EQ(qv::build_error_text({BCode::NoDisplay, ""}), a::kNoDisplay);
  EXPECT_EQ(qv::build_error_text({BCode::NotRegistered, "bus said no"}), "bus said no");
  EXPECT_EQ(qv::build_error_text({BCode::SetupFailed, "setup said no"}), "setup said no");
}

TEST_F(MenuTest, ARegistrationWaitingForApprovalOffersTheSettingsPage) {
  namespace t = qv::texts::login;
  // The buttons are Open settings (0) and Later (1), so only answer 0 may call login-settings.
  for (int answer : {1, 0}) {
    SCOPED_TRACE(answer);
    app->desk->login = LoginStatus::NotRegistered;
    app->desk->login_answer = qv::platform::Outcome<LoginStatus, qv::platform::LoginError>(LoginStatus::RequiresApproval);
    app->desk->clear_calls();
    auto check = install(false);
    app->answer_dialogs({answer});
    qv::run_login_toggle(*app, *sh);
    EXPECT_TRUE(wait_log(fmt::format(fmt::runtime(t::kDone), t::kRegister, "RequiresApproval")));
    EXPECT_FALSE(check->checked());  // only Enabled is checked
    const auto d = app->dialogs().back();
    EXPECT_EQ(d.kind, DialogKind::Info);
    EXPECT_EQ(d.text, t::kApproval);
    EXPECT_EQ(d.buttons, (std::vector<std::string>{t::kOpenSettings, t::kLater}));
    EXPECT_EQ(app->desk->calls_of("login-settings").size(), answer == 0 ? 1u : 0u);
  }
}

TEST_F(MenuTest, TheMenuClickRunsTheToggleOnItsOwnThreadAndFocusRereadsTheStatus) {
  // The check starts unticked while the desktop reports NotRegistered, so the click must register.
  auto check = install(false);
  app->desk->login = LoginStatus::NotRegistered;
  choose("login-item");
  // The toggle runs off the calling thread, so the test polls up to 5 s for the check to flip.
  ASSERT_TRUE(wait_for([&] { return check->checked(); }, 5s));
  EXPECT_EQ(app->desk->login_status(), LoginStatus::Enabled);

  // Changed outside the shell: the focus brings the check mark back in line.
  auto events = qv::window_events(*app, sh, "main", [&] { qv::refresh_login_check(app->desktop(), sh->login_item); });
  // Only Enabled ticks the check; NotRegistered and NotFound both clear it.
  for (auto outside : {LoginStatus::NotRegistered, LoginStatus::Enabled, LoginStatus::NotFound}) {
    app->desk->login = outside;
    app->on_main([&] { events.focus_gained(); });
    EXPECT_EQ(check->checked(), outside == LoginStatus::Enabled);
  }
}

// Start-up through `run` on the in-memory platform: the menu is installed with the login item's
// state, the setup line carries the real status, and a menu that cannot be built only costs the menu.
TEST_F(MenuTest, StartUpInstallsTheMenuOrRunsOnWithoutIt) {
  // Two passes: a normal start-up, and one where building the menu fails.
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail);
    auto fresh = std::make_shared<FakeApp>();
    fresh->desk->login = fail ? LoginStatus::NotFound : LoginStatus::Enabled;
    // The fake platform refuses the menu with a duplicate "quit" id.
    if (fail) fresh->menu_error = qv::platform::MenuError{qv::platform::MenuError::Code::DuplicateId, "quit"};
    auto started = std::make_shared<qv::Shared>();
    // The backend builder runs the setup hook on the fake main thread and then reports success
    // with 0.
    qv::run(
        [&](qv::platform::Hooks hooks) -> qv::platform::Outcome<int, qv::platform::BuildError> {
          qv::Status st;
          fresh->on_main([&] { st = hooks.setup(*fresh); });
          EXPECT_TRUE(st.ok());
          return 0;
        },
        started);
    // The setup line names the desktop's actual login status.
    EXPECT_TRUE(wait_log(fmt::format(fmt::runtime(qv::texts::app::kSetupLine),
                                     fmt::arg("status", fail ? "NotFound" : "Enabled"))));
    if (fail) {
      // The install failure is logged with the menu error's own text inside it.
      EXPECT_TRUE(wait_log(fmt::format(fmt::runtime(qv::texts::menu::kInstallFailed),
                                       fmt::format(fmt::runtime(qv::texts::menu::kDuplicateId), "quit"))));
      EXPECT_FALSE(fresh->menu().has_value());
      EXPECT_EQ(started->login_item.get(), nullptr);
    } else {
      ASSERT_NE(fresh->menu_check("login-item"), nullptr);
      EXPECT_TRUE(fresh->menu_check("login-item")->checked());
      EXPECT_EQ(started->login_item.get(), fresh->menu_check("login-item"));
    }
    // The count is 2 on the failing pass because the first pass's line is counted too.
    EXPECT_TRUE(wait_log(qv::texts::shell::kSupStart, 10s, fail ? 2 : 1));  // the shell runs on
    // Shut down before the next pass: signal quitting, wait up to 60 s for supervisor and resident
    // to stop, stop the console, and drain the fake app's queued work.
    started->quitting = true;
    wait_for([&] { return !started->supervisor_started && !started->resident_running; }, 60s);
    started->console.stop(2s);
    fresh->drain();
  }
}

// No window system: `run` fails, and the gateway the first stage started meanwhile gets the same
// graceful stop as at any other end.
TEST_F(MenuTest, ABackendThatCannotBeBuiltStopsTheGatewayStartedBeforeIt) {
  ::setenv("QV_FAKE_WIND_DOWN", "1", 1);
  auto started = std::make_shared<qv::Shared>();
  started->log.set(qv::ShellLog(data));
  // The gateway is started before `run`, so it is already up when the backend fails.
  qv::start_gateway_early(started);
  ASSERT_TRUE(wait_for([] { return child_processes().size() == 1; }, 10s));
  const pid_t pid = child_processes().front();
  const int code = qv::run(
      [](qv::platform::Hooks) -> qv::platform::Outcome<int, qv::platform::BuildError> {
        // The builder fails at once with no display, so no setup hook ever runs.
        return qv::platform::BuildError{qv::platform::BuildError::Code::NoDisplay, {}};
      },
      started);
  // A failed build makes `run` return 1, set quitting and remove the early gateway process.
  EXPECT_EQ(code, 1);
  EXPECT_TRUE(started->quitting);
  EXPECT_TRUE(fs::exists(data / "wound-down"));
  EXPECT_TRUE(process_gone(pid));
  // After this end, the console refuses any new start.
  EXPECT_FALSE(started->console.begin_start());  // nothing starts after it
}

// A fault in start-up after the gateway started (here the menu, once the gateway is ready): the
// toolkit ends without its exit hook, so set-up itself stops the gateway, with its graceful window.
TEST_F(MenuTest, AFaultInStartUpAfterTheGatewayStartedStopsItGently) {
  ::setenv("QV_FAKE_WIND_DOWN", "1", 1);
  auto fresh = std::make_shared<FakeApp>();
  // Waits for the gateway-ready log line and then throws, so the fault comes after the gateway is
  // running.
  fresh->before_menu = [&] {
    EXPECT_TRUE(wait_log("supervise: 网关就绪"));
    throw std::runtime_error("menu exploded");
  };
  auto started = std::make_shared<qv::Shared>();
  qv::Status st;
  qv::run(
      [&](qv::platform::Hooks hooks) -> qv::platform::Outcome<int, qv::platform::BuildError> {
        fresh->on_main([&] { st = hooks.setup(*fresh); });
        return 0;
      },
      started);
  ASSERT_FALSE(st.ok());
  // The exception does not escape; setup returns the `kSetupPanic` text as its error.
  EXPECT_EQ(st.error(), qv::texts::app::kSetupPanic);
  EXPECT_TRUE(started->quitting);
  EXPECT_FALSE(started->console.target());
  EXPECT_TRUE(fs::exists(data / "wound-down")) << log();
  const auto l = log();
  // Reads the pid after the last gateway-started marker in the log; `rfind` picks the latest start
  // and `stol` stops at the first non-digit.
  const pid_t pid = static_cast<pid_t>(std::stol(l.substr(l.rfind("已起网关 pid=") + std::string("已起网关 pid=").size())));
  EXPECT_TRUE(process_gone(pid));
  wait_for([&] { return !started->supervisor_started && !started->resident_running; }, 60s);
  fresh->drain();
}

