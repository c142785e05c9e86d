// When a hidden window's page is released: the delay setting, and the watch that asks the window,
// with a window stand-in that answers as told.
#include "app/hibernation.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/base/texts.h"
#include "qv_config.h"
#include "support/fake_gateways/harness.h"

namespace {

using namespace std::chrono_literals;
using Release = qv::platform::Window::Release;

// Each case sets QV_HIBERNATE_AFTER_SECS or leaves it unset. Unset gives the configured default.
// "0" gives nullopt, meaning never. Surrounding spaces and a leading plus are accepted, so " +30 "
// gives 30 s. 86400 is accepted and 86401 is not. Any value that is refused falls back to the
// configured default: a negative, a fraction, an empty string, a word, or a number too large to
// parse.
TEST(Hibernation, TheDelayIsWholeSecondsWithZeroForNever) {
  const auto configured = std::chrono::seconds(qv::config::hibernate_after_secs);
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::chrono::seconds>>> cases = {
      {std::nullopt, configured}, {"5", 5s},          {" +30 ", 30s},     {"86400", 86400s},
      {"0", std::nullopt},        {"86401", configured}, {"-1", configured}, {"1.5", configured},
      {"", configured},           {"ten", configured}, {"99999999999", configured},
  };
  for (const auto& [value, want] : cases) {
    std::map<std::string, std::string> env;
    if (value) env["QV_HIBERNATE_AFTER_SECS"] = *value;
    EXPECT_EQ(qv::hibernation::delay(qvtest::env_of(env)), want) << value.value_or("<unset>");
  }
}

// The watch on a thread of its own, a window that answers from a script, and the lines it logs.
class WatchTest : public testing::Test {
 protected:
  void SetUp() override {
    // run blocks this thread until TearDown calls stop. The ask callback pops one scripted answer
    // per call, and the log callback collects lines. Both take mu_ because the test thread reads
    // asks_ and lines_ at the same time.
    thread_ = std::thread([this] {
      watch.run(
          60ms,
          [this]() -> std::optional<Release> {
            std::lock_guard g(mu_);
            ++asks_;
            // An empty script answers Done, so a test that scripts nothing sees the page released
            // on the first ask.
            if (answers_.empty()) return Release::Done;
            const auto a = answers_.front();
            answers_.erase(answers_.begin());
            return a;
          },
          [this](std::string_view line) {
            std::lock_guard g(mu_);
            lines_.emplace_back(line);
          },
          60ms);
    });
  }
  void TearDown() override {
    // stop must come before join, or join would wait on a run that never returns.
    watch.stop();
    thread_.join();
  }
  void answer(std::vector<std::optional<Release>> a) {
    std::lock_guard g(mu_);
    answers_ = std::move(a);
  }
  int asks() {
    std::lock_guard g(mu_);
    return asks_;
  }
  std::vector<std::string> lines() {
    std::lock_guard g(mu_);
    return lines_;
  }

  qv::hibernation::Watch watch;
  // The line logged for a release, formatted with 0 so that every test compares against the same
  // text.
  const std::string released = fmt::format(fmt::runtime(qv::texts::window::kHibernated), 0);

 private:
  std::mutex mu_;
  int asks_ = 0;
  std::vector<std::optional<Release>> answers_;
  std::vector<std::string> lines_;
  std::thread thread_;
};

TEST_F(WatchTest, AWindowHiddenLongEnoughIsReleasedOnceAndAShowInTimeKeepsIt) {
  // A hide followed by a show before the delay runs out must lead to no ask at all, even 250 ms
  // later.
  watch.visibility_changed(false);
  watch.visibility_changed(true);  // back before the delay is over
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(asks(), 0);

  // This second hide is left alone. The ask gets Done from the empty script, one release line is
  // logged, and no further asks follow.
  watch.visibility_changed(false);
  ASSERT_TRUE(qvtest::wait_for([&] { return lines().size() == 1; }, 5s));
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(asks(), 1);  // released: nothing more to ask until the next hide
  EXPECT_EQ(lines(), std::vector<std::string>{released});
}

TEST_F(WatchTest, ADialogOrFullScreenDefersTheReleaseAndIsSaidOnce) {
  // Three DialogOpen answers and then Done make four asks in all. The dialog line is logged only
  // once despite three deferrals, followed by the release line.
  answer({Release::DialogOpen, Release::DialogOpen, Release::DialogOpen, Release::Done});
  watch.visibility_changed(false);
  ASSERT_TRUE(qvtest::wait_for([&] { return lines().size() == 2; }, 5s));
  EXPECT_EQ(asks(), 4);
  EXPECT_EQ(lines(), (std::vector<std::string>{qv::texts::window::kHibernateDialog, released}));
}

TEST_F(WatchTest, AnAskAnsweredTooLateCountsWhenTheNextFindsThePageReleased) {
  // nullopt stands for an ask that got no answer in time. The following Already is then taken as
  // the release, so it logs the release line.
  answer({std::nullopt, Release::Already});
  watch.visibility_changed(false);
  ASSERT_TRUE(qvtest::wait_for([&] { return lines().size() == 1; }, 5s));
  EXPECT_EQ(asks(), 2);
  EXPECT_EQ(lines(), std::vector<std::string>{released});
}

TEST_F(WatchTest, AVisibleWindowOrOneAlreadyReleasedEndsTheAskingForThisHide) {
  // As the first answer, Visible or Already stops the asking after one ask and logs nothing. The
  // show at the end of each pass resets the watch for the next hide.
  for (auto a : {Release::Visible, Release::Already}) {
    answer({a});
    const auto before = asks();
    watch.visibility_changed(false);
    ASSERT_TRUE(qvtest::wait_for([&] { return asks() == before + 1; }, 5s));
    std::this_thread::sleep_for(250ms);
    EXPECT_EQ(asks(), before + 1);
    watch.visibility_changed(true);
  }
  EXPECT_TRUE(lines().empty());
}

}  // namespace
