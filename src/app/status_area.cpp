/*
 * Builds the status-area item and routes its menu choices. entries and tooltip give the initial
 * menu and text. create hands them to the desktop with callbacks, and those callbacks reach
 * on_event. on_event handles "show" itself and passes the other two ids to the application menu's
 * handler.
 */
#include "app/status_area.h"

#include <fmt/format.h>

#include "app/log.h"
#include "app/service_lines.h"
#include "app/threads.h"
#include "core/base/texts.h"

namespace qv::status_area {

namespace t = texts::status_area;

std::vector<platform::StatusEntry> entries(const menu::Actions& actions) {
  return {{"show", t::kShow, true},
          {"check-update", texts::menu::kCheckUpdate, static_cast<bool>(actions.check_updates)},
          {"quit", t::kQuit, true}};
}

void on_event(platform::App& app, const menu::Actions& actions, const std::string& id) {
  if (id == "show") {
    if (actions.show) actions.show(app);
  } else if (id == "check-update" || id == "quit") {
    menu::on_event(app, actions, id);
  }
}

std::string tooltip(const hub::Counts& c) {
  if (c.total() == 0) return t::kTooltipNone;
  // Places are filled in order: total, approvals, unread, mail.
  return fmt::format(fmt::runtime(t::kTooltipCounts), c.total(), c.approvals, c.unread, c.mail);
}

std::unique_ptr<platform::StatusItem> create(platform::App& app, const std::shared_ptr<Shared>& sh,
                                             const menu::Actions& actions) {
  // The callbacks keep the application by pointer, since they are called long after this function
  // returns.
  platform::App* a = &app;
  // The item lives in the shared record (through the sink): weak references keep it from holding
  // the record alive in turn.
  std::weak_ptr<Shared> weak = sh;
  platform::StatusSetup setup;
  setup.menu = entries(actions);
  // Nothing thrown in here may reach the desktop's callbacks.
  setup.chosen = [a, weak, actions](const std::string& id) {
    // Once the shared record is gone a choice does nothing, and guarded keeps exceptions from
    // reaching the desktop.
    if (auto s = weak.lock()) guarded(*s, [&] { status_area::on_event(*a, actions, id); });
  };
  setup.activate = [a, weak, actions] {
    if (auto s = weak.lock()) guarded(*s, [&] { status_area::on_event(*a, actions, "show"); });
  };
  setup.tooltip_title = t::kTooltipTitle;
  setup.tooltip_text = tooltip({});
  setup.report = report_to([weak](std::string_view line) {
    if (auto s = weak.lock()) trace(*s, line);
  });
  return app.desktop().make_status_item(std::move(setup));
}

}  // namespace qv::status_area
