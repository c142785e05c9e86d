/*
 * Tests the docker helpers: the small preferences file that records whether the check is skipped,
 * the gate that decides whether the wizard runs, the wizard and log texts, and the probe that runs
 * a docker command under a timeout. Local helpers give a temporary directory that is removed on
 * exit, an environment lookup backed by a map, and executable shell scripts that the probe runs as
 * the docker command. The probe tests pass the search path, the application paths and the
 * environment explicitly, so the machine's own setup does not affect them. Each test makes its own
 * directory, so no state is shared.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

#include "core/hosting/docker.h"
#include "core/base/texts.h"

namespace fs = std::filesystem;
using qv::docker::DockerState;

namespace {

// mkdtemp rewrites the trailing XXXXXX in place, hence the writable local array; the destructor
// removes the whole tree.
struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/qv-docker-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

// The lambda captures the map by value, so the lookup outlives the caller's map; an unknown name
// gives nullopt, which differs from an empty value.
qv::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// A shebang is added and the owner gets read, write and execute, so the probe can run the file
// directly.
fs::path write_script(const fs::path& dir, const std::string& name, const std::string& body) {
  const auto p = dir / name;
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

TEST(DockerPrefs, SaveWritesExactCompactJsonAndLoadReadsIt) {
  TempDir t;
  const auto dir = t.path / "nested" / "data";
  // A missing file reads as false.
  EXPECT_FALSE(qv::docker::load_prefs(dir));  // missing file
  // The save creates the missing nested directories itself.
  ASSERT_TRUE(qv::docker::save_prefs(dir, true).ok());
  EXPECT_EQ(read(dir / "shell-prefs.json"), R"({"dockerSkip":true,"v":1})");
  EXPECT_FALSE(fs::exists(dir / "shell-prefs.json.tmp"));
  EXPECT_TRUE(qv::docker::load_prefs(dir));
}

TEST(DockerPrefs, AnythingButABooleanTrueMeansFalse) {
  TempDir t;
  // Only an object whose dockerSkip is the boolean true counts; a string, a number, a missing key,
  // text that is not JSON and an array all read as false.
  for (const char* text : {R"({"dockerSkip":"true"})", R"({"dockerSkip":1})", R"({"v":1})", "not json", "[true]",
                           R"({"dockerSkip":false,"v":1})"}) {
    std::ofstream(t.path / "shell-prefs.json") << text;
    EXPECT_FALSE(qv::docker::load_prefs(t.path)) << text;
  }
}

// A preferences file that is a link to /dev/zero or hundreds of MB is not read (whatever the
// environment says about the gate), and says why; a true one padded within the cap still counts.
TEST(DockerPrefs, AFileThatIsNoSmallRegularFileIsNotRead) {
  TempDir t;
  const auto file = t.path / "shell-prefs.json";
  fs::create_symlink("/dev/zero", file);
  auto r = qv::docker::read_prefs(t.path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "不是普通文件");
  EXPECT_FALSE(qv::docker::load_prefs(t.path));

  fs::remove(file);
  std::ofstream(file) << R"({"dockerSkip":true})";
  // 300u << 20 is 300 MiB, far over the cap.
  fs::resize_file(file, 300u << 20);
  r = qv::docker::read_prefs(t.path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "文件超过 65536 字节");

  // The JSON text is 19 bytes, so the file is exactly kMaxPrefsFileBytes long, the largest size
  // still read; opening the stream also truncates the oversized file.
  std::ofstream(file) << R"({"dockerSkip":true})" << std::string(qv::docker::kMaxPrefsFileBytes - 19, ' ');
  EXPECT_TRUE(qv::docker::load_prefs(t.path));
}

TEST(DockerPrefs, SaveFailsWhenTheDataDirectoryCannotBeCreated) {
  TempDir t;
  // A regular file where a directory must go makes directory creation fail.
  std::ofstream(t.path / "file") << "x";
  EXPECT_FALSE(qv::docker::save_prefs(t.path / "file" / "data", true).ok());
}

TEST(DockerGate, WizardEnabledByFlagsAndSkip) {
  struct Case {
    bool skip;
    std::map<std::string, std::string> env;
    bool enabled;
  };
  // From these cases: skip turns the wizard off; QV_SKIP_DOCKER_CHECK disables it unless the value
  // is empty, blank or 0 after trimming spaces, so even "false" disables it; any non-empty
  // QV_DEV_ROOT, or QV_DESKTOP_SELFTEST set to 1, disables it as well.
  const Case cases[] = {
      {false, {}, true},
      {true, {}, false},
      {false, {{"QV_SKIP_DOCKER_CHECK", "0"}}, true},
      {false, {{"QV_SKIP_DOCKER_CHECK", ""}}, true},
      {false, {{"QV_SKIP_DOCKER_CHECK", "   "}}, true},
      {false, {{"QV_SKIP_DOCKER_CHECK", " 0 "}}, true},
      {false, {{"QV_SKIP_DOCKER_CHECK", "1"}}, false},
      {false, {{"QV_SKIP_DOCKER_CHECK", "yes"}}, false},
      {false, {{"QV_SKIP_DOCKER_CHECK", "false"}}, false},
      {false, {{"QV_DEV_ROOT", "/src"}}, false},
      {false, {{"QV_DESKTOP_SELFTEST", "1"}}, false},
      {false, {{"QV_DEV_ROOT", ""}}, true},  // empty counts as off for the gate
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qv::docker::wizard_enabled(c.skip, env_of(c.env)), c.enabled)
        << "skip=" << c.skip << " env=" << (c.env.empty() ? "" : c.env.begin()->first + "=" + c.env.begin()->second);
  }
}

TEST(DockerText, WizardMessageIsReasonLineThenText) {
  EXPECT_EQ(qv::docker::wizard_message(DockerState::NotRunning),
            std::string(qv::texts::docker::kReasonNotRunning) + "\n" + qv::texts::docker::kWizard);
  EXPECT_EQ(qv::docker::wizard_message(DockerState::NotInstalled),
            std::string(qv::texts::docker::kReasonNotInstalled) + "\n" + qv::texts::docker::kWizard);
  EXPECT_EQ(qv::docker::log_word(DockerState::NotRunning), "not-running");
  EXPECT_EQ(qv::docker::log_word(DockerState::NotInstalled), "not-installed");
}

TEST(DockerProbe, ExitStatusDecides) {
  TempDir t;
  // The script succeeds only when it is called with exactly info --format {{.ServerVersion}}, so
  // Ready also proves that the probe passes those arguments.
  const auto ok = write_script(t.path, "ok", R"(test "$1 $2 $3" = "info --format {{.ServerVersion}}" && echo 27.0.1)");
  const auto fail = write_script(t.path, "fail", "exit 1");
  EXPECT_EQ(qv::docker::probe_with("/usr/bin:/bin", {}, env_of({{"QV_DOCKER_BIN", ok.string()}}), std::chrono::seconds(6)),
            DockerState::Ready);
  EXPECT_EQ(qv::docker::probe_with("/usr/bin:/bin", {}, env_of({{"QV_DOCKER_BIN", fail.string()}}), std::chrono::seconds(6)),
            DockerState::NotRunning);
}

TEST(DockerProbe, FindsDockerOnTheGivenSearchPathOnly) {
  TempDir t;
  write_script(t.path, "docker", "exit 0");
  EXPECT_EQ(qv::docker::probe_with(t.path.string() + ":/usr/bin:/bin", {}, env_of({}), std::chrono::seconds(6)),
            DockerState::Ready);
  EXPECT_EQ(qv::docker::probe_with("/nonexistent", {}, env_of({}), std::chrono::seconds(6)), DockerState::NotInstalled);
}

// When the command cannot be found, an existing application directory gives NotRunning and a
// missing one gives NotInstalled.
TEST(DockerProbe, MissingCommandFallsBackToInstalledApplications) {
  TempDir t;
  const auto app = t.path / "docker-desktop";
  const auto env = env_of({{"QV_DOCKER_BIN", (t.path / "no-such-docker").string()}});
  EXPECT_EQ(qv::docker::probe_with("/usr/bin:/bin", {app}, env, std::chrono::seconds(6)), DockerState::NotInstalled);
  fs::create_directory(app);
  EXPECT_EQ(qv::docker::probe_with("/usr/bin:/bin", {app}, env, std::chrono::seconds(6)), DockerState::NotRunning);
}

TEST(DockerProbe, HangingCommandIsKilledAndReaped) {
  TempDir t;
  const auto pidfile = t.path / "pid";
  // The script records its pid, and exec keeps that pid for sleep, so the pid checked below
  // belongs to the process that the probe must end.
  const auto hang = write_script(t.path, "hang", "echo $$ > " + pidfile.string() + "; exec sleep 60");
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(qv::docker::probe_with("/usr/bin:/bin", {}, env_of({{"QV_DOCKER_BIN", hang.string()}}),
                                   std::chrono::milliseconds(600)),
            DockerState::NotRunning);
  // The 5 s bound is well above the 600 ms timeout and far below the 60 s sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  const int pid = std::stoi(read(pidfile));
  // Signal 0 only tests whether the process exists; the check fails once the child is both killed
  // and reaped, because an unreaped zombie would still be found.
  EXPECT_NE(::kill(pid, 0), 0) << "probe child still exists (not killed or not reaped)";
}
