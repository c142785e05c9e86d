#pragma once
// The log lines of the desktop services' events: the backend reports what happened, the shell
// words it.
#include <string>

#include "platform/desktop.h"

namespace qv {

std::string service_line(const platform::ServiceEvent& event);

// Writes each event's line through `log` (nothing when `log` is empty).
platform::ReportFn report_to(platform::LogFn log);

}  // namespace qv
