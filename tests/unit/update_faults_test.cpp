// The update flow's test faults: absent from this (ordinary) build whatever the environment says,
// and, called directly, each install fault ends the real install in the outcome it is named after.
#include "app/update_faults.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/update_flow.h"
#include "core/update/package_guard.h"
#include "qv_config.h"
#include "support/update_fixture.h"
#include "support/plist.h"

using namespace qvtest;
namespace faults = qv::update_flow::faults;
namespace guard = qv::update_guard;
using Fault = faults::InstallFault;

namespace {

// An environment asking for every test fault: the "restored" install fault, a 2-second check
// interval and a pkexec override. An ordinary build must ignore all three.
const qv::EnvLookup kAsking = env_of({{"QV_TEST_INSTALL_FAULT", "restored"},
                                      {"QV_TEST_CHECK_INTERVAL_SECS", "2"},
                                      {"QV_TEST_PKEXEC", "/bin/true"}});

// compiled_in() is false in this build. apply therefore returns false, leaves the real install
// seam in place, and logs nothing. The interval override and the dialog recorder come back empty.
TEST(UpdateFaults, AnOrdinaryBuildIgnoresTheEnvironment) {
  ASSERT_FALSE(faults::compiled_in());
  qv::update_flow::Seams seams;
  int real = 0;
  // Counts calls, so the test can show that the seam it set is the one still called.
  seams.install = [&](std::span<const std::uint8_t>, std::string_view, const std::optional<fs::path>&,
                      const std::function<void(std::string_view)>&) -> qv::Status {
    ++real;
    return {};
  };
  std::vector<std::string> logged;
  EXPECT_FALSE(faults::apply(seams, kAsking, [&](std::string_view l) { logged.emplace_back(l); }));
  EXPECT_TRUE(seams.install({}, "", fs::path("/nowhere/Quorvel.app"), {}));
  EXPECT_EQ(real, 1);
  EXPECT_TRUE(logged.empty());
  EXPECT_FALSE(faults::check_interval(kAsking));
  EXPECT_FALSE(faults::dialog_recorder());  // no dialog lines either
}

// The line the update tests read for each dialog: one line of JSON, ASCII only.
TEST(UpdateFaults, ADialogIsOneAsciiLineOfJson) {
  const qv::platform::DialogRecord d{qv::platform::DialogKind::Warning, "Quorvel", "更新\n失败", {"好", "稍后"}, 1};
  EXPECT_EQ(faults::dialog_json(d),
            "{\"answer\":1,\"buttons\":[\"\\u597d\",\"\\u7a0d\\u540e\"],\"kind\":\"warning\","
            "\"text\":\"\\u66f4\\u65b0\\n\\u5931\\u8d25\",\"title\":\"Quorvel\"}");
}

// Install fault names are trimmed and case-sensitive, and trailing characters are refused.
// Intervals run from 1 to 3600 seconds, with an optional plus sign. A pkexec value is trimmed and
// must be an absolute path.
TEST(UpdateFaults, Values) {
  using S = std::optional<std::string>;
  EXPECT_EQ(faults::parse_install_fault(S(" old-intact ")), Fault::OldIntact);
  EXPECT_EQ(faults::parse_install_fault(S("restored")), Fault::Restored);
  EXPECT_EQ(faults::parse_install_fault(S("restore-failed")), Fault::RestoreFailed);
  for (const S& v : {S(), S(""), S("1"), S("Restored"), S("restored-")}) EXPECT_FALSE(faults::parse_install_fault(v));
  EXPECT_EQ(faults::parse_interval(S("+5")), std::chrono::seconds(5));
  EXPECT_EQ(faults::parse_interval(S("3600")), std::chrono::seconds(3600));
  for (const S& v : {S(), S("0"), S("3601"), S("-5"), S("abc"), S("99999")}) EXPECT_FALSE(faults::parse_interval(v));
  EXPECT_EQ(faults::parse_pkexec(S(" /opt/t/pkexec ")), fs::path("/opt/t/pkexec"));
  for (const S& v : {S(), S(""), S("pkexec"), S("./pkexec")}) EXPECT_FALSE(faults::parse_pkexec(v));
}

// Each fault is driven through finish_install on a fresh bundle that has a prepared backup, and
// every error carries the same marker text. For RestoreFailed, the bundle path is empty, kept
// names the backup's Quorvel.app, and the old version survives as Quorvel.app.moved. For the other
// faults, the old bundle stays in place and the backup folder is gone.
TEST(UpdateFaults, EachInstallFaultEndsInItsOutcome) {
  const auto package = UpdateCorpus::small().bytes("good-xml.tar.gz");
  const std::string cur = "1.3.0", next = UpdateCorpus::kVersion;
  struct Case {
    Fault fault;
    guard::Outcome::Kind outcome;
  };
  for (const auto& c : {Case{Fault::OldIntact, guard::Outcome::OldIntact}, Case{Fault::Restored, guard::Outcome::Restored},
                        Case{Fault::RestoreFailed, guard::Outcome::RestoreFailed}}) {
    SCOPED_TRACE(static_cast<int>(c.fault));
    TempDir tmp;
    const fs::path bundle = tmp.path() / "apps" / "Quorvel.app";
    write_file(bundle / "Contents" / "Info.plist", plist(cur));
    write_file(bundle / "Contents" / "MacOS" / "quorvel", "#!/bin/sh\n");
    // prepare_backup's result and the optional inside it must both hold a value before
    // finish_install can use them.
    auto backup = guard::prepare_backup(bundle);
    ASSERT_TRUE(backup && backup.value());
    const auto out = guard::finish_install(
        [&](std::span<const std::uint8_t> pkg) { return faults::install(c.fault, pkg, bundle); }, package, bundle,
        backup.value(), cur, next);
    EXPECT_EQ(out.kind, c.outcome) << out.error;
    EXPECT_NE(out.error.find("测试故障"), std::string::npos) << out.error;
    const fs::path backup_dir = bundle.parent_path() / std::string(guard::kBackupDirName);
    if (c.outcome == guard::Outcome::RestoreFailed) {
      EXPECT_FALSE(fs::exists(bundle));
      ASSERT_TRUE(out.kept);
      EXPECT_EQ(*out.kept, backup_dir / "Quorvel.app");
      EXPECT_EQ(guard::bundle_version(backup_dir / "Quorvel.app.moved"), cur);  // nothing of the old version lost
    } else {
      EXPECT_EQ(guard::bundle_version(bundle), cur);
      EXPECT_FALSE(fs::exists(backup_dir));
    }
  }
}

}  // namespace
