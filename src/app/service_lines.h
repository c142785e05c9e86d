#pragma once
// The log lines of the desktop services' events: the backend reports what happened, the shell
// words it.
#include <string>

#include "core/base/result.h"
#include "platform/desktop.h"

namespace qv {

std::string service_line(const platform::ServiceEvent& event);

// A failed call to a desktop service, in the shell's words (the call, then the system's).
std::string call_error_text(const platform::CallError& e);
// The same as a status of the shell's.
Status status_of(const platform::CallStatus& st);

// Writes each event's line through `log` (nothing when `log` is empty).
platform::ReportFn report_to(platform::LogFn log);

}  // namespace qv
