/*
 * Reports, changes and mirrors the desktop's login item for the menu's check entry. login_status
 * gates every query on running from an application bundle. run_login_toggle reads that status and
 * picks the opposite target. It asks the desktop through change_login_item, logs the outcome and
 * shows a dialog on failure, then re-reads the status into the check mark. toggle_login_item runs
 * the toggle on a spawned thread because it may block on dialogs.
 */
#include "app/login_item.h"

#include <fmt/format.h>

#include "app/bundle.h"
#include "app/log.h"
#include "app/threads.h"
#include "app/window.h"
#include "core/base/texts.h"
#include "platform/desktop.h"

namespace qv {

using platform::LoginError;
using platform::LoginStatus;

LoginStatus login_status(platform::Desktop& desktop) {
  if (!runs_bundled(desktop)) return LoginStatus::Unsupported;
  return desktop.login_status();
}

LoginStatus login_status(platform::App& app) { return login_status(app.desktop()); }

std::string login_error_text(const LoginError& e) {
  namespace t = texts::login;
  switch (e.code) {
    case LoginError::Code::NoExecutable: return fmt::format(fmt::runtime(t::kNoExe), e.path);
    case LoginError::Code::Unnameable: return fmt::format(fmt::runtime(t::kUnnameable), e.path);
    case LoginError::Code::WriteFailed: return fmt::format(fmt::runtime(t::kWriteFailed), e.path, e.detail);
    case LoginError::Code::RemoveFailed: return fmt::format(fmt::runtime(t::kRemoveFailed), e.path, e.detail);
  }
  // Reached only for a code outside the four listed cases; it falls back to the write-failure
  // text.
  return fmt::format(fmt::runtime(t::kWriteFailed), e.path, e.detail);
}

void refresh_login_check(platform::Desktop& desktop, LoginCheck& check) {
  check.with([&](std::shared_ptr<platform::MenuCheck>& item) {
    if (item) item->set_checked(login_status(desktop) == LoginStatus::Enabled);
  });
}

namespace {

// The change itself: refused outside an application bundle, the desktop's answer otherwise.
Result<LoginStatus> change_login_item(platform::App& app, bool on) {
  if (!runs_bundled(app.desktop())) return Err{texts::login::kNotBundled};
  auto result = app.desktop().set_login_item(on);
  if (!result) return Err{login_error_text(result.error())};
  return result.value();
}

}  // namespace

void run_login_toggle(platform::App& app, Shared& sh) {
  const LoginStatus status = login_status(app);
  // Enabled and RequiresApproval both count as on, so a click turns them off; any other status
  // targets on. Example: RequiresApproval gives target false, so the item is unregistered.
  const bool target = !(status == LoginStatus::Enabled || status == LoginStatus::RequiresApproval);
  trace(sh, fmt::format(fmt::runtime(texts::login::kClicked), platform::login_status_name(status),
                         target ? texts::login::kOn : texts::login::kOff));
  const char* action = target ? texts::login::kRegister : texts::login::kUnregister;
  auto result = change_login_item(app, target);
  if (result) {
    trace(sh, fmt::format(fmt::runtime(texts::login::kDone), action, platform::login_status_name(result.value())));
  } else {
    trace(sh, fmt::format(fmt::runtime(texts::login::kFailed), action, result.error()));
    // The main window is brought up before the blocking error dialog.
    show_main(app, sh);
    app.message_dialog(platform::DialogKind::Error, texts::login::kDialogTitle,
                       fmt::format(fmt::runtime(texts::login::kFailedDialog), result.error()), {texts::login::kOk});
  }
  // Refreshed after success and failure alike, so the check mark follows the desktop's answer
  // rather than the click.
  refresh_login_check(app.desktop(), sh.login_item);
  // Only a successful registration that still awaits approval offers the settings; choice 0 is the
  // first button, the one that opens them.
  if (target && result && result.value() == LoginStatus::RequiresApproval) {
    show_main(app, sh);
    const int choice = app.message_dialog(platform::DialogKind::Info, texts::login::kDialogTitle, texts::login::kApproval,
                                          {texts::login::kOpenSettings, texts::login::kLater});
    if (choice == 0) app.desktop().open_login_settings();
  }
}

void toggle_login_item(platform::App& app, const std::shared_ptr<Shared>& sh) {
  // The thread reaches app through a raw pointer, so app must outlive it; the captured shared_ptr
  // keeps Shared alive until the thread ends.
  platform::App* a = &app;
  spawn_thread(sh, [a, sh] { run_login_toggle(*a, *sh); });
}

}  // namespace qv
