// Blocking message dialogs, run on the main thread for a caller on another thread.
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/gtk/gtk.shell.h"

namespace qv::platform::gtk {

namespace {

constexpr const char* kLogDomain = "quorvel";

const char* kind_name(DialogKind kind) {
  switch (kind) {
    case DialogKind::Warning: return "warning";
    case DialogKind::Error: return "error";
    default: return "info";
  }
}

// With G_MESSAGES_DEBUG=quorvel, each dialog and its answer as one line of JSON (ASCII, so that no
// console encoding changes the text): what a test reads to know what the user was shown.
void debug_dialog(DialogKind kind, const std::string& title, const std::string& text,
                  const std::vector<std::string>& buttons, int answer) {
  if (!g_log_writer_default_would_drop(G_LOG_LEVEL_DEBUG, kLogDomain)) {
    nlohmann::json j = {{"kind", kind_name(kind)}, {"title", title}, {"text", text}, {"buttons", buttons},
                        {"answer", answer}};
    const auto line = j.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    g_log(kLogDomain, G_LOG_LEVEL_DEBUG, "dialog %s", line.c_str());
  }
}

// Main thread only.
std::vector<GtkDialog*> g_open;
bool g_closed = false;

}  // namespace

int run_message_dialog(GtkWindow* parent, DialogKind kind, const std::string& title, const std::string& text,
                       const std::vector<std::string>& buttons) {
  if (g_closed) {
    debug_dialog(kind, title, text, buttons, -1);
    return -1;
  }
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
  const int answer = response >= 0 && response < static_cast<int>(buttons.size()) ? response : -1;
  debug_dialog(kind, title, text, buttons, answer);
  return answer;
}

bool message_dialog_open() { return !g_open.empty(); }

void close_message_dialogs() {
  g_closed = true;
  // Over a copy: a dialog leaves the list once its run returns.
  for (GtkDialog* d : std::vector<GtkDialog*>(g_open)) gtk_dialog_response(d, GTK_RESPONSE_NONE);
}

}  // namespace qv::platform::gtk
