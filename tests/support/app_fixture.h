#pragma once
// A shell without a window system: the in-memory platform, a Shared record with its log, the
// window `main` on the splash address, and the process environment pointed at a temporary data
// directory and a fake gateway. Tear-down makes sure no supervisor or gateway outlives the test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app/log.h"
#include "app/shared.h"
#include "support/fake_gateways/harness.h"
#include "support/fake_platform.h"
#include "support/form.h"

namespace qvtest {

inline constexpr const char* kSplash = "qvapp://localhost/index.html";

struct SplashStatus {
  std::string kind, msg;
};

// The statuses the window was sent to, in order (navigations to the splash address with a fragment).
inline std::vector<SplashStatus> statuses(const FakeWindow& w) {
  std::vector<SplashStatus> out;
  const std::string prefix = std::string("navigate:") + kSplash + "#kind=";
  for (const auto& r : w.requests()) {
    if (r.rfind(prefix, 0) != 0) continue;
    const auto rest = r.substr(prefix.size());
    const auto amp = rest.find("&msg=");
    out.push_back({rest.substr(0, amp), amp == std::string::npos ? "" : form_decode(rest.substr(amp + 5))});
  }
  return out;
}

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"QV_DEV_ROOT", "QV_NODE", "QV_DOCKER_BIN", "QV_SKIP_DOCKER_CHECK", "QV_DESKTOP_SELFTEST",
                          "QV_FAKE_OVERVIEW", "QV_FAKE_LOCK", "QV_FAKE_EXIT_AFTER", "QV_FAKE_LAST_LINE_BYTES", "QV_FAKE_WIND_DOWN",
                          "SANDBOX_IMAGE"})
      ::unsetenv(v);
    data = tmp / "data";
    ::setenv("QV_DATA_DIR", data.c_str(), 1);
    ::setenv("QV_DEV_ROOT", tmp.path().c_str(), 1);
    ::setenv("QV_NODE", fake("overview.py").c_str(), 1);
    sh->log.set(qv::ShellLog(data));
    win = app->add_window("main");
    win->set_url(std::string(kSplash));
    sh->main.adopt(win, kSplash);
  }

  void TearDown() override {
    sh->quitting = true;
    // The threads reach the in-memory application, which ends with the fixture.
    wait_for([&] { return !sh->supervisor_started && !sh->resident_running; }, std::chrono::seconds(60));
    sh->console.stop(std::chrono::seconds(2));
    app->drain();
  }

  std::string log() const { return read_text(data / "logs" / "shell.log"); }
  std::size_t log_count(const std::string& text) const {
    std::size_t n = 0;
    const auto l = log();
    for (auto pos = l.find(text); pos != std::string::npos; pos = l.find(text, pos + 1)) ++n;
    return n;
  }
  bool wait_log(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::size_t times = 1) const {
    return wait_for([&] { return log_count(text) >= times; }, limit);
  }

  TempDir tmp;
  fs::path data;
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
  std::shared_ptr<qv::Shared> sh = std::make_shared<qv::Shared>();
  std::shared_ptr<FakeWindow> win;
};

}  // namespace qvtest
