/*
 * Describes the application menu bar, installs it through the platform and dispatches chosen
 * entries. spec builds the top-level menus as plain data. build enables the update entry only when
 * an update action exists, adds the about details and the login check state, and hands the bar to
 * the platform, which returns the check handles. on_event later maps each entry id to its action
 * or to a fixed help link, so the ids used in spec, build and on_event must match.
 */
#include "app/menu.h"

#include <fmt/format.h>

#include <stdexcept>

#include "core/base/texts.h"
#include "qv_config.h"

namespace qv::menu {
namespace {

using platform::MenuItem;
using platform::MenuRole;
using platform::Predefined;
using Kind = MenuItem::Kind;

struct HelpLink {
  const char* id;
  const char* label;
  const char* path;  // on the maker's web site
};

// Both spec and on_event walk this table, so an entry added here gets both a menu item and its
// click handling.
constexpr HelpLink kHelpLinks[] = {
    {"help-docs", texts::menu::kHelpDocs, "/ai/quorvel/docs"},
    {"help-site", texts::menu::kHelpSite, "/ai/quorvel"},
    {"help-contact", texts::menu::kHelpContact, "/about/contact"},
};

// Each path starts with a slash, so the website value is joined to it as it stands, with no
// separator added.
std::string link_url(const HelpLink& l) { return std::string(config::website) + l.path; }

// A default-constructed MenuItem stands for a separator.
MenuItem separator() { return MenuItem{}; }
MenuItem predefined(Predefined p, const char* label) {
  MenuItem m;
  m.kind = Kind::Predefined;
  m.predefined = p;
  m.label = label;
  return m;
}
// accel defaults to empty; in this menu only quit passes one.
MenuItem command(const char* id, const char* label, const char* accel = "") {
  MenuItem m;
  m.kind = Kind::Command;
  m.id = id;
  m.label = label;
  m.accelerator = accel;
  return m;
}

}  // namespace

// The desktop has no counterpart of the services menu, of hiding other applications or of
// showing them all again: those entries (and the separators around them) are left out.
std::vector<Top> spec(bool login_supported) {
  std::vector<Top> tops;

  Top app{texts::menu::kAppTitle, MenuRole::Application, {}};
  app.items.push_back(predefined(Predefined::About, texts::menu::kAbout));
  app.items.push_back(separator());
  app.items.push_back(command("check-update", texts::menu::kCheckUpdate));
  // The entry's id is the one build and on_event look up as login-item; when unsupported it is
  // left out, and build then returns a null login_item.
  if (login_supported) {
    MenuItem m;
    m.kind = Kind::Check;
    m.id = "login-item";
    m.label = texts::menu::kLoginItem;
    app.items.push_back(m);
  }
  app.items.push_back(separator());
  app.items.push_back(predefined(Predefined::Hide, texts::menu::kHide));
  app.items.push_back(separator());
  // The shell's own quit command (the quit sequence), not a bare exit.
  app.items.push_back(command("quit", texts::menu::kQuit, "CmdOrCtrl+Q"));
  tops.push_back(std::move(app));

  tops.push_back({texts::menu::kFile, MenuRole::File, {predefined(Predefined::CloseWindow, texts::menu::kCloseWindow)}});
  tops.push_back({texts::menu::kEdit,
                  MenuRole::Edit,
                  {predefined(Predefined::Undo, texts::menu::kUndo), predefined(Predefined::Redo, texts::menu::kRedo),
                   separator(), predefined(Predefined::Cut, texts::menu::kCut),
                   predefined(Predefined::Copy, texts::menu::kCopy), predefined(Predefined::Paste, texts::menu::kPaste),
                   predefined(Predefined::SelectAll, texts::menu::kSelectAll)}});
  tops.push_back({texts::menu::kView, MenuRole::View, {predefined(Predefined::FullScreen, texts::menu::kFullScreen)}});
  tops.push_back({texts::menu::kWindow,
                  MenuRole::Window,
                  {predefined(Predefined::Minimize, texts::menu::kMinimize),
                   predefined(Predefined::Zoom, texts::menu::kZoom), separator(),
                   predefined(Predefined::CloseWindow, texts::menu::kCloseWindow)}});

  Top help{texts::menu::kHelp, MenuRole::Help, {}};
  for (const auto& l : kHelpLinks) {
    MenuItem m;
    m.kind = Kind::Link;
    m.id = l.id;
    m.label = l.label;
    m.url = link_url(l);
    help.items.push_back(m);
  }
  // Logs is a command rather than a link, so its click reaches actions.open_logs instead of
  // open_link.
  help.items.push_back(command("help-logs", texts::menu::kHelpLogs));
  tops.push_back(std::move(help));
  return tops;
}

std::string error_text(const platform::MenuError& e) {
  namespace t = texts::menu;
  switch (e.code) {
    case platform::MenuError::Code::BadId: return fmt::format(fmt::runtime(t::kBadId), e.detail);
    case platform::MenuError::Code::DuplicateId: return fmt::format(fmt::runtime(t::kDuplicateId), e.detail);
    case platform::MenuError::Code::BadAccelerator: return fmt::format(fmt::runtime(t::kBadAccelerator), e.detail);
    // NoAnswer carries no detail, so its text is used as it is.
    case platform::MenuError::Code::NoAnswer: return t::kNoAnswer;
  }
  // Fallback for a code outside the listed cases.
  return t::kNoAnswer;
}

Result<Built> build(platform::App& app, std::vector<Top> tops, bool login_checked, const Actions& actions) {
  platform::MenuBar bar;
  for (auto& top : tops) {
    for (auto& item : top.items) {
      // Only check-update's enabled flag is set here: a missing check_updates action greys it out,
      // and every other item keeps its own value.
      if (item.id == "check-update") item.enabled = static_cast<bool>(actions.check_updates);
    }
  }
  bar.tops = std::move(tops);
  bar.about = {std::string(config::product_name), std::string(config::version), std::string(config::author),
               std::string(config::website), std::string(config::description)};
  // Keyed by the same id as spec's check entry, and set even when spec left that entry out.
  bar.checked["login-item"] = login_checked;
  auto checks = app.set_menu(bar);
  if (!checks) return Err{error_text(checks.error())};
  Built out;
  // The platform's map of check handles is searched for login-item; when the key is absent, the
  // handle stays null.
  if (auto it = checks.value().find("login-item"); it != checks.value().end()) out.login_item = it->second;
  return out;
}

void open_link(platform::App& app, const Actions& actions, const std::string& url) {
  if (url.rfind("https://", 0) != 0) throw std::logic_error(fmt::format(fmt::runtime(texts::menu::kNotFixedHttps), url));
  if (actions.log) actions.log(fmt::format(fmt::runtime(texts::menu::kOpenLink), url));
  app.open(url);
}

void on_event(platform::App& app, const Actions& actions, const std::string& id) {
  // An unset action is skipped rather than called.
  const auto run = [&](const std::function<void(platform::App&)>& f) {
    if (f) f(app);
  };
  if (id == "check-update") {
    run(actions.check_updates);
  } else if (id == "login-item") {
    run(actions.toggle_login);
  } else if (id == "quit") {
    run(actions.quit);
  } else if (id == "help-logs") {
    run(actions.open_logs);
  } else {
    // An id matching no command and no link does nothing.
    for (const auto& l : kHelpLinks) {
      if (id == l.id) open_link(app, actions, link_url(l));
    }
  }
}

}  // namespace qv::menu
