#pragma once
// The first stage's single-instance check, over the session bus with GIO only: the window stage
// (GTK, WebKit) is loaded only by the copy that is to show a window.
#include <chrono>
#include <string>

#include "platform/platform.h"

namespace qv::start {

enum class Role {
  Primary,    // this process owns the application's bus name; GApplication registers as primary
  Secondary,  // another copy owns it
  NoBus,      // no session bus (or it refused the request): the window stage's own fallback decides
};

// Asks the session bus for the application id's name, without queueing, on the process-wide
// session connection that GApplication takes up later (and which keeps the name until the end).
Role claim(const std::string& app_id);

// GApplication's object path of an application id ("io.example.app-x" -> "/io/example/app_x").
std::string object_path(const std::string& app_id);

enum class HandOver {
  Shown,          // the running copy took the request
  NowPrimary,     // the running copy went away meanwhile and this one owns the name now
  NoAnswer,       // it never took the request within the limit
};

// Asks the running copy to show its window: its "show-main" action over org.gtk.Actions, with the
// launcher's token in the platform data (which the other copy's toolkit hands to the display). A
// copy that owns the name but has not exported its actions yet (it may still be loading its
// window stage) is asked again until `limit`.
HandOver ask_primary_to_show(const std::string& app_id, const platform::Launch& launch, std::chrono::milliseconds limit);

}  // namespace qv::start
