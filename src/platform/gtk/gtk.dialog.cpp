// Blocking message dialogs, run on the main thread for a caller on another thread.
#include <vector>

#include "platform/gtk/gtk.shell.h"

namespace qv::platform::gtk {

namespace {

// Main thread only.
std::vector<GtkDialog*> g_open;
bool g_closed = false;

}  // namespace

int run_message_dialog(GtkWindow* parent, DialogKind kind, const std::string& title, const std::string& text,
                       const std::vector<std::string>& buttons,
                       const std::function<void(const DialogRecord&)>& answered) {
  const auto tell = [&](int answer) {
    if (answered) answered(DialogRecord{kind, title, text, buttons, answer});
    return answer;
  };
  if (g_closed) return tell(-1);
  GtkMessageType type = GTK_MESSAGE_INFO;
  if (kind == DialogKind::Warning) type = GTK_MESSAGE_WARNING;
  if (kind == DialogKind::Error) type = GTK_MESSAGE_ERROR;
  GtkWidget* dlg = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                                          GTK_BUTTONS_NONE, "%s", title.c_str());
  if (!dlg) return -1;
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dlg), "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dlg), title.c_str());
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    gtk_dialog_add_button(GTK_DIALOG(dlg), buttons[i].c_str(), static_cast<int>(i));
  }
  if (!buttons.empty()) gtk_dialog_set_default_response(GTK_DIALOG(dlg), 0);
  g_open.push_back(GTK_DIALOG(dlg));
  const int response = gtk_dialog_run(GTK_DIALOG(dlg));
  std::erase(g_open, GTK_DIALOG(dlg));
  gtk_widget_destroy(dlg);
  // Closing the dialog without a button (Escape, the close button) chooses nothing.
  return tell(response >= 0 && response < static_cast<int>(buttons.size()) ? response : -1);
}

bool message_dialog_open() { return !g_open.empty(); }

void close_message_dialogs() {
  g_closed = true;
  // Over a copy: a dialog leaves the list once its run returns.
  for (GtkDialog* d : std::vector<GtkDialog*>(g_open)) gtk_dialog_response(d, GTK_RESPONSE_NONE);
}

}  // namespace qv::platform::gtk
