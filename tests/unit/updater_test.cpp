// The update flow's decisions without a window: when background checks run, the skipped versions,
// and the two prompt texts.
#include "core/update/decisions.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/base/texts.h"
#include "support/fake_gateways/harness.h"

namespace qv::updater {
namespace {

namespace T = texts::update_flow;

TEST(Updater, BackgroundChecksOffOnlyForAFlagThatIsOn) {
  struct Case {
    std::map<std::string, std::string> env;
    bool off;
  };
  const std::vector<Case> cases = {
      {{}, false},
      {{{"QV_UPDATE_DISABLE", "0"}}, false},
      {{{"QV_UPDATE_DISABLE", " 0 "}}, false},
      {{{"QV_UPDATE_DISABLE", ""}}, false},
      {{{"QV_UPDATE_DISABLE", "  "}}, false},
      {{{"QV_UPDATE_DISABLE", "1"}}, true},
      {{{"QV_UPDATE_DISABLE", " true "}}, true},
      {{{"QV_UPDATE_DISABLE", "yes"}}, true},
      {{{"QV_UPDATE_DISABLE", "00"}}, true},  // only exactly "0" is off
      {{{"QV_DEV_ROOT", "/src/quorvel"}}, true},
      {{{"QV_DESKTOP_SELFTEST", "1"}}, true},
      {{{"QV_UPDATE_DISABLE", "0"}, {"QV_DEV_ROOT", "/src"}}, true},
      {{{"QV_DEV_ROOT", "0"}, {"QV_DESKTOP_SELFTEST", " "}}, false},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& [k, v] : c.env) shown += k + "=[" + v + "] ";
    EXPECT_EQ(disabled(qvtest::env_of(c.env)), c.off) << shown;
  }
}

TEST(Updater, FirstDelayIsAWholeNumberFromOneToAnHourElseAMinute) {
  const std::vector<std::pair<std::optional<std::string>, int>> cases = {
      {std::nullopt, 60}, {"0", 60},  {"3601", 60}, {"-5", 60}, {"abc", 60}, {"", 60},      {"+", 60},
      {"1.5", 60},        {"1e3", 60}, {"++5", 60},  {"99999999999999999999", 60},         {"+120", 120},
      {"1", 1},           {"3600", 3600}, {" 2 ", 2}, {"0010", 10}, {"+0", 60},
  };
  for (const auto& [value, secs] : cases) {
    std::map<std::string, std::string> env;
    if (value) env["QV_UPDATE_CHECK_DELAY_SECS"] = *value;
    EXPECT_EQ(first_delay(qvtest::env_of(env)), std::chrono::seconds(secs)) << value.value_or("<unset>");
  }
}

TEST(Updater, SkippedVersionsSilenceOnlyBackgroundChecks) {
  UpdateState state;
  EXPECT_TRUE(state.should_prompt("1.4.0", false));
  state.skip("1.4.0");
  EXPECT_FALSE(state.should_prompt("1.4.0", false));
  EXPECT_TRUE(state.should_prompt("1.4.0", true));
  EXPECT_TRUE(state.should_prompt("1.4.1", false));
  // A new process forgets: nothing is kept anywhere but in this record.
  EXPECT_TRUE(UpdateState().should_prompt("1.4.0", false));
}

TEST(Updater, PromptTextWithCleanedNotes) {
  const std::string base = fmt::format(fmt::runtime(T::kPromptBase), "1.4.0", "1.3.0");
  EXPECT_EQ(base.find("Quorvel 1.4.0 "), 0u);  // the offered version first, then the current one
  EXPECT_NE(base.find("1.3.0"), std::string::npos);
  struct Case {
    std::optional<std::string> notes;
    std::string shown;  // "" for no notes section
  };
  const std::string cjk700 = [] {
    std::string s;
    for (int i = 0; i < 700; ++i) s += "新";
    return s;
  }();
  std::string cjk600;
  for (int i = 0; i < 600; ++i) cjk600 += "新";
  const std::vector<Case> cases = {
      {std::nullopt, ""},
      {"", ""},
      {" \r\n\t \n  ", ""},
      {"- 修复崩溃\r\n- 更快", "- 修复崩溃\n- 更快"},
      {"  一  \r\r\r\n\n二\t\n\n\n三\n", "一\n\n二\n\n三"},
      {"一\r\n\r\n二", "一\n\n二"},  // at most one blank line between paragraphs
      {"a\rb", "a\nb"},
      {cjk700, cjk600 + T::kEllipsis},
      {std::string(600, 'x'), std::string(600, 'x')},  // exactly the limit stays whole
      {std::string(599, 'x') + " y", std::string(599, 'x') + T::kEllipsis},  // trailing space removed before the "…"
  };
  for (const auto& c : cases) {
    const auto text = update_prompt("1.3.0", "1.4.0", c.notes);
    EXPECT_EQ(text, c.shown.empty() ? base : base + T::kPromptNotes + c.shown) << c.notes.value_or("<none>");
  }
}

TEST(Updater, RunningTasksPromptNamesTheCountAndTheGrace) {
  // The grace promised is the gateway's exit grace before an install.
  EXPECT_EQ(running_prompt(3), fmt::format(fmt::runtime(T::kRunningPrompt), 3, 15));
}

}  // namespace
}  // namespace qv::updater
