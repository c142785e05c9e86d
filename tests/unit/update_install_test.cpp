#include "core/update_install.h"

#include <fmt/format.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "core/texts.h"
#include "core/update_guard.h"
#include "support/update_fixture.h"

namespace qv::updater {
namespace {

namespace fs = std::filesystem;
namespace t = qv::texts::update_guard;
using qvtest::TempDir;
using qvtest::UpdateCorpus;
using update_guard::Backup;
using update_guard::Outcome;

template <class... A>
std::string msg(const char* f, A&&... args) {
  return fmt::format(fmt::runtime(f), std::forward<A>(args)...);
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

// An installed bundle of `version` in the project's layout.
void make_bundle(const fs::path& app, const std::string& version) {
  qvtest::write_file(app / "Contents/Info.plist",
                     "{ CFBundleShortVersionString = \"" + version + "\"; CFBundleIdentifier = io.bellwyn.quorvel; }");
  qvtest::write_file(app / "Contents/MacOS/quorvel", "#!/bin/sh\necho " + version + "\n");
  qvtest::write_file(app / "Contents/MacOS/node", "node");
  qvtest::write_file(app / "Contents/Resources/quorvel/apps/gateway/bin/qv.ts", "// gateway\n");
  fs::permissions(app / "Contents/MacOS/quorvel", fs::perms(0755));
  fs::create_directory_symlink("MacOS", app / "Contents/Link");
}

// Runs `body` in a child process as a user who cannot write to root's folders (nobody when we
// are root, ourselves otherwise, with `readonly` made read-only). Returns the body's result.
int as_unprivileged(const std::optional<fs::path>& readonly, const std::function<int()>& body) {
  const bool root = ::geteuid() == 0;
  if (!root && readonly) fs::permissions(*readonly, fs::perms(0555));
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (root && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(99);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!root && readonly) fs::permissions(*readonly, fs::perms(0755));
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(Updater, TimeAndDigestTexts) {
  EXPECT_EQ(iso_utc(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(iso_utc(951782400), "2000-02-29T00:00:00.000Z");
  EXPECT_EQ(iso_utc(86399), "1970-01-01T23:59:59.000Z");
  EXPECT_EQ(iso_utc(1740823200), "2025-03-01T10:00:00.000Z");
  EXPECT_EQ(iso_utc(4107542400), "2100-03-01T00:00:00.000Z");  // 2100 is not a leap year
  EXPECT_EQ(sha256_hex(std::string_view("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(std::string_view("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Updater, BundleOfAnExecutable) {
  EXPECT_EQ(app_bundle_of("/opt/Quorvel.app/Contents/MacOS/quorvel"), fs::path("/opt/Quorvel.app"));
  EXPECT_EQ(app_bundle_of("/opt/My Apps/Q 2.app/Contents/MacOS/quorvel"), fs::path("/opt/My Apps/Q 2.app"));
  EXPECT_EQ(app_bundle_of("/work/build/quorvel"), std::nullopt);               // a development run
  EXPECT_EQ(app_bundle_of("/opt/Quorvel/Contents/MacOS/quorvel"), std::nullopt);  // no .app
  EXPECT_EQ(app_bundle_of("/opt/Quorvel.app/Contents/macos/quorvel"), std::nullopt);
  EXPECT_EQ(app_bundle_of("quorvel"), std::nullopt);
}

TEST(Updater, SameDeviceUsesNearestExistingAncestor) {
  TempDir d;
  EXPECT_TRUE(same_device(d.path(), d / "not/yet/there"));
  EXPECT_FALSE(same_device("relative-nowhere", d.path()));
  struct stat a {}, b {};
  if (::stat("/dev/shm", &a) == 0 && ::stat(d.path().c_str(), &b) == 0 && a.st_dev != b.st_dev) {
    EXPECT_FALSE(same_device("/dev/shm/none", d.path()));
  }
}

TEST(Updater, ReceiptIsCompactPrivateAndRemovable) {
  TempDir d;
  const fs::path data = d / "data/nested";
  Receipt r{"2025-03-01T10:00:00.000Z", "0.4.1", sha256_hex(std::string_view("abc")), sha256_hex(std::string_view("")),
            "https://updates.example/latest.json", "1.4.0"};
  qvtest::write_file(data / "update-receipt.json.tmp", "stale");  // a leftover from a failed write
  ASSERT_TRUE(write_receipt(data, r));
  EXPECT_EQ(qvtest::read_text(data / "update-receipt.json"),
            R"({"at":"2025-03-01T10:00:00.000Z","from":"0.4.1","pkgSha256":")" + r.pkg_sha256 +
                R"(","pubkeyFingerprint":")" + r.pubkey_fingerprint +
                R"(","source":"https://updates.example/latest.json","to":"1.4.0","v":1})");
  struct stat st {};
  ASSERT_EQ(::stat((data / "update-receipt.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(names_in(data), (std::set<std::string>{"update-receipt.json"}));

  r.source.reset();
  r.to = "1.5.0-rc.1";
  ASSERT_TRUE(write_receipt(data, r));
  EXPECT_EQ(qvtest::read_text(data / "update-receipt.json").find("source"), std::string::npos);

  qvtest::write_file(data / "update-receipt.json.tmp", "x");
  remove_receipt(data);
  EXPECT_TRUE(names_in(data).empty());
  remove_receipt(d / "nowhere");  // nothing to remove is fine
}

class Staged : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* v = std::getenv("TMPDIR")) saved_ = v;
  }
  void TearDown() override {
    if (saved_)
      ::setenv("TMPDIR", saved_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }
  std::vector<std::string> lines;
  std::function<void(std::string_view)> log = [this](std::string_view l) { lines.emplace_back(l); };
  std::optional<std::string> saved_;
};

TEST_F(Staged, OnlyAcrossDevicesAndTmpdirComesBack) {
  namespace ft = qv::texts::update_flow;
  TempDir d;
  EXPECT_EQ(update_flow::prepare_staging(std::nullopt, log), std::nullopt);  // development run
  ::setenv("TMPDIR", d.path().c_str(), 1);
  EXPECT_EQ(update_flow::prepare_staging(d / "apps/Quorvel.app", log), std::nullopt);  // same device
  EXPECT_TRUE(lines.empty());

  struct stat shm {}, here {};
  if (::stat("/dev/shm", &shm) != 0 || ::stat(d.path().c_str(), &here) != 0 || shm.st_dev == here.st_dev)
    GTEST_SKIP() << "no second device to stage across";
  // Unset before: unset again afterwards, not empty.
  ::unsetenv("TMPDIR");
  ASSERT_NE(fs::temp_directory_path(), "/dev/shm");
  std::string tmpl = "/dev/shm/qv-stage-XXXXXX";  // the bundle goes to the other device
  ASSERT_TRUE(::mkdtemp(tmpl.data()));
  const fs::path shm_root = tmpl;
  fs::create_directories(shm_root / "apps");
  auto s = update_flow::prepare_staging(shm_root / "apps/Quorvel.app", log);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->dir, shm_root / "apps/.quorvel-update-tmp");
  EXPECT_TRUE(fs::is_directory(s->dir));
  EXPECT_EQ(std::string(std::getenv("TMPDIR")), s->dir.string());
  EXPECT_EQ(lines.back(), msg(ft::kLogStaging, s->dir.string()));
  s->finish();
  EXPECT_EQ(std::getenv("TMPDIR"), nullptr);
  EXPECT_FALSE(fs::exists(s->dir));

  // Set before: the old value comes back.
  ::setenv("TMPDIR", d.path().c_str(), 1);
  s = update_flow::prepare_staging(shm_root / "apps/Quorvel.app", log);
  ASSERT_TRUE(s);
  s->finish();
  EXPECT_EQ(std::string(std::getenv("TMPDIR")), d.path().string());

  // A staging directory that cannot be made: logged, no staging, TMPDIR untouched.
  qvtest::write_file(shm_root / "file", "x");
  lines.clear();
  EXPECT_EQ(update_flow::prepare_staging(shm_root / "file/Quorvel.app", log), std::nullopt);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], msg(ft::kLogStagingFailed, (shm_root / "file/.quorvel-update-tmp").string(), "Not a directory"));
  EXPECT_EQ(std::string(std::getenv("TMPDIR")), d.path().string());
  fs::remove_all(shm_root);
}

class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    // Another user (see as_unprivileged) must reach the folders.
    fs::permissions(d.path(), fs::perms(0755));
    fs::create_directories(apps);
    fs::permissions(apps, fs::perms(0755));
    make_bundle(app, "0.4.1");
    if (const char* v = std::getenv("TMPDIR")) saved_ = v;
    fs::create_directories(d / "tmp");
    ::setenv("TMPDIR", (d / "tmp").c_str(), 1);
  }
  void TearDown() override {
    if (saved_)
      ::setenv("TMPDIR", saved_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }
  TempDir d;
  fs::path apps = d / "Applications";
  fs::path app = apps / "Quorvel.app";
  fs::path data = d / "data";
  std::vector<std::uint8_t> pkg = UpdateCorpus::small().bytes("good-xml.tar.gz");
  std::optional<std::string> saved_;
};

TEST_F(Install, DevelopmentRunCountsTheInstallStepsAnswer) {
  auto backup = update_guard::prepare_backup(std::nullopt);
  ASSERT_TRUE(backup.ok());
  EXPECT_FALSE(backup.value());
  auto ok = [](std::span<const std::uint8_t>) { return Status{}; };
  auto fail = [](std::span<const std::uint8_t>) { return Status{Err{"no bundle to replace"}}; };
  auto o = update_guard::finish_install(ok, pkg, std::nullopt, std::nullopt, "0.4.1", "1.4.0");
  EXPECT_EQ(o.kind, Outcome::Installed);
  o = update_guard::finish_install(fail, pkg, std::nullopt, std::nullopt, "0.4.1", "1.4.0");
  EXPECT_EQ(o.kind, Outcome::OldIntact);
  EXPECT_EQ(o.error, "no bundle to replace");
}

TEST_F(Install, SuccessLeavesTheReceiptAndNothingElse) {
  for (bool no_exchange : {false, true}) {
    SCOPED_TRACE(no_exchange ? "rename aside" : "exchange");
    fs::remove_all(app);
    make_bundle(app, "0.4.1");
    ASSERT_TRUE(write_receipt(data, Receipt{iso_utc(1), "0.4.1", sha256_hex(pkg), "", std::nullopt, "1.4.0"}));
    // A leftover backup from an earlier attempt goes first.
    qvtest::write_file(apps / ".quorvel-update-backup/Quorvel.app/stale", "old attempt");
    auto backup = update_guard::prepare_backup(app);
    ASSERT_TRUE(backup.ok()) << backup.error();
    ASSERT_TRUE(backup.value());
    EXPECT_EQ(backup.value()->dir, apps / ".quorvel-update-backup");
    EXPECT_EQ(backup.value()->copy, apps / ".quorvel-update-backup/Quorvel.app");
    EXPECT_FALSE(fs::exists(backup.value()->copy / "stale"));
    EXPECT_EQ(update_guard::bundle_version(backup.value()->copy), "0.4.1");
    EXPECT_TRUE(fs::is_symlink(backup.value()->copy / "Contents/Link"));  // links stay links
    EXPECT_EQ(fs::status(backup.value()->copy / "Contents/MacOS/quorvel").permissions() & fs::perms::owner_exec,
              fs::perms::owner_exec);

    InstallSeam seam;
    seam.no_exchange = no_exchange;
    auto install = [&](std::span<const std::uint8_t> p) { return install_package(p, app, seam); };
    const auto o = update_guard::finish_install(install, pkg, app, backup.value(), "0.4.1", "1.4.0");
    EXPECT_EQ(o.kind, Outcome::Installed) << o.error;
    EXPECT_TRUE(update_guard::bundle_is(app, "1.4.0"));
    EXPECT_EQ(qvtest::read_text(app / "Contents/MacOS/quorvel"), "#!/bin/sh\necho new\n");
    EXPECT_EQ(fs::status(app / "Contents/MacOS/quorvel").permissions() & fs::perms(0777), fs::perms(0755));
    EXPECT_EQ(fs::read_symlink(app / "Contents/Frameworks/X.framework/Versions/Current"), "A");
    EXPECT_EQ(names_in(apps), (std::set<std::string>{"Quorvel.app"}));  // no backup, no staging
    EXPECT_TRUE(names_in(d / "tmp").empty());                            // no working folder left
    EXPECT_EQ(names_in(data), (std::set<std::string>{"update-receipt.json"}));
  }
}

TEST_F(Install, AcrossDevicesTheInstallWorksBesideTheBundle) {
  // The bundle on another device than TMPDIR: the working folder sits beside the bundle, so the
  // swap never crosses devices, with or without the staged TMPDIR.
  struct stat shm {}, here {};
  if (::stat("/dev/shm", &shm) != 0 || ::stat(d.path().c_str(), &here) != 0 || shm.st_dev == here.st_dev)
    GTEST_SKIP() << "no second device";
  std::string tmpl = "/dev/shm/qv-install-XXXXXX";
  ASSERT_TRUE(::mkdtemp(tmpl.data()));
  const fs::path far = fs::path(tmpl) / "Applications";
  const fs::path far_app = far / "Quorvel.app";
  make_bundle(far_app, "0.4.1");
  auto install = [&](std::span<const std::uint8_t> p) { return install_package(p, far_app); };

  auto backup = update_guard::prepare_backup(far_app);
  ASSERT_TRUE(backup.ok() && backup.value());
  auto o = update_guard::finish_install(install, pkg, far_app, backup.value(), "0.4.1", "1.4.0");
  EXPECT_EQ(o.kind, Outcome::Installed) << o.error;
  EXPECT_TRUE(update_guard::bundle_is(far_app, "1.4.0"));
  EXPECT_EQ(names_in(far), (std::set<std::string>{"Quorvel.app"}));
  EXPECT_TRUE(names_in(d / "tmp").empty());

  make_bundle(far / "Old.app", "0.4.1");
  std::vector<std::string> lines;
  auto staging = update_flow::prepare_staging(far / "Old.app", [&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_TRUE(staging);
  backup = update_guard::prepare_backup(far / "Old.app");
  ASSERT_TRUE(backup.ok() && backup.value());
  auto install_old = [&](std::span<const std::uint8_t> p) { return install_package(p, far / "Old.app"); };
  o = update_guard::finish_install(install_old, pkg, far / "Old.app", backup.value(), "0.4.1", "1.4.0");
  staging->finish();
  EXPECT_EQ(o.kind, Outcome::Installed) << o.error;
  EXPECT_EQ(names_in(far), (std::set<std::string>{"Quorvel.app", "Old.app"}));  // no backup, no working folder
  EXPECT_EQ(std::string(std::getenv("TMPDIR")), (d / "tmp").string());
  fs::remove_all(tmpl);
}

TEST_F(Install, FailureAfterTheOldBundleMovedIsRestored) {
  auto backup = update_guard::prepare_backup(app);
  ASSERT_TRUE(backup.ok() && backup.value());
  // An install step that takes the old bundle away, leaves half a new one and fails.
  auto half = [&](std::span<const std::uint8_t>) {
    fs::rename(app, d / "tmp/gone.app");
    qvtest::write_file(app / "Contents/MacOS/quorvel", "half");
    return Status{Err{"disk full"}};
  };
  const auto o = update_guard::finish_install(half, pkg, app, backup.value(), "0.4.1", "1.4.0");
  EXPECT_EQ(o.kind, Outcome::Restored);
  EXPECT_EQ(o.error, "disk full");
  EXPECT_TRUE(update_guard::bundle_is(app, "0.4.1"));
  EXPECT_EQ(qvtest::read_text(app / "Contents/MacOS/quorvel"), "#!/bin/sh\necho 0.4.1\n");
  EXPECT_EQ(names_in(apps), (std::set<std::string>{"Quorvel.app"}));  // the half bundle went with the backup

  // The real install step, stopped after moving the old bundle aside and kept from moving it back.
  backup = update_guard::prepare_backup(app);
  ASSERT_TRUE(backup.ok() && backup.value());
  InstallSeam seam;
  seam.no_exchange = true;
  seam.at = [](std::string_view step) -> Status {
    if (step == "moved-aside") return Err{"injected"};
    if (step == "put-back") return Err{"no"};
    return {};
  };
  auto install = [&](std::span<const std::uint8_t> p) { return install_package(p, app, seam); };
  const auto o2 = update_guard::finish_install(install, pkg, app, backup.value(), "0.4.1", "1.4.0");
  EXPECT_EQ(o2.kind, Outcome::Restored);
  EXPECT_EQ(o2.error, "injected");
  EXPECT_TRUE(update_guard::bundle_is(app, "0.4.1"));
  EXPECT_EQ(names_in(apps), (std::set<std::string>{"Quorvel.app"}));
  EXPECT_TRUE(names_in(d / "tmp").count("gone.app"));
  fs::remove_all(d / "tmp/gone.app");
  EXPECT_TRUE(names_in(d / "tmp").empty());
}

TEST_F(Install, OldBundleUntouchedIsOldIntact) {
  // The install step moves the old bundle back itself when the new one cannot go in.
  auto backup = update_guard::prepare_backup(app);
  ASSERT_TRUE(backup.ok() && backup.value());
  InstallSeam seam;
  seam.no_exchange = true;
  seam.at = [](std::string_view step) -> Status { return step == "moved-aside" ? Status{Err{"injected"}} : Status{}; };
  auto install = [&](std::span<const std::uint8_t> p) { return install_package(p, app, seam); };
  auto o = update_guard::finish_install(install, pkg, app, backup.value(), "0.4.1", "1.4.0");
  EXPECT_EQ(o.kind, Outcome::OldIntact);
  EXPECT_EQ(names_in(apps), (std::set<std::string>{"Quorvel.app"}));

  // A package whose bundle states another version: installed, but not what was offered.
  backup = update_guard::prepare_backup(app);
  ASSERT_TRUE(backup.ok() && backup.value());
  auto other = [&](std::span<const std::uint8_t> p) { return install_package(p, app); };
  o = update_guard::finish_install(other, pkg, app, backup.value(), "0.4.1", "1.5.0");
  EXPECT_EQ(o.kind, Outcome::Restored);
  EXPECT_EQ(o.error, msg(t::kWrongVersionAfter, "1.5.0"));
  EXPECT_TRUE(update_guard::bundle_is(app, "0.4.1"));

  // The extraction applies the entry rules again: nothing of a bad package lands anywhere.
  auto bad = UpdateCorpus::small().bytes("symlink-dir-then-through.tar.gz");
  EXPECT_FALSE(install_package(bad, app).ok());
  EXPECT_TRUE(update_guard::bundle_is(app, "0.4.1"));
  EXPECT_TRUE(names_in(d / "tmp").empty());
}

TEST_F(Install, ALinkInPlaceOfTheWorkingFolderIsNotFollowed) {
  fs::create_directories(d / "elsewhere");
  fs::create_directory_symlink(d / "elsewhere", apps / ".quorvel-update-tmp");
  const auto st = install_package(pkg, app);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), msg(qv::texts::updater::kWorkDirFailed, (apps / ".quorvel-update-tmp").string(), "Not a directory"));
  EXPECT_TRUE(update_guard::bundle_is(app, "0.4.1"));
  EXPECT_TRUE(names_in(d / "elsewhere").empty());
}

TEST_F(Install, FailingRestoreKeepsTheCopy) {
  // As a user who owns the folder: the install step takes the old bundle away and makes the
  // backup folder unwritable, so the broken bundle cannot be moved into it.
  fs::permissions(apps, fs::perms(0777));
  fs::permissions(d / "tmp", fs::perms(0777));
  const fs::path result = d / "tmp/result";
  const int rc = as_unprivileged(std::nullopt, [&] {
    make_bundle(apps / "Mine.app", "0.4.1");
    auto backup = update_guard::prepare_backup(apps / "Mine.app");
    if (!backup.ok() || !backup.value()) return 10;
    const auto b = *backup.value();
    auto breaker = [&](std::span<const std::uint8_t>) {
      fs::remove_all(b.app_path);
      qvtest::write_file(b.app_path / "Contents/half", "x");
      fs::permissions(b.dir, fs::perms(0555));
      return Status{Err{"broken"}};
    };
    const auto o = update_guard::finish_install(breaker, {}, b.app_path, b, "0.4.1", "1.4.0");
    fs::permissions(b.dir, fs::perms(0755));
    qvtest::write_file(result, fmt::format("{}\n{}\n{}", static_cast<int>(o.kind), o.error, o.kept ? o.kept->string() : ""));
    return 0;
  });
  ASSERT_EQ(rc, 0);
  const std::string text = qvtest::read_text(result);
  const std::string expected_prefix = fmt::format("{}\n{}", static_cast<int>(Outcome::RestoreFailed),
                                                  msg(t::kRestoreAlsoFailed, "broken", msg(t::kMoveAsideFailed, "")));
  EXPECT_EQ(text.rfind(expected_prefix, 0), 0u) << text;
  EXPECT_EQ(text.substr(text.rfind('\n') + 1), (apps / ".quorvel-update-backup/Mine.app").string());
  EXPECT_TRUE(update_guard::bundle_version(apps / ".quorvel-update-backup/Mine.app") == "0.4.1");

  // Without a backup there is nothing to put back.
  fs::remove_all(app);
  auto gone = [&](std::span<const std::uint8_t>) { return Status{Err{"gone"}}; };
  const auto o = update_guard::finish_install(gone, pkg, app, std::nullopt, "0.4.1", "1.4.0");
  EXPECT_EQ(o.kind, Outcome::RestoreFailed);
  EXPECT_EQ(o.kept, std::nullopt);
}

TEST_F(Install, ReadOnlyFoldersInsideTheBundleDoNotBlockTheBackup) {
  // As the owner of the folder (not root, who may remove anything): a bundle with a read-only
  // folder is backed up twice in a row, and the backup goes away after the install.
  fs::permissions(apps, fs::perms(0777));
  const int rc = as_unprivileged(std::nullopt, [&] {
    const fs::path mine = apps / "Mine.app";
    make_bundle(mine, "0.4.1");
    fs::create_directories(mine / "Contents/Resources/ro/inner");
    fs::permissions(mine / "Contents/Resources/ro", fs::perms(0555));
    if (!update_guard::prepare_backup(mine).ok()) return 10;
    auto backup = update_guard::prepare_backup(mine);  // removes the first one, read-only folder and all
    if (!backup.ok() || !backup.value()) return 11;
    auto ok = [](std::span<const std::uint8_t>) { return Status{}; };
    const auto o = update_guard::finish_install(ok, {}, mine, backup.value(), "0.4.1", "0.4.1");
    if (o.kind != Outcome::Installed) return 12;
    if (fs::exists(apps / ".quorvel-update-backup")) return 13;
    fs::permissions(mine / "Contents/Resources/ro", fs::perms(0755));
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST_F(Install, ReadOnlyFolderGetsNoBackupAndNeedsPkexec) {
  const fs::path result = d / "tmp/result";
  fs::permissions(d / "tmp", fs::perms(0777));
  const int rc = as_unprivileged(apps, [&] {
    auto backup = update_guard::prepare_backup(app);
    if (!backup.ok() || backup.value()) return 10;
    InstallSeam seam;
    seam.pkexec = "/nonexistent/pkexec";
    auto install = [&](std::span<const std::uint8_t> p) { return install_package(p, app, seam); };
    const auto o = update_guard::finish_install(install, pkg, app, std::nullopt, "0.4.1", "1.4.0");
    qvtest::write_file(result, fmt::format("{}\n{}", static_cast<int>(o.kind), o.error));
    return 0;
  });
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(qvtest::read_text(result), fmt::format("{}\n{}", static_cast<int>(Outcome::OldIntact),
                                                   msg(qv::texts::updater::kNoPkexec, apps.string())));
  EXPECT_EQ(names_in(apps), (std::set<std::string>{"Quorvel.app"}));  // no backup, no probe left
  EXPECT_TRUE(update_guard::bundle_is(app, "0.4.1"));
}

TEST_F(Install, ElevatedScriptTakesPathsAsData) {
  // What pkexec would run, run directly: awkward paths stay paths.
  const fs::path odd = d / "a b$(touch pwned)'\"";
  fs::create_directories(odd);
  const fs::path target = odd / "Quorvel.app";
  make_bundle(target, "0.4.1");
  const fs::path fresh = d / "new $HOME" / "Quorvel.app";
  make_bundle(fresh, "1.4.0");
  ASSERT_TRUE(qvtest::run("/bin/sh", {"-c", std::string(kElevatedInstallScript), "sh", fresh.string(), target.string()}));
  EXPECT_TRUE(update_guard::bundle_is(target, "1.4.0"));
  EXPECT_EQ(names_in(odd), (std::set<std::string>{"Quorvel.app"}));
  EXPECT_FALSE(fs::exists("pwned"));
  EXPECT_FALSE(fs::exists(d / "pwned"));
}

TEST(Relaunch, WaitsForTheProcessThenStartsTheExecutableWithItsArguments) {
  TempDir d;
  const fs::path marker = d / "started";
  const fs::path exe = d / "app with space";
  qvtest::write_file(exe, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$(dirname \"$0\")/started\"\n");
  fs::permissions(exe, fs::perms(0755));

  qv::process::Command sleeper;
  sleeper.program = "/bin/sleep";
  sleeper.args = {"30"};
  auto running = qv::process::spawn(sleeper);
  ASSERT_TRUE(running.ok());
  const std::vector<std::string> args = {"--x", "two words", "$(touch pwned)", "'\"", ""};
  auto r = start_relaunch(running.value().pid(), exe, args);
  ASSERT_TRUE(r.ok()) << r.error();
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_FALSE(fs::exists(marker));  // still waiting for the process
  running.value().kill();
  running.value().wait();
  ASSERT_TRUE(qvtest::wait_for([&] { return fs::exists(marker) && !qvtest::read_text(marker).empty(); },
                               std::chrono::seconds(10)));
  r.value().wait();
  EXPECT_EQ(qvtest::read_text(marker), "--x\ntwo words\n$(touch pwned)\n'\"\n\n");
  EXPECT_FALSE(fs::exists(d / "pwned"));
}

TEST(Relaunch, AZombieCountsAsEnded) {
  // A process that has ended but that nobody reaps (our child, not waited for) still answers
  // `kill -0`: the script must go on all the same.
  TempDir d;
  const fs::path exe = d / "app";
  qvtest::write_file(exe, "#!/bin/sh\necho started > \"$(dirname \"$0\")/started\"\n");
  fs::permissions(exe, fs::perms(0755));
  const pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(0);
  ASSERT_GT(zombie, 0);
  ASSERT_TRUE(qvtest::wait_for(
      [&] {
        const std::string stat = qvtest::read_text(fmt::format("/proc/{}/stat", zombie));
        return stat.find(") Z ") != std::string::npos;
      },
      std::chrono::seconds(5)));
  ASSERT_EQ(::kill(zombie, 0), 0);  // what the old wait looked at
  auto r = start_relaunch(zombie, exe, {});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(qvtest::wait_for([&] { return fs::exists(d / "started"); }, std::chrono::seconds(10)));
  r.value().wait();
  ::waitpid(zombie, nullptr, 0);
}

}  // namespace
}  // namespace qv::updater
