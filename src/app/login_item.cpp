#include "app/login_item.h"

#include <fmt/format.h>

#include "app/log.h"
#include "app/threads.h"
#include "app/window.h"
#include "core/base/texts.h"
#include "platform/desktop.h"

namespace qv {

using platform::LoginStatus;

void refresh_login_check(platform::Desktop& desktop, LoginCheck& check) {
  check.with([&](std::shared_ptr<platform::MenuCheck>& item) {
    if (item) item->set_checked(desktop.login_status() == LoginStatus::Enabled);
  });
}

void run_login_toggle(platform::App& app, Shared& sh) {
  const LoginStatus status = app.desktop().login_status();
  const bool target = !(status == LoginStatus::Enabled || status == LoginStatus::RequiresApproval);
  trace(sh, fmt::format(fmt::runtime(texts::login::kClicked), platform::login_status_name(status),
                         target ? texts::login::kOn : texts::login::kOff));
  const char* action = target ? texts::login::kRegister : texts::login::kUnregister;
  auto result = app.desktop().set_login_item(target);
  if (result) {
    trace(sh, fmt::format(fmt::runtime(texts::login::kDone), action, platform::login_status_name(result.value())));
  } else {
    trace(sh, fmt::format(fmt::runtime(texts::login::kFailed), action, result.error()));
    show_main(app, sh);
    app.message_dialog(platform::DialogKind::Error, texts::login::kDialogTitle,
                       fmt::format(fmt::runtime(texts::login::kFailedDialog), result.error()), {texts::login::kOk});
  }
  refresh_login_check(app.desktop(), sh.login_item);
  if (target && result && result.value() == LoginStatus::RequiresApproval) {
    show_main(app, sh);
    const int choice = app.message_dialog(platform::DialogKind::Info, texts::login::kDialogTitle, texts::login::kApproval,
                                          {texts::login::kOpenSettings, texts::login::kLater});
    if (choice == 0) app.desktop().open_login_settings();
  }
}

void toggle_login_item(platform::App& app, const std::shared_ptr<Shared>& sh) {
  platform::App* a = &app;
  spawn_thread(sh, [a, sh] { run_login_toggle(*a, *sh); });
}

}  // namespace qv
