// The desktop services' events and failed calls, worded by the shell.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/service_lines.h"
#include "core/base/texts.h"

using qv::platform::ServiceEvent;
using Code = ServiceEvent::Code;
namespace d = qv::texts::desktop;
namespace s = qv::texts::status_area;

// Each event's code picks a shell text and its string values fill the places; for the rejected and
// register-failed events the error name and the code "2" are expected wrapped in kErrText first.
TEST(ServiceLines, EventsBecomeTheirLines) {
  const auto f = [](const char* text, auto... v) { return fmt::format(fmt::runtime(text), v...); };
  const std::string err = f(d::kErrText, "No such name", 2);
  const std::pair<ServiceEvent, std::string> cases[] = {
      {{Code::NotifierNoServer, {}}, d::kNoServer},
      {{Code::NotifierAuthorized, {}}, f(d::kAuthResult, d::kAllowed)},
      {{Code::NotifierNotAuthorized, {}}, f(d::kAuthResult, d::kNotAllowed)},
      {{Code::NotifierRejected, {"qv-inbox", "No such name", "2"}}, f(d::kRejected, "qv-inbox", err)},
      {{Code::NotifierServer, {"dunst", "1.9", "knopwob", "1.2", "body,actions"}},
       f(d::kSettings, "dunst", "1.9", "knopwob", "1.2", "body,actions")},
      {{Code::StatusRegisterFailed, {"No such name", "2"}}, f(s::kRegisterFailed, err)},
      // Fewer values than places: the text alone rather than a throw on the desktop's callback.
      {{Code::StatusRegistered, {}}, s::kRegistered},
  };
  // The expected line is streamed on failure to show which case broke.
  for (const auto& [event, line] : cases) EXPECT_EQ(qv::service_line(event), line) << line;
}

TEST(ServiceLines, AFailedCallCarriesTheSystemsWordsAndCode) {
  // With a code, message and code are wrapped by kErrText into the second place of kCallFailed.
  EXPECT_EQ(qv::call_error_text({"org.freedesktop.login1.Manager.Inhibit", "Access denied", 9}),
            fmt::format(fmt::runtime(d::kCallFailed), "org.freedesktop.login1.Manager.Inhibit",
                        fmt::format(fmt::runtime(d::kErrText), "Access denied", 9)));
  // Without a code the system's message fills that place bare.
  EXPECT_EQ(qv::call_error_text({"close", "Bad file descriptor", std::nullopt}),
            fmt::format(fmt::runtime(d::kCallFailed), "close", "Bad file descriptor"));
  // A default CallStatus counts as success.
  EXPECT_TRUE(qv::status_of(qv::platform::CallStatus{}).ok());
}
