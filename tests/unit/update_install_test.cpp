/*
 * Tests for the updater's install path: path splitting, time and digest texts, finding the bundle
 * of an executable, device checks, the receipt file, staging, work-folder trust, and the backup,
 * install and restore flow run through update_guard::finish_install. The Install fixture builds an
 * installed bundle of version 0.4.1 under a temporary Applications folder and points TMPDIR at a
 * private tmp folder, putting the old value back after each test. Most install tests end by
 * listing folders with names_in, to prove that nothing but the bundle and the receipt was left.
 * InstallSeam forces a failure at a named step, and tests that need another user fork through
 * as_unprivileged and pass their outcome back in a file. The relaunch tests check that
 * start_relaunch waits for a pid to end and then runs the executable with its arguments passed
 * through literally.
 */
#include "core/update/install.h"

#include <fmt/format.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "core/base/texts.h"
#include "core/update/extract.h"
#include "core/update/package_guard.h"
#include "core/update/path_names.h"
#include "support/update_fixture.h"

namespace qv::updater {
namespace {

namespace fs = std::filesystem;
namespace t = qv::texts::update_guard;

// The one path splitter of the unpacking (entry paths: "." dropped) and the root helper (its
// target: "." refused).
TEST(PathNames, DotsAndRepeatedSlashes) {
  using Names = std::optional<std::vector<std::string>>;
  // Each case gives a path, whether a "." component refuses the whole path (refuse_dot) rather
  // than being dropped, and the expected names, with nullopt meaning refused. ".." is refused in
  // both modes, a leading slash or a doubled slash adds no empty name, and the empty path gives an
  // empty list rather than nullopt.
  const struct {
    const char* path;
    bool refuse_dot;
    Names want;
  } cases[] = {
      {"Quorvel.app/Contents//MacOS/", false, Names{{"Quorvel.app", "Contents", "MacOS"}}},
      {"./Quorvel.app/./Info.plist", false, Names{{"Quorvel.app", "Info.plist"}}},
      {"/opt//quorvel/Quorvel.app", true, Names{{"opt", "quorvel", "Quorvel.app"}}},
      {"/opt/./Quorvel.app", true, std::nullopt},
      {"Quorvel.app/../x", false, std::nullopt},
      {"/opt/../Quorvel.app", true, std::nullopt},
      {"", false, Names{std::vector<std::string>{}}},
  };
  // Streaming c.path labels a failing case with its input.
  for (const auto& c : cases) EXPECT_EQ(path_names(c.path, c.refuse_dot), c.want) << c.path;
}
using qvtest::TempDir;
using qvtest::UpdateCorpus;
using update_guard::Backup;
using update_guard::Outcome;

// fmt::runtime is needed because the text constants are plain const char* and not compile-time
// format strings, so a format mismatch throws at run time. The tests build expected messages from
// the same constants and arguments.
template <class... A>
std::string msg(const char* f, A&&... args) {
  return fmt::format(fmt::runtime(f), std::forward<A>(args)...);
}

// The error_code overload makes a missing folder yield an empty set instead of throwing. Tests use
// this to assert that no backup, staging or working folder was left behind.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

// An installed bundle of `version` in the project's layout.
void make_bundle(const fs::path& app, const std::string& version) {
  // The version is embedded in the plist text, and bundle_version and bundle_is are later checked
  // against it.
  qvtest::write_file(app / "Contents/Info.plist",
                     "{ CFBundleShortVersionString = \"" + version + "\"; CFBundleIdentifier = io.bellwyn.quorvel; }");
  // The script echoes its version, so comparing the file's content tells an old bundle from a new
  // one.
  qvtest::write_file(app / "Contents/MacOS/quorvel", "#!/bin/sh\necho " + version + "\n");
  qvtest::write_file(app / "Contents/MacOS/node", "node");
  qvtest::write_file(app / "Contents/Resources/quorvel/apps/gateway/bin/qv.ts", "// gateway\n");
  // The 0755 mode lets the backup test check that the owner's exec bit survives the copy.
  fs::permissions(app / "Contents/MacOS/quorvel", fs::perms(0755));
  // A relative directory link, so the backup test can check that links are copied as links and not
  // as their targets.
  fs::create_directory_symlink("MacOS", app / "Contents/Link");
}

// Runs `body` in a child process as a user who cannot write to root's folders (nobody when we
// are root, ourselves otherwise, with `readonly` made read-only). Returns the body's result.
int as_unprivileged(const std::optional<fs::path>& readonly, const std::function<int()>& body) {
  // Root can switch to another id in the child. Anyone else can only take write access away from
  // themselves.
  const bool root = ::geteuid() == 0;
  // Without root, the folder is made 0555 so that even its owner cannot write there. It is set
  // back to 0755 once the child has ended.
  if (!root && readonly) fs::permissions(*readonly, fs::perms(0555));
  // Forking keeps the change of identity inside the child, so the test process keeps its own ids.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The order matters: supplementary groups and the gid must be dropped before setuid, because
    // after setuid to an unprivileged id they can no longer be changed. Exit code 99 marks a
    // failed drop, kept apart from the body's own codes.
    if (root && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(99);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!root && readonly) fs::permissions(*readonly, fs::perms(0755));
  // A child ended by a signal yields 100. Body results pass through the exit status, so only 0 to
  // 255 survive.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

// iso_utc always prints milliseconds as .000 and uses the Z suffix. 86399 is 23*3600+59*60+59, the
// last second of the first day. The 2000 and 2100 cases test the leap-year rule for centuries both
// ways.
TEST(Updater, TimeAndDigestTexts) {
  EXPECT_EQ(iso_utc(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(iso_utc(951782400), "2000-02-29T00:00:00.000Z");
  EXPECT_EQ(iso_utc(86399), "1970-01-01T23:59:59.000Z");
  EXPECT_EQ(iso_utc(1740823200), "2025-03-01T10:00:00.000Z");
  EXPECT_EQ(iso_utc(4107542400), "2100-03-01T00:00:00.000Z");  // 2100 is not a leap year
  // Digests are 64 lowercase hex characters, and empty input still gives a full digest and not an
  // empty string.
  EXPECT_EQ(sha256_hex(std::string_view("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(std::string_view("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// A bundle is found only for an executable at <name>.app/Contents/MacOS/<exe>. Spaces are allowed,
// the MacOS check is case-sensitive, and a bare name or a build-tree path gives nullopt.
TEST(Updater, BundleOfAnExecutable) {
  EXPECT_EQ(app_bundle_of("/opt/Quorvel.app/Contents/MacOS/quorvel"), fs::path("/opt/Quorvel.app"));
  EXPECT_EQ(app_bundle_of("/opt/My Apps/Q 2.app/Contents/MacOS/quorvel"), fs::path("/opt/My Apps/Q 2.app"));
  EXPECT_EQ(app_bundle_of("/work/build/quorvel"), std::nullopt);               // a development run
  EXPECT_EQ(app_bundle_of("/opt/Quorvel/Contents/MacOS/quorvel"), std::nullopt);  // no .app
  EXPECT_EQ(app_bundle_of("/opt/Quorvel.app/Contents/macos/quorvel"), std::nullopt);
  EXPECT_EQ(app_bundle_of("quorvel"), std::nullopt);
}

// A path that does not exist yet is judged by its nearest existing ancestor, and a relative path
// is answered false.
TEST(Updater, SameDeviceUsesNearestExistingAncestor) {
  TempDir d;
  EXPECT_TRUE(same_device(d.path(), d / "not/yet/there"));
  EXPECT_FALSE(same_device("relative-nowhere", d.path()));
  struct stat a {}, b {};
  // The cross-device check runs only where /dev/shm exists on a different device from the temp
  // folder. Elsewhere that half of the test is silently skipped.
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
  // The JSON is compact and has its keys in sorted order, with the format marker "v":1 last.
  EXPECT_EQ(qvtest::read_text(data / "update-receipt.json"),
            R"({"at":"2025-03-01T10:00:00.000Z","from":"0.4.1","pkgSha256":")" + r.pkg_sha256 +
                R"(","pubkeyFingerprint":")" + r.pubkey_fingerprint +
                R"(","source":"https://updates.example/latest.json","to":"1.4.0","v":1})");
  struct stat st {};
  ASSERT_EQ(::stat((data / "update-receipt.json").c_str(), &st), 0);
  // The receipt is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(names_in(data), (std::set<std::string>{"update-receipt.json"}));

  // An unset source leaves out the "source" key entirely rather than writing null.
  r.source.reset();
  r.to = "1.5.0-rc.1";
  ASSERT_TRUE(write_receipt(data, r));
  EXPECT_EQ(qvtest::read_text(data / "update-receipt.json").find("source"), std::string::npos);

  // remove_receipt also takes away a leftover temporary file, so the folder ends up empty.
  qvtest::write_file(data / "update-receipt.json.tmp", "x");
  remove_receipt(data);
  EXPECT_TRUE(names_in(data).empty());
  // A missing data folder is not an error.
  remove_receipt(d / "nowhere");  // nothing to remove is fine
}

TEST(Staging, OnlyAcrossDevicesAndTheEnvironmentIsLeftAlone) {
  namespace ft = qv::texts::update_flow;
  std::vector<std::string> lines;
  auto log = [&](std::string_view l) { lines.emplace_back(l); };
  TempDir d;
  // TMPDIR is recorded here so the test can show that staging and finish() leave the environment
  // as it was.
  const char* tmpdir_before = std::getenv("TMPDIR");
  const std::string saved = tmpdir_before ? tmpdir_before : "";
  EXPECT_EQ(update_flow::prepare_staging(std::nullopt, log), std::nullopt);  // development run
  EXPECT_EQ(update_flow::prepare_staging(fs::temp_directory_path() / "apps/Quorvel.app", log), std::nullopt);  // same device
  EXPECT_TRUE(lines.empty());

  struct stat shm {}, tmp {};
  // The staged case needs /dev/shm on a different device from the temp folder, so the test is
  // skipped when there is none.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(fs::temp_directory_path().c_str(), &tmp) != 0 || shm.st_dev == tmp.st_dev)
    GTEST_SKIP() << "no second device to stage across";
  std::string tmpl = "/dev/shm/qv-stage-XXXXXX";  // the bundle goes to the other device
  // mkdtemp replaces the XXXXXX suffix in place, which is why the template is a mutable
  // std::string.
  ASSERT_TRUE(::mkdtemp(tmpl.data()));
  const fs::path shm_root = tmpl;
  fs::create_directories(shm_root / "apps");
  auto s = update_flow::prepare_staging(shm_root / "apps/Quorvel.app", log);
  ASSERT_TRUE(s);
  // The staging folder is a sibling of the bundle in its parent folder, so it sits on the bundle's
  // device.
  EXPECT_EQ(s->dir, shm_root / "apps/.quorvel-update-tmp");
  EXPECT_TRUE(fs::is_directory(s->dir));
  EXPECT_EQ(lines.back(), msg(ft::kLogStaging, s->dir.string()));
  // finish() removes the staging folder.
  s->finish();
  EXPECT_FALSE(fs::exists(s->dir));
  // No process-wide change: TMPDIR is what it was all along.
  EXPECT_EQ(std::getenv("TMPDIR") ? std::string(std::getenv("TMPDIR")) : std::string(), saved);
  EXPECT_EQ(tmpdir_before != nullptr, std::getenv("TMPDIR") != nullptr);

  // A staging directory that cannot be made: logged, no staging.
  qvtest::write_file(shm_root / "file", "x");
  lines.clear();
  // The bundle's parent is a regular file, so creating the sibling folder fails with ENOTDIR.
  // Exactly one log line gives the path and the system's error text, and no staging is returned.
  EXPECT_EQ(update_flow::prepare_staging(shm_root / "file/Quorvel.app", log), std::nullopt);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], msg(ft::kLogStagingFailed, (shm_root / "file/.quorvel-update-tmp").string(), "Not a directory"));
  fs::remove_all(shm_root);
}

TEST(WorkFolders, ModesAsInstalled) {
  // Whatever the archive asks for: no set-id or sticky bit, nobody but the owner writes.
  const std::vector<std::pair<mode_t, mode_t>> cases = {
      {0644, 0644}, {0755, 0755}, {0600, 0600}, {0777, 0755}, {0666, 0644}, {04755, 0755},
      {02755, 0755}, {06777, 0755}, {01777, 0755}, {0775, 0755}, {0000, 0000}, {0557, 0555},
  };
  // installed_mode clears the set-id, sticky and group/other write bits and adds nothing. For
  // example 06777 becomes 0755 and 0557 becomes 0555, while 0000 stays 0000. Streaming std::oct
  // prints a failing input in octal.
  for (const auto& [in, out] : cases) EXPECT_EQ(installed_mode(in), out) << std::oct << in;
}

TEST(WorkFolders, OnlyOursAloneIsTrusted) {
  // The stat records here are built by hand and never read from disk, so any uid works as "me".
  const uid_t me = 1000;
  auto st_of = [](mode_t type, mode_t perm, uid_t uid) {
    struct stat st {};
    st.st_mode = type | perm;
    st.st_uid = uid;
    return st;
  };
  struct Case {
    const char* what;
    struct stat st;
    bool trusted;
  };
  const std::vector<Case> cases = {
      {"ours, private", st_of(S_IFDIR, 0700, me), true},
      {"ours, readable by all", st_of(S_IFDIR, 0755, me), true},
      {"someone else's", st_of(S_IFDIR, 0700, 65534), false},
      {"root's, on the per-user route", st_of(S_IFDIR, 0755, 0), false},
      {"group-writable", st_of(S_IFDIR, 0770, me), false},
      {"world-writable", st_of(S_IFDIR, 0757, me), false},
      {"sticky and world-writable", st_of(S_IFDIR, 01777, me), false},
      {"a link", st_of(S_IFLNK, 0777, me), false},
      {"a file", st_of(S_IFREG, 0600, me), false},
  };
  for (const auto& c : cases) EXPECT_EQ(trusted_work_dir(c.st, me), c.trusted) << c.what;
  EXPECT_TRUE(trusted_work_dir(st_of(S_IFDIR, 0700, 0), 0));  // root's own, on the helper route
}

TEST(WorkFolders, AForeignWorkFolderIsReplacedNotUsed) {
  // Each bad form of .quorvel-update-tmp is taken away (a link without touching its target) and
  // a private folder of ours made in its place.
  TempDir d;
  // The 0755 mode keeps the folder reachable for the chown case, where the work folder is given to
  // another id.
  fs::permissions(d.path(), fs::perms(0755));
  const fs::path dir = d / ".quorvel-update-tmp";
  const fs::path outside = d / "outside";
  fs::create_directories(outside);
  qvtest::write_file(outside / "keep", "x");
  const uid_t me = ::geteuid();
  const uid_t other = me == 0 ? 65534 : 0;
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"another user's", [&] { fs::create_directory(dir); ASSERT_EQ(::chown(dir.c_str(), other, other), 0); }},
      {"group-writable", [&] { fs::create_directory(dir); fs::permissions(dir, fs::perms(0770)); }},
      {"a link", [&] { fs::create_directory_symlink(outside, dir); }},
      {"a file", [&] { qvtest::write_file(dir, "x"); }},
  };
  for (const auto& [what, make] : cases) {
    SCOPED_TRACE(what);
    // Only root can chown a folder to another user, so the non-root run skips this form.
    if (me != 0 && std::string(what) == "another user's") continue;  // only root can give it away
    fs::remove_all(dir);
    make();
    if (fs::is_directory(fs::symlink_status(dir))) qvtest::write_file(dir / "planted", "x");
    // Each bad form must come out as a trusted folder of mode 0700.
    ASSERT_TRUE(ensure_work_dir(dir, me).ok());
    struct stat st {};
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(trusted_work_dir(st, me));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_FALSE(fs::exists(dir / "planted"));
    // The link was removed without following it, so its target's file survives.
    EXPECT_TRUE(fs::exists(outside / "keep"));
  }
  // Ours already: kept with what is in it.
  qvtest::write_file(dir / "mine", "x");
  ASSERT_TRUE(ensure_work_dir(dir, me).ok());
  EXPECT_TRUE(fs::exists(dir / "mine"));
}

class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    // Another user (see as_unprivileged) must reach the folders.
    fs::permissions(d.path(), fs::perms(0755));
    fs::create_directories(apps);
    fs::permissions(apps, fs::perms(0755));
    make_bundle(app, "0.4.1");
    // TMPDIR is saved and then pointed at a private tmp folder, so any working folder the install
    // makes under TMPDIR shows up in names_in(d / "tmp"). TearDown restores the old value, or
    // unsets it if saved_ is nullopt.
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
  // The tests expect this package to install a bundle that reports 1.4.0 and has a new launcher
  // script.
  std::vector<std::uint8_t> pkg = UpdateCorpus::small().bytes("good-xml.tar.gz");
  std::optional<std::string> saved_;
};

TEST_F(Install, DevelopmentRunCountsTheInstallStepsAnswer) {
  // With no bundle, prepare_backup succeeds but makes no backup. finish_install then only maps the
  // step's result: success is Installed, and failure is OldIntact carrying the step's own error
  // text.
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
  // Both swap paths are run: an atomic exchange, and, with no_exchange, renaming the old bundle
  // aside.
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
    // The backup folder is a sibling of the bundle and holds a copy under the bundle's own name.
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

// Every entry below `root` whose mode still has a set-id or sticky bit or lets group or others
// write (links aside).
std::vector<std::string> loose_modes(const fs::path& root) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    if (st.st_mode & (07000 | 022)) out.push_back(fmt::format("{} {:o}", it->path().string(), st.st_mode & 07777));
  }
  return out;
}

TEST_F(Install, ModesAreMaskedAsTheyAreUnpacked) {
  const auto modes = UpdateCorpus::small().bytes("modes.tar.gz");
  // The modes package carries set-id files, world-writable entries, a read-only folder and a hard
  // link.
  ASSERT_TRUE(install_package(modes, app).ok());
  EXPECT_EQ(loose_modes(app), std::vector<std::string>{});
  auto mode_of = [&](const char* rel) { return fs::symlink_status(app / rel).permissions() & fs::perms(07777); };
  EXPECT_EQ(mode_of("Contents/MacOS/suid"), fs::perms(0755));
  EXPECT_EQ(mode_of("Contents/MacOS/sgid"), fs::perms(0755));
  EXPECT_EQ(mode_of("Contents/Shared"), fs::perms(0755));
  EXPECT_EQ(mode_of("Contents/Shared/open"), fs::perms(0644));
  // The folder's 0555 mode is applied only after its entries were written. Otherwise writing
  // "inside" would fail for a non-root user.
  EXPECT_EQ(mode_of("Contents/ReadOnly"), fs::perms(0555));  // set after its entries went in
  EXPECT_EQ(qvtest::read_text(app / "Contents/ReadOnly/inside"), "y");
  EXPECT_EQ(fs::read_symlink(app / "Contents/Frameworks/X.framework/Versions/Current"), "A");
  // A hard link in the archive is kept as a link, giving a count of 2.
  EXPECT_EQ(fs::hard_link_count(app / "Contents/MacOS/node"), 2u);
}

TEST_F(Install, AcrossDevicesTheInstallWorksBesideTheBundle) {
  // The bundle on another device than TMPDIR: the working folder sits beside the bundle, so the
  // swap never crosses devices, with or without the staged TMPDIR.
  struct stat shm {}, here {};
  // The test needs /dev/shm on a different device from the fixture folder, so it is skipped when
  // there is none.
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
  // The second round installs with staging active, which must not change the result or leave a
  // folder behind.
  auto staging = update_flow::prepare_staging(far / "Old.app", [&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_TRUE(staging);
  backup = update_guard::prepare_backup(far / "Old.app");
  ASSERT_TRUE(backup.ok() && backup.value());
  auto install_old = [&](std::span<const std::uint8_t> p) { return install_package(p, far / "Old.app"); };
  o = update_guard::finish_install(install_old, pkg, far / "Old.app", backup.value(), "0.4.1", "1.4.0");
  staging->finish();
  EXPECT_EQ(o.kind, Outcome::Installed) << o.error;
  EXPECT_EQ(names_in(far), (std::set<std::string>{"Quorvel.app", "Old.app"}));  // no backup, no working folder
  // TMPDIR still holds the fixture's value after staging and finish().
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
  // seam.at is called with step names. Failing "moved-aside" stops the install after the old
  // bundle was moved, and failing "put-back" keeps install_package from undoing it, so only the
  // backup can bring the bundle back.
  seam.at = [](std::string_view step) -> Status {
    if (step == "moved-aside") return Err{"injected"};
    if (step == "put-back") return Err{"no"};
    return {};
  };
  auto install = [&](std::span<const std::uint8_t> p) { return install_package(p, app, seam); };
  const auto o2 = update_guard::finish_install(install, pkg, app, backup.value(), "0.4.1", "1.4.0");
  EXPECT_EQ(o2.kind, Outcome::Restored);
  // The reported error is the first failure, not the later put-back one.
  EXPECT_EQ(o2.error, "injected");
  EXPECT_TRUE(update_guard::bundle_is(app, "0.4.1"));
  EXPECT_EQ(names_in(apps), (std::set<std::string>{"Quorvel.app"}));
  // gone.app is what the first half renamed into tmp. Once it is removed the folder is empty, so
  // the install left no working folder there.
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
  // Here only "moved-aside" fails. install_package moves the old bundle back itself and reports
  // the error, so finish_install finds the old bundle intact and answers OldIntact.
  seam.at = [](std::string_view step) -> Status { return step == "moved-aside" ? Status{Err{"injected"}} : Status{}; };
  auto install = [&](std::span<const std::uint8_t> p) { return install_package(p, app, seam); };
  auto o = update_guard::finish_install(install, pkg, app, backup.value(), "0.4.1", "1.4.0");
  EXPECT_EQ(o.kind, Outcome::OldIntact);
  EXPECT_EQ(names_in(apps), (std::set<std::string>{"Quorvel.app"}));

  // A package whose bundle states another version: installed, but not what was offered.
  backup = update_guard::prepare_backup(app);
  ASSERT_TRUE(backup.ok() && backup.value());
  auto other = [&](std::span<const std::uint8_t> p) { return install_package(p, app); };
  // The package is 1.4.0 but 1.5.0 is expected, so the version check after the install fails and
  // the backup is put back.
  o = update_guard::finish_install(other, pkg, app, backup.value(), "0.4.1", "1.5.0");
  EXPECT_EQ(o.kind, Outcome::Restored);
  EXPECT_EQ(o.error, msg(t::kWrongVersionAfter, "1.5.0"));
  EXPECT_TRUE(update_guard::bundle_is(app, "0.4.1"));

  // The extraction applies the entry rules again: nothing of a bad package lands anywhere.
  auto bad = UpdateCorpus::small().bytes("symlink-dir-then-through.tar.gz");
  // This package has a directory link followed by an entry through that link. install_package
  // refuses it, leaving the bundle and the tmp folder untouched.
  EXPECT_FALSE(install_package(bad, app).ok());
  EXPECT_TRUE(update_guard::bundle_is(app, "0.4.1"));
  EXPECT_TRUE(names_in(d / "tmp").empty());
}

TEST_F(Install, ALinkInPlaceOfTheWorkingFolderIsNotFollowed) {
  // The link goes (not what it points to), and the install works in a folder of its own.
  fs::create_directories(d / "elsewhere");
  // A directory link sits where the working folder would be made, beside the bundle.
  fs::create_directory_symlink(d / "elsewhere", apps / ".quorvel-update-tmp");
  const auto st = install_package(pkg, app);
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_TRUE(update_guard::bundle_is(app, "1.4.0"));
  // The link was removed, not followed, so its target stays empty.
  EXPECT_TRUE(names_in(d / "elsewhere").empty());
  EXPECT_EQ(names_in(apps), (std::set<std::string>{"Quorvel.app"}));
}

TEST_F(Install, FailingRestoreKeepsTheCopy) {
  // As a user who owns the folder: the install step takes the old bundle away and makes the
  // backup folder unwritable, so the broken bundle cannot be moved into it.
  fs::permissions(apps, fs::perms(0777));
  fs::permissions(d / "tmp", fs::perms(0777));
  const fs::path result = d / "tmp/result";
  // The child is not root, since root ignores permission bits and the read-only backup folder
  // would not block anything.
  const int rc = as_unprivileged(std::nullopt, [&] {
    make_bundle(apps / "Mine.app", "0.4.1");
    auto backup = update_guard::prepare_backup(apps / "Mine.app");
    if (!backup.ok() || !backup.value()) return 10;
    const auto b = *backup.value();
    // The step deletes the bundle, leaves a partial one and makes the backup folder read-only, so
    // the partial bundle cannot be moved there and the restore fails.
    auto breaker = [&](std::span<const std::uint8_t>) {
      fs::remove_all(b.app_path);
      qvtest::write_file(b.app_path / "Contents/half", "x");
      fs::permissions(b.dir, fs::perms(0555));
      return Status{Err{"broken"}};
    };
    // The package is empty because this step never reads it.
    const auto o = update_guard::finish_install(breaker, {}, b.app_path, b, "0.4.1", "1.4.0");
    // Write access is given back so the folder can be removed afterwards.
    fs::permissions(b.dir, fs::perms(0755));
    // The outcome goes out through a file, one line each for the kind, the error and the kept
    // path, because the child can only return an exit code.
    qvtest::write_file(result, fmt::format("{}\n{}\n{}", static_cast<int>(o.kind), o.error, o.kept ? o.kept->string() : ""));
    return 0;
  });
  ASSERT_EQ(rc, 0);
  const std::string text = qvtest::read_text(result);
  // The expected error nests the move-aside failure inside the restore failure. Only the prefix up
  // to the move-aside message is compared, since the detail that follows it comes from the system.
  const std::string expected_prefix = fmt::format("{}\n{}", static_cast<int>(Outcome::RestoreFailed),
                                                  msg(t::kRestoreAlsoFailed, "broken", msg(t::kMoveAsideFailed, "")));
  EXPECT_EQ(text.rfind(expected_prefix, 0), 0u) << text;
  EXPECT_EQ(text.substr(text.rfind('\n') + 1), (apps / ".quorvel-update-backup/Mine.app").string());
  EXPECT_TRUE(update_guard::bundle_version(apps / ".quorvel-update-backup/Mine.app") == "0.4.1");

  // Without a backup there is nothing to put back.
  fs::remove_all(app);
  auto gone = [&](std::span<const std::uint8_t>) { return Status{Err{"gone"}}; };
  // With no backup and no bundle there is nothing to put back, so the outcome is RestoreFailed
  // with no kept path.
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
    // The expected version is the current 0.4.1, because the step changes nothing.
    const auto o = update_guard::finish_install(ok, {}, mine, backup.value(), "0.4.1", "0.4.1");
    if (o.kind != Outcome::Installed) return 12;
    if (fs::exists(apps / ".quorvel-update-backup")) return 13;
    // Write access is given back so the folder can be removed afterwards.
    fs::permissions(mine / "Contents/Resources/ro", fs::perms(0755));
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST_F(Install, ReadOnlyFolderGetsNoBackupAndNeedsPkexec) {
  const fs::path result = d / "tmp/result";
  fs::permissions(d / "tmp", fs::perms(0777));
  // The Applications folder is read-only to the child, so prepare_backup succeeds without making a
  // backup. install_package then turns to pkexec, which the seam points at a path that does not
  // exist.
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
  // The outcome is OldIntact, with the no-pkexec text naming the folder that could not be written.
  EXPECT_EQ(qvtest::read_text(result), fmt::format("{}\n{}", static_cast<int>(Outcome::OldIntact),
                                                   msg(qv::texts::updater::kNoPkexec, apps.string())));
  // No backup and no leftover write probe remain in the read-only folder.
  EXPECT_EQ(names_in(apps), (std::set<std::string>{"Quorvel.app"}));  // no backup, no probe left
  EXPECT_TRUE(update_guard::bundle_is(app, "0.4.1"));
}

TEST(Relaunch, WaitsForTheProcessThenStartsTheExecutableWithItsArguments) {
  TempDir d;
  const fs::path marker = d / "started";
  const fs::path exe = d / "app with space";
  // The script writes each argument on its own line into "started" beside itself, and the quoting
  // lets its path contain a space.
  qvtest::write_file(exe, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$(dirname \"$0\")/started\"\n");
  fs::permissions(exe, fs::perms(0755));

  // A sleeping process stands in for the running app whose end the relaunch must wait for.
  qv::process::Command sleeper;
  sleeper.program = "/bin/sleep";
  sleeper.args = {"30"};
  auto running = qv::process::spawn(sleeper);
  ASSERT_TRUE(running.ok());
  const std::vector<std::string> args = {"--x", "two words", "$(touch pwned)", "'\"", ""};
  auto r = start_relaunch(running.value().pid(), exe, args);
  ASSERT_TRUE(r.ok()) << r.error();
  // The pause gives the relaunch time to start too early, which the next check would catch.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_FALSE(fs::exists(marker));  // still waiting for the process
  // Killing and reaping the process is what lets the relaunch go on.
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
        // In /proc/<pid>/stat the state letter follows the closing parenthesis of the command
        // name, and Z marks a zombie.
        const std::string stat = qvtest::read_text(fmt::format("/proc/{}/stat", zombie));
        return stat.find(") Z ") != std::string::npos;
      },
      std::chrono::seconds(5)));
  // kill with signal 0 still succeeds for a zombie, so a wait that polled only this would never
  // end.
  ASSERT_EQ(::kill(zombie, 0), 0);  // what the old wait looked at
  auto r = start_relaunch(zombie, exe, {});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(qvtest::wait_for([&] { return fs::exists(d / "started"); }, std::chrono::seconds(10)));
  r.value().wait();
  ::waitpid(zombie, nullptr, 0);
}

}  // namespace
}  // namespace qv::updater
