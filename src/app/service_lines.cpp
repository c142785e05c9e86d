/*
 * Turns each desktop-service event into one shell-log line. wording picks the format text for an
 * event code and says how its values are laid out. service_line builds the value list from that
 * and formats it, falling back to the bare text when formatting fails. Failed calls are worded the
 * same way, and report_to wraps a log function so every reported event is written through
 * service_line.
 */
#include "app/service_lines.h"

#include <fmt/args.h>
#include <fmt/format.h>

#include "core/base/texts.h"

namespace qv {
namespace {

using Code = platform::ServiceEvent::Code;

struct Wording {
  const char* text;
  bool error_last = false;  // the last two values are a GLib error: its message and its code
  const char* word = nullptr;  // a fixed first value
};

Wording wording(Code code) {
  namespace d = texts::desktop;
  namespace s = texts::status_area;
  switch (code) {
    case Code::NotifierServer: return {d::kSettings};
    case Code::NotifierAuthError: return {d::kAuthError, true};
    case Code::NotifierAuthorized: return {d::kAuthResult, false, d::kAllowed};
    case Code::NotifierNotAuthorized: return {d::kAuthResult, false, d::kNotAllowed};
    case Code::NotifierDropped: return {d::kDropped};
    case Code::NotifierQueued: return {d::kQueued};
    case Code::NotifierAccepted: return {d::kAccepted};
    case Code::NotifierRejected: return {d::kRejected, true};
    case Code::NotifierClicked: return {d::kClicked};
    case Code::NotifierNoServer: return {d::kNoServer};
    case Code::NotifierServerAppeared: return {d::kServerAppeared};
    case Code::NotifierServerGone: return {d::kServerGone};
    case Code::StatusNoBus: return {s::kNoBus, true};
    case Code::StatusNoWatcher: return {s::kNoWatcher};
    case Code::StatusWatcherGone: return {s::kWatcherGone};
    case Code::StatusRegistered: return {s::kRegistered};
    case Code::StatusRegisterFailed: return {s::kRegisterFailed, true};
    case Code::StatusActivated: return {s::kActivated};
  }
  // Reached only for a code the switch does not list; an empty text yields an empty line whether
  // or not the event carries values.
  return {""};
}

}  // namespace

std::string service_line(const platform::ServiceEvent& event) {
  const Wording w = wording(event.code);
  std::vector<std::string> values;
  if (w.word) values.emplace_back(w.word);
  values.insert(values.end(), event.values.begin(), event.values.end());
  // Example: values {"denied", "5"} lose "5", and the remaining last value becomes kErrText filled
  // with "denied" and "5", leaving one value. With fewer than two values nothing is folded.
  if (w.error_last && values.size() >= 2) {
    const std::string code = values.back();
    values.pop_back();
    values.back() = fmt::format(fmt::runtime(texts::desktop::kErrText), values.back(), code);
  }
  // With no values the text is returned unformatted, so any places in it stay as written.
  if (values.empty()) return w.text;
  fmt::dynamic_format_arg_store<fmt::format_context> args;
  for (const auto& v : values) args.push_back(v);
  try {
    return fmt::vformat(w.text, args);
  } catch (const fmt::format_error&) {
    // Fewer values than the text has places: the text alone still says what happened.
    return w.text;
  }
}

std::string call_error_text(const platform::CallError& e) {
  // The code is optional; without one the system's message stands alone inside the call-failed
  // text.
  const std::string why = e.code ? fmt::format(fmt::runtime(texts::desktop::kErrText), e.message, *e.code) : e.message;
  return fmt::format(fmt::runtime(texts::desktop::kCallFailed), e.call, why);
}

Status status_of(const platform::CallStatus& st) {
  if (st) return {};
  return Err{call_error_text(st.error())};
}

platform::ReportFn report_to(platform::LogFn log) {
  // An empty log gives an empty report function, so the backend has nothing to call rather than a
  // callback that drops lines.
  if (!log) return {};
  return [log = std::move(log)](const platform::ServiceEvent& e) { log(service_line(e)); };
}

}  // namespace qv
