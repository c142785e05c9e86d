// The root helper of the administrator route, run for real as root (tests/tools/update_helper_testkey:
// the product's helper with the test key of tests/support/keys compiled in) against a bundle in a
// temporary root-owned folder.
#include "core/update/helper.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "core/base/texts.h"
#include "core/update/package_guard.h"
#include "core/update/install.h"
#include "core/update/manifest.h"
#include "support/update_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace uh = qv::update_helper;
using qvtest::TempDir;
using qvtest::UpdateCorpus;

// A non-root uid and gid, given to the folders that must look user-owned.
constexpr uid_t kNobody = 65534;

// The exit code and standard error of one helper run; code is -1 when the helper could not start
// or gave no exit code.
struct Run {
  int code = -1;
  std::string err;
};

// The helper with `args`, the signature line and `package` on its standard input, and a TMPDIR a
// user could write.
Run helper(const std::vector<std::string>& args, const std::string& signature, const std::vector<std::uint8_t>& package,
           const fs::path& tmpdir) {
  qv::process::Command c;
  // The test build of the helper, with the test key compiled in, run from the build folder.
  c.program = std::string(QV_BUILD_DIR) + "/tests/update_helper_testkey";
  c.args = args;
  c.in = c.err = qv::process::Stdio::Pipe;
  // TMPDIR and PATH both point at the user-writable folder, which the install test later finds
  // empty.
  c.env_set = {{"TMPDIR", tmpdir.string()}, {"PATH", tmpdir.string()}};
  auto child = qv::process::spawn(c);
  // A failed spawn returns the default Run, whose code is -1.
  if (!child) return {};
  const int err_fd = child.value().take_stderr();
  // Standard input is the signature line, a newline, and then the raw package bytes.
  std::string input = signature + "\n" + std::string(package.begin(), package.end());
  auto& ch = child.value();
  // A separate thread feeds stdin while this thread drains stderr, so neither pipe fills up and
  // leaves both processes waiting. SIGPIPE is ignored process-wide, so a helper that exits without
  // reading all its input makes write fail instead of ending the test.
  std::thread feeder([&] {
    ::signal(SIGPIPE, SIG_IGN);
    std::string_view rest(input);
    while (!rest.empty()) {
      const ssize_t n = ::write(ch.stdin_fd(), rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // Closing stdin gives the helper its end of input.
    ch.close_stdin();
  });
  Run r;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(err_fd, buf, sizeof buf)) > 0) r.err.append(buf, static_cast<std::size_t>(n));
  ::close(err_fd);
  // The thread is joined before wait, so the feeder is finished with the child's stdin.
  feeder.join();
  const auto st = child.value().wait();
  r.code = st && st->code ? *st->code : -1;
  return r;
}

// Everything below `root` as (mode, owner, content or link target), to tell "nothing changed".
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    // lstat records links rather than following them, and the inode is included so a file replaced
    // by one with equal content still shows as changed.
    std::string what = fmt::format("{:o} {} {}", st.st_mode, st.st_uid, st.st_ino);
    if (S_ISLNK(st.st_mode)) what += " -> " + fs::read_symlink(it->path()).string();
    if (S_ISREG(st.st_mode)) what += " " + qvtest::read_text(it->path());
    out[fs::relative(it->path(), root).string()] = what;
  }
  return out;
}

void make_bundle(const fs::path& app, const std::string& version, const std::string& id = std::string(qv::config::identifier)) {
  // An OpenStep Info.plist with the given version and identifier, plus a script that prints that
  // version.
  qvtest::write_file(app / "Contents/Info.plist",
                     "{ CFBundleShortVersionString = \"" + version + "\"; CFBundleIdentifier = " + id + "; }");
  qvtest::write_file(app / "Contents/MacOS/quorvel", "#!/bin/sh\necho " + version + "\n");
  fs::permissions(app / "Contents/MacOS/quorvel", fs::perms(0755));
}

class Helper : public ::testing::Test {
 protected:
  void SetUp() override {
    // The helper must run as root, so each test is skipped otherwise.
    if (::geteuid() != 0) GTEST_SKIP() << "the helper runs as root";
    fs::permissions(d.path(), fs::perms(0755));
    fs::create_directories(apps);
    fs::permissions(apps, fs::perms(0755));
    make_bundle(app, "0.4.1");
    fs::create_directories(user_tmp);
    fs::permissions(user_tmp, fs::perms(0777));
    // A world-writable folder owned by kNobody stands for a user's temporary folder.
    ASSERT_EQ(::chown(user_tmp.c_str(), kNobody, kNobody), 0);
  }

  // The signature text for a corpus package, made with the helper's test key, protecting the
  // package name of `version`.
  std::string sign(const std::string& name, const std::string& version = "1.4.0", const char* key = nullptr) {
    const fs::path sig = d / "sig.minisig";
    const std::string secret = key ? key : std::string(QV_SOURCE_DIR) + "/tests/support/keys/helper-test.sec";
    const std::string trusted = "timestamp:1700000000\tfile:" + qv::update_guard::expected_package_name(version);
    // Calls the minisign tool with the secret key and the trusted comment; any failure gives an
    // empty signature.
    if (!qvtest::run("minisign", {"-S", "-s", secret, "-m", corpus().file(name).string(), "-x", sig.string(), "-t", trusted}))
      return {};
    // The Base64 of the .minisig text fits on the single signature line that helper() writes.
    return qvtest::base64(qvtest::read_text(sig));
  }
  static UpdateCorpus& corpus() { return UpdateCorpus::small(); }
  std::vector<std::string> args(const std::vector<std::uint8_t>& pkg) {
    // The fixed argument list: install, the bundle path, and the package's SHA-256 in hex.
    return {"install", app.string(), qv::updater::sha256_hex(pkg)};
  }

  // d is declared first, so the paths below are built after it exists.
  TempDir d;
  fs::path apps = d / "opt";
  fs::path app = apps / "Quorvel.app";
  fs::path user_tmp = d / "user-tmp";
};

TEST_F(Helper, TheGoodPackageIsSwappedInRootOwnedWithSafeModes) {
  // modes.tar.gz asks for set-id files, a world-writable sticky folder and a group-writable file.
  const auto pkg = corpus().bytes("modes.tar.gz");
  struct stat before {};
  ASSERT_EQ(::stat(app.c_str(), &before), 0);
  const auto r = helper(args(pkg), sign("modes.tar.gz"), pkg, user_tmp);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(qv::update_guard::bundle_is(app, "1.4.0"));
  EXPECT_EQ(qvtest::read_text(app / "Contents/MacOS/quorvel"), "#!/bin/sh\necho new\n");
  struct stat after {};
  ASSERT_EQ(::stat(app.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);  // a new tree in its place, the old one gone with the staging folder
  EXPECT_EQ(fs::read_symlink(app / "Contents/Frameworks/X.framework/Versions/Current"), "A");
  for (auto it = fs::recursive_directory_iterator(app); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    ASSERT_EQ(::lstat(it->path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << it->path();
    EXPECT_EQ(st.st_gid, 0u) << it->path();
    if (!S_ISLNK(st.st_mode)) {
      // No non-link entry may keep set-id or sticky bits (07000) or group or other write (022).
      EXPECT_EQ(st.st_mode & (07000 | 022), 0u) << it->path() << " " << std::oct << st.st_mode;
    }
  }
  // The file that asked for set-id ends as plain 0755.
  EXPECT_EQ(fs::status(app / "Contents/MacOS/suid").permissions() & fs::perms(07777), fs::perms(0755));
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(apps)) beside.push_back(e.path().filename().string());
  // Nothing else is left beside the bundle, the staging folder included.
  EXPECT_EQ(beside, std::vector<std::string>{"Quorvel.app"});
  EXPECT_TRUE(fs::is_empty(user_tmp));  // TMPDIR is not the helper's
}

TEST_F(Helper, RefusalsLeaveEverythingAsItWas) {
  const auto good = corpus().bytes("good-xml.tar.gz");
  const std::string good_sig = sign("good-xml.tar.gz");
  const auto bad_pkg = corpus().bytes("symlink-absolute.tar.gz");
  const std::string bad_pkg_sig = sign("symlink-absolute.tar.gz");
  // Signed by a key the helper does not have.
  const std::string other_key_sig = corpus().sign(corpus().file("good-xml.tar.gz"),
                                                  "file:" + qv::update_guard::expected_package_name("1.4.0"));
  // A well-formed hash that cannot match the package.
  const std::string wrong_sha = qv::updater::sha256_hex(std::string_view("something else"));
  // The place where the symlink case moves the real bundle.
  const fs::path real = d / "real" / "Quorvel.app";

  struct Case {
    const char* what;
    std::function<void()> prepare;
    std::vector<std::string> argv;
    std::string signature;
    std::vector<std::uint8_t> package;
    int code;
    std::string error_start;
  };
  namespace t = qv::texts::update_helper;
  auto line = [](const char* f, auto... a) { return fmt::format(fmt::runtime(f), a...); };
  // Keeps a template's text up to its first {} placeholder, for prefix matching.
  auto cut = [](std::string s) { return s.substr(0, s.find("{}")); };
  // Each case gives a preparation, the argv, the signature, the package, the expected exit code
  // and the start of the single stderr line.
  const std::vector<Case> cases = {
      {"a wrong hash", [] {}, {"install", app.string(), wrong_sha}, good_sig, good, uh::kPackage,
       line(t::kHashMismatch, qv::updater::sha256_hex(good), wrong_sha)},
      {"a bad signature", [] {}, args(good), other_key_sig, good, uh::kPackage, cut(t::kSignature)},
      {"a package the guard refuses", [] {}, args(bad_pkg), bad_pkg_sig, bad_pkg, uh::kPackage,
       line(t::kRejected, "package-structure", "")},
      {"a version not newer than the installed one", [&] { make_bundle(app, "1.4.0"); }, args(good), good_sig, good,
       uh::kPackage, line(t::kRejected, "not-newer", "")},
      {"a target that is a symlink",
       [&] {
         fs::remove_all(app);
         make_bundle(real, "0.4.1");
         // The target path becomes a link to a real bundle elsewhere.
         fs::create_directory_symlink(real, app);
       },
       args(good), good_sig, good, uh::kTarget, line(t::kNotDirectory, app.string())},
      {"a target whose Info.plist names another id", [&] { make_bundle(app, "0.4.1", "org.example.other"); }, args(good),
       good_sig, good, uh::kTarget, line(t::kWrongId, "org.example.other", qv::config::identifier)},
      {"a staging folder pre-created as a user-owned link",
       [&] {
         fs::create_directories(d / "planted");
         // A user-owned link placed at the staging path, pointing at another folder.
         fs::create_directory_symlink(d / "planted", apps / ".quorvel-update-tmp");
         // lchown changes the owner of the link itself, not of the folder it points to.
         ASSERT_EQ(::lchown((apps / ".quorvel-update-tmp").c_str(), kNobody, kNobody), 0);
       },
       args(good), good_sig, good, uh::kTarget, line(t::kStagingUntrusted, (apps / ".quorvel-update-tmp").string())},
      {"a bundle folder another user can change", [&] { ASSERT_EQ(::chown(apps.c_str(), kNobody, kNobody), 0); },
       args(good), good_sig, good, uh::kTarget, line(t::kUnsafeFolder, apps.string())},
      {"a target path that is not a bundle", [] {}, {"install", (apps / "Other.app").string(), qv::updater::sha256_hex(good)},
       good_sig, good, uh::kTarget, line(t::kBadBundlePath, (apps / "Other.app").string())},
      {"a target path with ..", [] {},
       {"install", (apps / "x/../Quorvel.app").string(), qv::updater::sha256_hex(good)}, good_sig, good, uh::kTarget,
       line(t::kBadBundlePath, (apps / "x/../Quorvel.app").string())},
      {"arguments other than the fixed ones", [] {}, {"install", app.string(), qv::updater::sha256_hex(good), "--x"},
       good_sig, good, uh::kUsage, t::kUsage},
  };
  // Each case starts from a fresh 0755 folder holding a 0.4.1 bundle, and only then does its
  // preparation run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(apps);
    fs::remove_all(d / "real");
    fs::remove_all(d / "planted");
    fs::create_directories(apps);
    fs::permissions(apps, fs::perms(0755));
    make_bundle(app, "0.4.1");
    c.prepare();
    // The snapshot covers all of d, including user_tmp and the staging location.
    const auto before = snapshot(d.path());
    const auto r = helper(c.argv, c.signature, c.package, user_tmp);
    EXPECT_EQ(r.code, c.code) << r.err;
    // The error line must start with the expected text.
    EXPECT_EQ(r.err.rfind(c.error_start, 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;  // one line
    // A refusal changes no mode, owner, inode, content or link anywhere under d.
    EXPECT_EQ(snapshot(d.path()), before);
  }
}

TEST_F(Helper, TheShellSideMapsEveryAnswerOfTheAdministratorRoute) {
  // install_package on a folder taken the administrator way, with pkexec replaced by a script:
  // pkexec's own answers for a dismissed dialog and a refusal, the helper's refusal line, and the
  // real helper run through it. Each failure leaves the old bundle, so the flow's outcome is
  // OldIntact.
  namespace ut = qv::texts::updater;
  const auto pkg = corpus().bytes("good-xml.tar.gz");
  const std::string sig = sign("good-xml.tar.gz");
  const fs::path helper_bin = fs::path(QV_BUILD_DIR) / "tests/update_helper_testkey";
  // Writes an executable shell script under d and returns its path.
  auto script = [&](const std::string& name, const std::string& body) {
    const fs::path p = d / name;
    qvtest::write_file(p, "#!/bin/sh\n" + body + "\n");
    fs::permissions(p, fs::perms(0755));
    return p;
  };
  struct Case {
    const char* what;
    fs::path pkexec;
    std::string signature;
    std::function<void()> prepare;
    std::string error;  // empty: installed
  };
  // Exit codes 126 and 127 are the pkexec answers named in the comment above, and exec "$@" runs
  // the real helper with its arguments. Appending x to the signature makes the helper refuse at
  // the package stage. A group-writable MacOS folder makes the helper copy count as changeable by
  // others.
  const std::vector<Case> cases = {
      {"the dialog dismissed", script("dismissed", "cat >/dev/null; exit 126"), sig, [] {}, ut::kAuthDismissed},
      {"not authorised", script("refused", "exit 127"), sig, [] {}, ut::kAuthRefused},
      {"the helper refuses", script("runs", "exec \"$@\""), sig + "x", [] {},
       fmt::format(fmt::runtime(ut::kHelperFailed), uh::kPackage, "")},
      {"a helper others could have changed", script("runs2", "exec \"$@\""), sig,
       [&] { fs::permissions(app / "Contents/MacOS", fs::perms(0775)); },
       fmt::format(fmt::runtime(ut::kHelperUntrusted), (app / "Contents/MacOS/quorvel-update-helper").string())},
      {"installed", script("runs3", "exec \"$@\""), sig, [] {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(app);
    make_bundle(app, "0.4.1");
    // The helper is copied fresh for each case into the bundle it will replace.
    fs::copy_file(helper_bin, app / "Contents/MacOS/quorvel-update-helper");
    fs::permissions(app / "Contents/MacOS/quorvel-update-helper", fs::perms(0755));
    c.prepare();
    qv::updater::InstallSeam seam;
    seam.pkexec = c.pkexec;
    seam.elevate = true;  // root can write the folder: take the administrator way all the same
    seam.signature = c.signature;
    auto install = [&](std::span<const std::uint8_t> p) { return qv::updater::install_package(p, app, seam); };
    // finish_install runs the install lambda and reports the outcome; both refusals and pkexec
    // failures must leave the 0.4.1 bundle in place.
    const auto o = qv::update_guard::finish_install(install, pkg, app, std::nullopt, "0.4.1", "1.4.0");
    if (c.error.empty()) {
      EXPECT_EQ(o.kind, qv::update_guard::Outcome::Installed) << o.error;
      EXPECT_TRUE(qv::update_guard::bundle_is(app, "1.4.0"));
      continue;
    }
    EXPECT_EQ(o.kind, qv::update_guard::Outcome::OldIntact);
    // Errors are matched by prefix, because the helper's detail follows the expected text.
    EXPECT_EQ(o.error.rfind(c.error, 0), 0u) << o.error;
    EXPECT_TRUE(qv::update_guard::bundle_is(app, "0.4.1"));
  }
}

}  // namespace
