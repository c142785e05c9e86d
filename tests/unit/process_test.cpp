/*
 * Tests for spawning and supervising child processes: piped stdio, working directory and
 * environment, PATH lookup, start errors, waiting and killing, process groups, close-on-exec
 * descriptors, the executable path and `wait_end`. Most commands run through `/bin/sh -c`, so
 * scripts can use redirections, `$!` and `exec`. `spawn` returns an outcome holding a `Child`.
 * `take_stdout`/`take_stderr` hand a descriptor to the test, which drains and closes it with
 * `read_all`. Each test that starts a child reaps it with `wait` or `try_wait`, so no zombie
 * outlives the test.
 */
#include "core/base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "core/base/waitable_flag.h"
#include "support/fake_gateways/harness.h"

using namespace std::chrono_literals;
using qv::process::Command;
using qv::process::Stdio;
using qvtest::TempDir;

namespace {

// Other `Command` fields keep their defaults, so stdio streams are not piped unless a test sets
// them.
Command sh(const std::string& script) {
  Command c;
  c.program = "/bin/sh";
  c.args = {"-c", script};
  return c;
}

// Reads until end of file or an error (a result of zero or less), then closes `fd`, so the caller
// gives up ownership. This blocks until every writer has closed its end of the pipe.
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Lists the entry names under /proc/<pid>/fd, for example {"0","1","2"}. It is Linux-only, and the
// directory iterator throws if the process no longer exists.
std::set<std::string> open_fds(pid_t pid) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    out.insert(e.path().filename().string());
  return out;
}

bool gone(pid_t pid) { return qvtest::process_gone(pid); }

}  // namespace

TEST(Process, PipesCarryAllThreeStreams) {
  Command c = sh("read x; echo \"out:$x\"; echo \"err:$x\" >&2; exit 3");
  // Piping all three streams lets the test feed stdin and read stdout and stderr separately.
  c.in = c.out = c.err = Stdio::Pipe;
  auto child = qv::process::spawn(c);
  ASSERT_TRUE(child) << child.error();
  auto& ch = child.value();
  const int out = ch.take_stdout(), err = ch.take_stderr();
  // Every parent-side end must be close-on-exec so that later children cannot inherit it.
  for (int fd : {ch.stdin_fd(), out, err}) EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
  ASSERT_EQ(::write(ch.stdin_fd(), "hi\n", 3), 3);
  // Closing stdin gives the shell's `read` its end of file after "hi"; afterwards `stdin_fd`
  // reports -1.
  ch.close_stdin();
  EXPECT_EQ(ch.stdin_fd(), -1);
  // Reading stdout fully before stderr cannot deadlock here, because each 7-byte line fits in a
  // pipe buffer.
  EXPECT_EQ(read_all(out), "out:hi\n");
  EXPECT_EQ(read_all(err), "err:hi\n");
  auto st = ch.wait();
  // `code` is set for a normal exit (here 3) and left empty when a signal ends the child.
  ASSERT_TRUE(st && st->code);
  EXPECT_EQ(*st->code, 3);
  // Already reaped: later questions answer from the record, not from waitpid.
  auto again = ch.try_wait();
  ASSERT_TRUE(again && again.value());
  EXPECT_EQ(again.value()->code, 3);
}

TEST(Process, WorkingDirectoryAndEnvironment) {
  TempDir dir;
  ::setenv("QV_PROCESS_TEST_INHERITED", "kept", 1);
  ::setenv("QV_PROCESS_TEST_REPLACED", "old", 1);
  // The child prints its directory plus three variables: one inherited unchanged, one overridden
  // by `env_set` and one added by it.
  Command c = sh("echo \"$(pwd) $QV_PROCESS_TEST_INHERITED $QV_PROCESS_TEST_REPLACED $QV_PROCESS_TEST_ADDED\"");
  c.cwd = dir.path();
  c.env_set = {{"QV_PROCESS_TEST_REPLACED", "new"}, {"QV_PROCESS_TEST_ADDED", "added"}};
  c.out = Stdio::Pipe;
  auto child = qv::process::spawn(c);
  ASSERT_TRUE(child) << child.error();
  // The expected path is canonicalised so that a symlinked temporary location still matches what
  // `pwd` prints.
  EXPECT_EQ(read_all(child.value().take_stdout()),
            std::filesystem::canonical(dir.path()).string() + " kept new added\n");
  child.value().wait();
}

TEST(Process, BareNameIsFoundInTheChildsPath) {
  TempDir dir;
  qvtest::write_file(dir / "qv-only-here", "#!/bin/sh\necho found\n");
  // `owner_all` sets the execute bit, so the script can be run directly through its `#!` line.
  std::filesystem::permissions(dir / "qv-only-here", std::filesystem::perms::owner_all);
  Command c;
  c.program = "qv-only-here";
  // The lookup must use the child's PATH: its first entry does not exist and only the second holds
  // the script.
  c.env_set = {{"PATH", "/nonexistent:" + dir.path().string()}};
  c.out = Stdio::Pipe;
  auto child = qv::process::spawn(c);
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(read_all(child.value().take_stdout()), "found\n");
  child.value().wait();
}

TEST(Process, StartFailuresCarryTheOsText) {
  TempDir dir;
  qvtest::write_file(dir / "not-executable", "#!/bin/sh\n");
  // Each case pairs a program and an optional working directory with the OS error text that
  // `spawn` must return.
  struct Case {
    std::string program;
    std::optional<std::filesystem::path> cwd;
    std::string text;
  } cases[] = {
      {(dir / "missing").string(), std::nullopt, "No such file or directory"},
      {(dir / "not-executable").string(), std::nullopt, "Permission denied"},
      {"qv-no-such-program-anywhere", std::nullopt, "No such file or directory"},
      {"/bin/true", dir / "no-such-dir", "No such file or directory"},
  };
  // The last case has a valid program but a missing working directory, so the failure comes from
  // the directory, not the executable.
  for (const auto& k : cases) {
    Command c;
    c.program = k.program;
    c.cwd = k.cwd;
    auto child = qv::process::spawn(c);
    ASSERT_FALSE(child) << k.program;
    EXPECT_EQ(child.error(), k.text) << k.program;
  }
}

TEST(Process, TryWaitAndKillReportTheSignal) {
  auto child = qv::process::spawn(sh("sleep 30"));
  ASSERT_TRUE(child);
  auto& ch = child.value();
  // A running child gives a successful result holding an empty optional.
  auto st = ch.try_wait();
  ASSERT_TRUE(st);
  EXPECT_FALSE(st.value().has_value());
  ch.kill();
  auto done = ch.wait();
  ASSERT_TRUE(done && done->signal);
  EXPECT_EQ(*done->signal, SIGKILL);
  EXPECT_FALSE(done->code);
  ch.kill();  // after the reap: must not signal whoever has the pid now
}

// The pid a group-leading shell printed on its first line (the background child it started).
pid_t first_line_pid(qv::process::Child& ch) {
  // Reads once, at most 31 bytes; `atoi` stops at the newline. Returns -1 if nothing was read.
  int out = ch.take_stdout();
  char buf[32] = {};
  const auto n = ::read(out, buf, sizeof buf - 1);
  ::close(out);
  return n > 0 ? std::atoi(buf) : -1;
}

TEST(Process, KillingAGroupLeaderTakesItsChildrenAlong) {
  // `$!` prints the background sleep's pid; `exec` then turns the group leader itself into a
  // sleep.
  Command c = sh("sleep 300 & echo $!; exec sleep 300");
  c.own_process_group = true;
  c.out = Stdio::Pipe;
  auto child = qv::process::spawn(c);
  ASSERT_TRUE(child);
  auto& ch = child.value();
  // With `own_process_group`, the child leads its own group, so its group id equals its pid.
  EXPECT_EQ(::getpgid(ch.pid()), ch.pid());
  const pid_t grandchild = first_line_pid(ch);
  ASSERT_GT(grandchild, 0);
  // The kill reaches the whole group. The grandchild's disappearance is polled because it is not
  // instant.
  ch.kill();
  ch.wait();
  EXPECT_TRUE(qvtest::wait_for([&] { return gone(grandchild); }));
}

TEST(Process, AGroupLeaderThatEndsByItselfLeavesNothingBehind) {
  // A gateway that crashes or exits while something it started still runs: the exit query ends the rest.
  Command c = sh("sleep 300 & echo $!; read _ignored; exit 4");
  c.own_process_group = true;
  // Piped stdin keeps the shell blocked in `read` until `close_stdin`, so the grandchild is
  // checked while the leader still runs.
  c.in = Stdio::Pipe;
  c.out = Stdio::Pipe;
  auto child = qv::process::spawn(c);
  ASSERT_TRUE(child);
  auto& ch = child.value();
  const pid_t grandchild = first_line_pid(ch);
  ASSERT_GT(grandchild, 0);
  EXPECT_FALSE(gone(grandchild));
  ch.close_stdin();
  // The test polls `try_wait` instead of calling `wait`, because the group cleanup under test
  // happens on the exit query.
  ASSERT_TRUE(qvtest::wait_for([&] {
    auto st = ch.try_wait();
    return st.ok() && st.value().has_value();
  }));
  EXPECT_EQ(ch.try_wait().value()->code, 4);
  EXPECT_TRUE(qvtest::wait_for([&] { return gone(grandchild); }));
}

// Every descriptor we open is close-on-exec: a second child gets exactly 0, 1 and 2, so it cannot
// keep the first child's input pipe open.
TEST(Process, ASecondChildHoldsNoneOfTheFirstChildsPipes) {
  // `cat` exits only when every write end of its stdin is closed.
  Command first = sh("cat >/dev/null");
  first.in = first.out = first.err = Stdio::Pipe;
  auto a = qv::process::spawn(first);
  ASSERT_TRUE(a);

  // The second child is spawned while the first child's pipes are still open in this process.
  auto b = qv::process::spawn(sh("exec sleep 30"));
  ASSERT_TRUE(b);
  // Waiting until the cmdline starts with "sleep" ensures the `exec` is done, so the table
  // inspected next is the sleep's own.
  ASSERT_TRUE(qvtest::wait_for([&] { return qvtest::read_text("/proc/" + std::to_string(b.value().pid()) + "/cmdline").rfind("sleep", 0) == 0; }));
  EXPECT_EQ(open_fds(b.value().pid()), (std::set<std::string>{"0", "1", "2"}));

  // If `b` had inherited the write end, `cat` would never see end of file and this poll would time
  // out.
  a.value().close_stdin();
  ASSERT_TRUE(qvtest::wait_for([&] {
    auto st = a.value().try_wait();
    return st && st.value();
  }));
  // `wait` on an already reaped child answers from the recorded status.
  EXPECT_EQ(a.value().wait()->code, 0);
  b.value().kill();
  b.value().wait();
}

TEST(Process, CurrentExeIsThisTest) {
  auto exe = qv::process::current_exe();
  ASSERT_TRUE(exe);
  EXPECT_EQ(exe.value().filename(), "process_test");
}

// The supervisor's sleep between looks at the gateway: it ends at the child's end (which stays
// the owner's to reap), at the flag, or at the limit, whichever comes first.
TEST(Process, WaitEndWakesAtTheEndAtTheFlagOrAtTheLimit) {
  {
    // `wait_end` returns true when the child ends before the flag or the 60s limit.
    auto child = qv::process::spawn(sh("sleep 0.3; exit 7"));
    ASSERT_TRUE(child);
    qv::WaitableFlag flag;
    EXPECT_TRUE(qv::process::wait_end(child.value().pid(), flag.fd(), 60s, 500ms));
    auto st = child.value().try_wait();  // not reaped by the wait
    ASSERT_TRUE(st && st.value());
    EXPECT_EQ(st.value()->code, 7);
  }
  {
    auto child = qv::process::spawn(sh("sleep 30"));
    ASSERT_TRUE(child);
    qv::WaitableFlag flag;
    // The flag is set from another thread after 200ms while `wait_end` blocks on its descriptor.
    std::thread setter([&] {
      std::this_thread::sleep_for(200ms);
      flag = true;
    });
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(qv::process::wait_end(child.value().pid(), flag.fd(), 60s, 500ms));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);  // woken by the flag, far before the limit
    setter.join();
    // Still set: the next wait returns at once. Cleared: it waits for the limit again.
    EXPECT_FALSE(qv::process::wait_end(child.value().pid(), flag.fd(), 60s, 500ms));
    flag = false;
    // With the flag cleared, `wait_end` returns false once the 200ms limit passes, and the child
    // is still running.
    EXPECT_FALSE(qv::process::wait_end(child.value().pid(), flag.fd(), 200ms, 50ms));
    EXPECT_FALSE(child.value().try_wait().value().has_value());
    child.value().kill();
    child.value().wait();
  }
}
