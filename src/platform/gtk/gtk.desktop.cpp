// The desktop services as the application reaches them.
#include "platform/gtk/gtk.desktop.h"

#include <gtk/gtk.h>


namespace qv::platform::gtk {

CallError call_error(std::string call, const GError* e) {
  return CallError{std::move(call), e && e->message ? e->message : "", e ? e->code : 0};
}

std::vector<std::string> with_error(std::vector<std::string> values, const GError* e) {
  values.push_back(e && e->message ? e->message : "");
  values.push_back(std::to_string(e ? e->code : 0));
  return values;
}

std::unique_ptr<platform::Notifier> GtkDesktop::make_notifier(NotifierSetup setup) {
  return Notifier::create(std::move(setup), id_);
}

std::unique_ptr<platform::KeepAwake> GtkDesktop::make_keep_awake(const std::string& reason) {
  return std::make_unique<KeepAwake>(id_, reason);
}

CallStatus GtkDesktop::set_badge(std::uint64_t count) { return gtk::set_badge(id_, count); }

CallStatus GtkDesktop::set_progress(std::optional<double> fraction) { return gtk::set_progress(id_, fraction); }

std::unique_ptr<platform::StatusItem> GtkDesktop::make_status_item(StatusSetup setup) {
  // The theme's product icon where the copy is installed (identify_application chose it); the
  // packed artwork alone otherwise.
  const char* icon = gtk_window_get_default_icon_name();
  return StatusItem::create(std::move(setup), id_, icon ? icon : "");
}

}  // namespace qv::platform::gtk
