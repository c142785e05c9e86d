#include "app/quit.h"

#include <fmt/format.h>

#include "app/log.h"
#include "app/resident.h"
#include "app/threads.h"
#include "app/wind_down.h"
#include "app/window.h"
#include "core/base/texts.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

constexpr int kTaskGraceSeconds = 8;  // what the dialog promises running tasks

void quit_sequence(platform::App& app, const std::shared_ptr<Shared>& sh) {
  // At the end of the session nobody is left to answer, so there is nothing to count for a question.
  const auto n = sh->session_ending ? 0 : running_tasks(sh->console);
  if (n > 0) {
    trace(*sh, fmt::format(fmt::runtime(texts::shell::kQuitTasks), n));
    show_main(app, *sh);
    const int choice = app.message_dialog(platform::DialogKind::Warning, texts::shell::kQuitTitle,
                                          fmt::format(fmt::runtime(texts::shell::kQuitMessage), n, kTaskGraceSeconds),
                                          {texts::shell::kQuitConfirm, texts::shell::kQuitCancel});
    if (sh->session_ending) {
      // The session's end dismissed the question; the tasks get the graceful stop all the same.
      trace(*sh, texts::shell::kQuitDismissed);
    } else {
      // A dialog that could not be shown or was dismissed keeps the user's tasks running.
      const bool confirmed = choice == 0;
      trace(*sh, fmt::format(fmt::runtime(texts::shell::kQuitChoice),
                             confirmed ? texts::shell::kQuitConfirm : texts::shell::kQuitCancel));
      if (!confirmed) {
        sh->quit_pending = false;
        // The session may have ended meanwhile, its quit finding this one still pending.
        if (!sh->session_ending || sh->quit_pending.exchange(true)) return;
      }
    }
  }
  wind_down(*sh, WindDownReason::Quit);
  trace(*sh, texts::shell::kQuitDone);
  app.exit(0);
}

}  // namespace

void begin_quit(platform::App& app, const std::shared_ptr<Shared>& sh) {
  if (sh->quit_pending.exchange(true)) {
    trace(*sh, texts::shell::kQuitDuplicate);
    return;
  }
  platform::App* a = &app;
  spawn_thread(sh, [a, sh] { quit_sequence(*a, sh); });
}

void end_of_session(platform::App& app, const std::shared_ptr<Shared>& sh, platform::SessionEnd why) {
  sh->session_ending = true;
  trace(*sh, fmt::format(fmt::runtime(texts::shell::kQuitSessionEnd),
                         why == platform::SessionEnd::Bus ? texts::shell::kSessionBusGone : texts::shell::kDisplayGone));
  // A quit already under way finds the flag when its question returns; otherwise one starts.
  if (sh->quit_pending.exchange(true)) return;
  platform::App* a = &app;
  spawn_thread(sh, [a, sh] { quit_sequence(*a, sh); });
}

bool on_exit_requested(platform::App& app, const std::shared_ptr<Shared>& sh, std::optional<int> code) {
  if (code || sh->quitting) return false;
  begin_quit(app, sh);
  return true;
}

void on_exit(platform::App& /*app*/, Shared& sh) { wind_down(sh, WindDownReason::Exit); }

}  // namespace qv
