// A real install (tests/tools/install_crash) killed with SIGKILL at each boundary: the bundle's
// path must hold a launchable application, the next start must clean up and make the receipt
// consistent, and the next update attempt must work.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "core/base/process.h"
#include "core/base/texts.h"
#include "core/update/package_guard.h"
#include "core/update/install.h"
#include "core/update/recovery.h"
#include "support/update_fixture.h"

namespace {

namespace fs = std::filesystem;
using qvtest::TempDir;
namespace ur = qv::update_recovery;
namespace updater = qv::updater;

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

// A bundle of `version` whose executable prints its version; `bulk` bytes of data make its copy
// take a moment.
void make_bundle(const fs::path& app, const std::string& version, std::size_t bulk = 0) {
  qvtest::write_file(app / "Contents/Info.plist",
                     "{ CFBundleShortVersionString = \"" + version + "\"; CFBundleIdentifier = io.bellwyn.quorvel; }");
  qvtest::write_file(app / "Contents/MacOS/quorvel", "#!/bin/sh\necho " + version + "\n");
  fs::permissions(app / "Contents/MacOS/quorvel", fs::perms(0755));
  qvtest::write_file(app / "Contents/MacOS/node", "node");
  for (int i = 0; i < 40; ++i)
    qvtest::write_file(app / fmt::format("Contents/Resources/quorvel/apps/gateway/f{}.js", i), "// gateway\n");
  if (bulk) qvtest::write_file(app / "Contents/Resources/bulk.bin", std::string(bulk, 'q'));
}

// What the bundle's executable prints; empty when it cannot run.
std::string launch(const fs::path& app) {
  qv::process::Command c;
  c.program = (app / "Contents/MacOS/quorvel").string();
  c.out = qv::process::Stdio::Pipe;
  auto child = qv::process::spawn(c);
  if (!child) return {};
  const int fd = child.value().take_stdout();
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  const auto st = child.value().wait();
  return st && st->code == 0 ? out : std::string();
}

// The install tool as a child whose output is read line by line.
class Installer {
 public:
  Installer(const std::vector<std::string>& args, const fs::path& tmpdir) {
    qv::process::Command c;
    c.program = std::string(QV_BUILD_DIR) + "/tests/install_crash";
    c.args = args;
    c.env_set = {{"TMPDIR", tmpdir.string()}};
    c.out = qv::process::Stdio::Pipe;
    c.err = qv::process::Stdio::Inherit;
    auto spawned = qv::process::spawn(c);
    if (spawned) {
      child_ = std::move(spawned.value());
      fd_ = child_.take_stdout();
    }
  }
  ~Installer() {
    if (fd_ >= 0) ::close(fd_);
    child_.kill();
    child_.wait();
  }
  bool started() const { return fd_ >= 0; }
  pid_t pid() const { return child_.pid(); }

  // The next line, or nothing at the end of the output or after `limit`.
  std::optional<std::string> line(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (true) {
      if (const auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        seen_.push_back(l);
        return l;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char b[512];
      const ssize_t n = ::read(fd_, b, sizeof b);
      if (n <= 0) return std::nullopt;
      buf_.append(b, static_cast<std::size_t>(n));
    }
  }
  // Reads up to and including `wanted`; false when the output ends first.
  bool until(const std::string& wanted) {
    while (auto l = line())
      if (*l == wanted) return true;
    return false;
  }
  void kill_hard() {
    ::kill(child_.pid(), SIGKILL);
    const auto st = child_.wait();
    killed_ = st && st->signal == SIGKILL;
  }
  bool killed() const { return killed_; }
  std::optional<qv::process::ExitStatus> finish() { return child_.wait(); }
  std::string transcript() const {
    std::string all;
    for (const auto& l : seen_) all += l + "\n";
    return all;
  }

 private:
  qv::process::Child child_;
  int fd_ = -1;
  std::string buf_;
  std::vector<std::string> seen_;
  bool killed_ = false;
};

// The children of a process (its main thread's), from /proc.
std::vector<pid_t> children_of(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/task/{}/children", pid, pid));
  std::vector<pid_t> out;
  pid_t c;
  while (in >> c) out.push_back(c);
  return out;
}

class Crash : public ::testing::Test {
 protected:
  void SetUp() override {
    // Orphans of the killed installer come to us, so that we can see how they ended.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    fs::create_directories(apps);
    fs::create_directories(tmp);
    make_bundle(app, "0.4.1", 32 << 20);
    pkg_next = package("0.4.2");
    pkg_after = package("0.4.3");
  }
  void TearDown() override { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }

  // A package (gzip tar holding exactly Quorvel.app) of `version`.
  fs::path package(const std::string& version) {
    const fs::path dir = d / ("pkg-" + version);
    make_bundle(dir / "Quorvel.app", version);
    const fs::path out = d / ("Quorvel_" + version + ".app.tar.gz");
    EXPECT_TRUE(qvtest::run("/bin/tar", {"-czf", out.string(), "-C", dir.string(), "Quorvel.app"}));
    return out;
  }

  std::vector<std::string> args(const fs::path& pkg, const std::string& cur, const std::string& next) {
    return {app.string(), data.string(), pkg.string(), cur, next};
  }

  std::optional<nlohmann::json> receipt() {
    if (!fs::exists(data / "update-receipt.json")) return std::nullopt;
    return nlohmann::json::parse(qvtest::read_text(data / "update-receipt.json"), nullptr, false);
  }

  TempDir d;
  fs::path apps = d / "Applications";
  fs::path app = apps / "Quorvel.app";
  fs::path data = d / "data";
  fs::path tmp = d / "tmp";
  fs::path pkg_next, pkg_after;
};

struct Boundary {
  const char* name;
  const char* stop;        // the installer waits there
  bool during_copy;        // killed while cp runs (it stops after the copy at the latest)
  bool no_exchange;        // the two-rename route of a filesystem without the exchange
  const char* at_path;     // what the bundle's path holds right after the kill ("" for nothing)
  const char* after;       // the version installed once the next start has cleaned up
};

TEST_F(Crash, KilledAtEveryBoundaryTheNextStartAndTheNextUpdateWork) {
  const Boundary table[] = {
      {"after the receipt", "receipt", false, false, "0.4.1", "0.4.1"},
      {"during the backup copy", "backup-copied", true, false, "0.4.1", "0.4.1"},
      {"old bundle away, new one in (the exchange)", "swapped", false, false, "0.4.2", "0.4.2"},
      {"after the install, before the relaunch", "installed", false, false, "0.4.2", "0.4.2"},
      // Where the filesystem refuses the exchange the gap exists; the next start fills it.
      {"between the two renames of the fallback", "moved-aside", false, true, "", "0.4.1"},
  };
  for (const auto& b : table) {
    SCOPED_TRACE(b.name);
    fs::remove_all(apps);
    fs::remove_all(data);
    make_bundle(app, "0.4.1", 32 << 20);

    auto a = args(pkg_next, "0.4.1", "0.4.2");
    a.push_back(b.stop);
    if (b.no_exchange) a.push_back("--no-exchange");
    Installer run(a, tmp);
    ASSERT_TRUE(run.started());
    std::optional<pid_t> copier;
    if (b.during_copy) {
      ASSERT_TRUE(run.until("step backup-copying")) << run.transcript();
      // Kill as soon as cp has started; should it have finished first, the installer waits
      // before the copy gets its final name, which is the same case for the next start.
      const fs::path partial = apps / ".quorvel-update-backup/Quorvel.app.partial";
      for (int i = 0; i < 4000 && !(copier && fs::exists(partial)); ++i) {
        if (auto kids = children_of(run.pid()); !kids.empty()) copier = kids.front();
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
      run.kill_hard();
    } else {
      ASSERT_TRUE(run.until(std::string("stopped ") + b.stop)) << run.transcript();
      run.kill_hard();
    }
    ASSERT_TRUE(run.killed());
    if (copier) {
      // cp dies with the installer instead of writing on into the backup folder.
      int st = 0;
      const pid_t r = ::waitpid(*copier, &st, 0);
      if (r == *copier) {
        EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << st;
      }
    }

    // Right after the kill: the path holds the old or the new application, whole.
    if (*b.at_path) {
      EXPECT_TRUE(ur::launchable(app));
      EXPECT_EQ(launch(app), std::string(b.at_path) + "\n");
    } else {
      EXPECT_FALSE(fs::exists(app));
    }
    if (b.during_copy) {
      EXPECT_TRUE(fs::exists(apps / ".quorvel-update-backup/Quorvel.app.partial"));
      EXPECT_FALSE(fs::exists(apps / ".quorvel-update-backup/Quorvel.app"));
    }

    // The next start.
    const auto report = ur::recover(app, data);
    EXPECT_EQ(report.installed, b.after);
    EXPECT_EQ(launch(app), std::string(b.after) + "\n");
    EXPECT_EQ(names_in(apps), (std::set<std::string>{"Quorvel.app"}));
    EXPECT_TRUE(names_in(tmp).empty());
    const auto r = receipt();
    if (std::string(b.after) == "0.4.2") {
      // The update ended installed: its receipt stays and names what is installed.
      ASSERT_TRUE(r && r->is_object());
      EXPECT_EQ((*r)["from"], "0.4.1");
      EXPECT_EQ((*r)["to"], "0.4.2");
    } else {
      EXPECT_FALSE(r);
    }
    EXPECT_TRUE(names_in(data).empty() || names_in(data) == std::set<std::string>{"update-receipt.json"});
    EXPECT_TRUE(ur::recover(app, data).lines.empty());  // nothing left to do a second time

    // The next update attempt, on the same layout.
    Installer next(args(pkg_after, b.after, "0.4.3"), tmp);
    ASSERT_TRUE(next.until("step installed")) << next.transcript();
    const auto st = next.finish();
    ASSERT_TRUE(st && st->code == 0) << next.transcript();
    EXPECT_EQ(launch(app), "0.4.3\n");
    EXPECT_EQ(names_in(apps), (std::set<std::string>{"Quorvel.app"}));
    EXPECT_TRUE(names_in(tmp).empty());
    ASSERT_TRUE(receipt());
    EXPECT_EQ((*receipt())["to"], "0.4.3");
  }
}

TEST_F(Crash, TheNextStartNeverRemovesTheOnlyGoodCopy) {
  namespace t = qv::texts::update_recovery;
  const fs::path backup = apps / ".quorvel-update-backup";
  const fs::path work = apps / ".quorvel-update-tmp";

  // A broken bundle at the path (cut off in a restore) and a whole backup: the backup goes back
  // in, the broken one goes with the leftovers.
  fs::remove_all(app / "Contents/Info.plist");
  make_bundle(backup / "Quorvel.app", "0.4.1");
  qvtest::write_file(backup / "failed-1/x", "x");
  auto rep = ur::recover(app, data);
  EXPECT_EQ(rep.installed, "0.4.1");
  EXPECT_EQ(launch(app), "0.4.1\n");
  EXPECT_EQ(names_in(apps), (std::set<std::string>{"Quorvel.app"}));

  // No launchable application anywhere: nothing beside the bundle is touched.
  fs::remove_all(app);
  make_bundle(work / "install-x/Quorvel.app", "0.4.2");  // unpacked, maybe only in part
  qvtest::write_file(backup / "Quorvel.app.partial/Contents/Info.plist", "half");
  rep = ur::recover(app, data);
  EXPECT_EQ(rep.installed, std::nullopt);
  EXPECT_EQ(rep.lines, (std::vector<std::string>{fmt::format(fmt::runtime(t::kLogNoGoodCopy), app.string(),
                                                             work.string(), backup.string())}));
  EXPECT_TRUE(fs::exists(work / "install-x/Quorvel.app"));
  EXPECT_TRUE(fs::exists(backup / "Quorvel.app.partial"));

  // A backup folder others may write is never a source, even with no good copy anywhere else:
  // it is removed, not put back.
  fs::remove_all(work);
  fs::remove_all(backup);
  make_bundle(backup / "Quorvel.app", "6.6.6");
  fs::permissions(backup, fs::perms(0777));
  rep = ur::recover(app, data);
  EXPECT_FALSE(fs::exists(app));
  EXPECT_FALSE(fs::exists(backup));
  ASSERT_FALSE(rep.lines.empty());
  EXPECT_EQ(rep.lines.front(), fmt::format(fmt::runtime(t::kLogUntrusted), backup.string()));

  // The backup a failed restore told the user about (another version than the one at the path,
  // no receipt naming that one) stays; its partial pieces go.
  fs::remove_all(work);
  fs::remove_all(backup);
  make_bundle(app, "0.9.9");
  make_bundle(backup / "Quorvel.app", "0.4.1");
  qvtest::write_file(backup / "failed-7/x", "x");
  rep = ur::recover(app, data);
  EXPECT_EQ(names_in(backup), (std::set<std::string>{"Quorvel.app"}));
  EXPECT_EQ(rep.lines, (std::vector<std::string>{fmt::format(fmt::runtime(t::kLogBackupKept),
                                                             (backup / "Quorvel.app").string(), "0.4.1", "0.9.9")}));

  // The receipt, with 0.9.9 installed: removed only when the update started from what is
  // installed; one we cannot read is left as it is; the torn temporary file of one always goes.
  fs::remove_all(backup);
  struct ReceiptCase {
    const char* body;
    bool kept;
  };
  for (const auto& c : {ReceiptCase{R"({"from":"0.9.9","to":"1.0.0","v":1})", false},
                        ReceiptCase{R"({"from":"0.9.8","to":"0.9.9","v":1})", true},
                        ReceiptCase{R"({"from":"0.4.1","to":"0.4.2","v":1})", true},  // another version put there by hand
                        ReceiptCase{"{not json", true}}) {
    SCOPED_TRACE(c.body);
    qvtest::write_file(data / "update-receipt.json", c.body);
    qvtest::write_file(data / "update-receipt.json.tmp", "{\"at\":");
    ur::recover(app, data);
    EXPECT_EQ(names_in(data), c.kept ? std::set<std::string>{"update-receipt.json"} : std::set<std::string>{});
  }

  // Started from inside a leftover folder: not ours to judge.
  make_bundle(work / "install-y/previous.app", "0.4.1");
  EXPECT_TRUE(ur::recover(work / "install-y/previous.app", data).lines.empty());
  EXPECT_TRUE(fs::exists(work / "install-y/previous.app"));
}

TEST(Exchange, ThePathIsNeverEmptyDuringTheSwap) {
  TempDir d;
  const fs::path app = d / "Quorvel.app", fresh = d / "fresh/Quorvel.app", aside = d / "fresh/previous.app";
  make_bundle(app, "0.4.1");
  make_bundle(fresh, "0.4.2");
  std::atomic<bool> stop{false};
  std::atomic<long> looks{0}, missing{0};
  std::thread watcher([&] {
    const fs::path exe = app / "Contents/MacOS/quorvel";
    struct stat st {};
    while (!stop) {
      if (::stat(exe.c_str(), &st) != 0 && errno == ENOENT) ++missing;
      ++looks;
    }
  });
  auto wait_for_looks = [&](long n) {
    while (looks < n) std::this_thread::yield();
  };
  wait_for_looks(1);

  // Atomic exchange, many times over (and for as long as the watcher needs to look often, on a
  // busy machine): it never finds the executable missing.
  const long first = looks;
  int swaps = 0;
  const auto enough = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((swaps < 3000 || looks - first < 30000) && std::chrono::steady_clock::now() < enough) {
    ASSERT_TRUE(updater::replace_bundle(fresh, app, aside).ok());
    ++swaps;
  }
  const long swapped_looks = looks - first;
  EXPECT_EQ(missing.load(), 0);

  // The two-rename route shows what the exchange saves us from: the same watcher sees the gap.
  updater::InstallSeam two_renames;
  two_renames.no_exchange = true;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int i = 0; missing == 0 && std::chrono::steady_clock::now() < until; ++i) {
    ASSERT_TRUE(updater::replace_bundle(fresh, app, aside, two_renames).ok());
    ASSERT_EQ(::rename(aside.c_str(), fresh.c_str()), 0);
  }
  stop = true;
  watcher.join();
  EXPECT_GE(swapped_looks, 30000);
  EXPECT_GT(missing.load(), 0);
}

TEST(Exchange, OnlyAFilesystemWithoutItTakesTheTwoRenameRoute) {
  struct Case {
    int err;
    bool fallback;
  };
  for (const auto& c : {Case{EINVAL, true}, Case{ENOSYS, true}, Case{EXDEV, false}, Case{EACCES, false},
                        Case{EPERM, false}, Case{EBUSY, false}, Case{ENOENT, false}, Case{EROFS, false}}) {
    EXPECT_EQ(updater::exchange_unsupported(c.err), c.fallback) << c.err;
  }

  // The route is taken with a log line; another error leaves the old bundle where it is.
  TempDir d;
  const fs::path app = d / "apps/Quorvel.app", fresh = d / "apps/w/Quorvel.app", aside = d / "apps/w/previous.app";
  make_bundle(app, "0.4.1");
  make_bundle(fresh, "0.4.2");
  std::vector<std::string> lines;
  updater::InstallSeam seam;
  seam.no_exchange = true;
  seam.log = [&](std::string_view l) { lines.emplace_back(l); };
  ASSERT_TRUE(updater::replace_bundle(fresh, app, aside, seam).ok());
  EXPECT_EQ(launch(app), "0.4.2\n");
  EXPECT_EQ(lines, (std::vector<std::string>{fmt::format(fmt::runtime(qv::texts::update_recovery::kLogNoExchange),
                                                         (d / "apps").string(), "Invalid argument")}));

  const auto st = updater::replace_bundle(d / "apps/w/none.app", app, aside);  // ENOENT: not a refusal
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(launch(app), "0.4.2\n");
}

}  // namespace
