// Launch plan, spawn, output pump and shutdown, with small fake gateways as the "node" program.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <sstream>

#include "core/base/utf8.h"
#include "core/hosting/launch_plan.h"
#include "core/hosting/output.h"
#include "core/hosting/readiness.h"
#include "core/base/texts.h"
#include "support/fake_gateways/harness.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace gw = qv::gateway;
using qvtest::TempDir;

namespace {

gw::Tail new_tail() { return std::make_shared<gw::OutputTail>(); }

// Starts a fake gateway through gw::spawn.
gw::Running start(const std::string& fake, const fs::path& data, const gw::Tail& tail) {
  auto child = gw::spawn(qvtest::runtime_for(qvtest::fake(fake), data), tail, qvtest::env_of());
  if (!child) ADD_FAILURE() << child.error();
  return gw::Running{"", data, child ? std::move(child).value() : qv::process::Child(), 0};
}

bool exited(qv::process::Child& c) {
  auto st = c.try_wait();
  return st && st.value();
}

}  // namespace

// ---- resolve_runtime ----

TEST(ResolveRuntime, DevelopmentLayout) {
  gw::LayoutInputs in{"1.4.0", "/data", std::nullopt, "exe lookup failed", std::nullopt};
  struct Case {
    std::map<std::string, std::string> env;
    std::string node, script;
  } cases[] = {
      {{{"QV_DEV_ROOT", "/src/qv"}}, "node", "/src/qv/apps/gateway/bin/qv.ts"},
      {{{"QV_DEV_ROOT", "/src/qv"}, {"QV_NODE", " ./my node "}}, " ./my node ", "/src/qv/apps/gateway/bin/qv.ts"},
      {{{"QV_DEV_ROOT", ""}}, "node", "apps/gateway/bin/qv.ts"},
  };
  for (const auto& k : cases) {
    auto rt = gw::resolve_runtime(in, qvtest::env_of(k.env));
    ASSERT_TRUE(rt) << rt.error();
    EXPECT_EQ(rt.value().node, k.node);
    EXPECT_EQ(rt.value().script, k.script);
    EXPECT_EQ(rt.value().data_dir, "/data");
    EXPECT_EQ(rt.value().version, "1.4.0");
  }
}

TEST(ResolveRuntime, InstalledLayout) {
  TempDir t;
  const fs::path contents = t / "Quorvel.app/Contents";
  const fs::path exe = contents / "MacOS/quorvel";
  const fs::path node = contents / "MacOS/node";
  const fs::path script_tail = "quorvel/apps/gateway/bin/qv.ts";
  const auto env = qvtest::env_of();
  auto inputs = [&](std::optional<fs::path> res) { return gw::LayoutInputs{"2.0.0", "/d", exe, "", res}; };

  // Missing everything: no resource directory.
  auto none = gw::resolve_runtime(inputs(std::nullopt), env);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "应用包不完整:找不到资源目录(可执行文件 " + exe.string() + ")");

  // The entry exists but holds no script, and there is no node: the script is reported first.
  fs::create_directories(contents / "Resources/quorvel");
  auto both = gw::resolve_runtime(inputs(std::nullopt), env);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error(), "应用包不完整:缺少网关脚本(" + (contents / "Resources" / script_tail).string() + ")");

  qvtest::write_file(contents / "Resources" / script_tail, "");
  auto no_node = gw::resolve_runtime(inputs(std::nullopt), env);
  ASSERT_FALSE(no_node);
  EXPECT_EQ(no_node.error(), "应用包不完整:缺少Node 运行时(" + node.string() + ")");

  qvtest::write_file(node, "");
  auto ok = gw::resolve_runtime(inputs(std::nullopt), env);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok.value().node, node);
  EXPECT_EQ(ok.value().script, contents / "Resources" / script_tail);
  EXPECT_EQ(ok.value().data_dir, "/d");

  // A platform resource directory without the entry falls through to Contents/Resources, then to
  // the executable's own resources directory.
  fs::remove_all(contents / "Resources/quorvel");
  qvtest::write_file(contents / "MacOS/resources" / script_tail, "");
  fs::create_directories(t / "platform-res");
  auto fallback = gw::resolve_runtime(inputs(t / "platform-res"), env);
  ASSERT_TRUE(fallback) << fallback.error();
  EXPECT_EQ(fallback.value().script, contents / "MacOS/resources" / script_tail);

  // The platform directory comes first when it has the entry.
  qvtest::write_file(t / "platform-res" / script_tail, "");
  auto platform = gw::resolve_runtime(inputs(t / "platform-res"), env);
  ASSERT_TRUE(platform);
  EXPECT_EQ(platform.value().script, t / "platform-res" / script_tail);
}

TEST(ResolveRuntime, ExecutableLookupFailureIsTheOsText) {
  gw::LayoutInputs in{"1.0.0", "/d", std::nullopt, "No such file or directory", std::nullopt};
  auto rt = gw::resolve_runtime(in, qvtest::env_of());
  ASSERT_FALSE(rt);
  EXPECT_EQ(rt.error(), "No such file or directory");
}

// ---- command_for and the started child ----

TEST(CommandFor, DescribesTheGatewayProcess) {
  gw::Runtime rt{"/opt/node", "/app/qv.ts", "/home/u/data", "3.1.4"};
  auto c = gw::command_for(rt, qvtest::env_of({{"PATH", "/usr/bin"}, {"HOME", "/home/u"}}));
  EXPECT_EQ(c.program, "/opt/node");
  ASSERT_EQ(c.args.size(), 14u);
  EXPECT_EQ(c.args[2], "/app/qv.ts");
  EXPECT_EQ(c.args[7], "/home/u/data");
  EXPECT_EQ(c.args[13], "/home/u/data/runtime/sandbox");
  std::map<std::string, std::string> env(c.env_set.begin(), c.env_set.end());
  EXPECT_EQ(env["PATH"],
            "/usr/bin:/usr/local/bin:/opt/homebrew/bin:/Applications/Docker.app/Contents/Resources/bin:"
            "/home/u/.docker/bin");
  EXPECT_EQ(env["QUORVEL_APP_VERSION"], "3.1.4");
  EXPECT_EQ(c.cwd, fs::path("/home/u/data"));
  EXPECT_EQ(c.in, qv::process::Stdio::Pipe);
  EXPECT_EQ(c.out, qv::process::Stdio::Pipe);
  EXPECT_EQ(c.err, qv::process::Stdio::Pipe);
  EXPECT_TRUE(c.own_process_group);
  EXPECT_EQ(env.count("QV_GATEWAY_TAG"), 0u);  // no guardian, no tag
}

// The guardian's tag reaches the gateway's environment only through the launch inputs.
TEST(CommandFor, CarriesTheTagOfTheLaunchInputs) {
  gw::LayoutInputs in{"3.1.4", "/home/u/data", std::nullopt, "", std::nullopt, "41-abc"};
  auto rt = gw::resolve_runtime(in, qvtest::env_of({{"QV_DEV_ROOT", "/src"}}));
  ASSERT_TRUE(rt) << rt.error();
  EXPECT_EQ(rt.value().tag, "41-abc");
  auto c = gw::command_for(rt.value(), qvtest::env_of());
  std::map<std::string, std::string> env(c.env_set.begin(), c.env_set.end());
  EXPECT_EQ(env["QV_GATEWAY_TAG"], "41-abc");
}

TEST(Spawn, ChildSeesItsDirectoryEnvironmentAndArguments) {
  TempDir t;
  const fs::path data = t / "nested/data";
  auto tail = new_tail();
  auto rt = qvtest::runtime_for(qvtest::fake("env_dump.sh"), data);
  auto child = gw::spawn(rt, tail, qvtest::env_of({{"PATH", "/usr/bin:/bin"}, {"HOME", "/h"}}));
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(qvtest::wait_for([&] { return qvtest::tail_lines(tail).size() == 4; }));
  gw::shutdown(child.value(), 2s, "");

  const auto lines = qvtest::tail_lines(tail);
  EXPECT_EQ(lines[0], "cwd=" + fs::canonical(data).string());
  EXPECT_EQ(lines[1], "version=9.8.7");
  EXPECT_EQ(lines[2],
            "path=/usr/bin:/bin:/usr/local/bin:/opt/homebrew/bin:/Applications/Docker.app/Contents/Resources/bin:"
            "/h/.docker/bin");
  EXPECT_EQ(lines[3], "args=--experimental-strip-types --disable-warning=ExperimentalWarning "
                      "/nonexistent/apps/gateway/bin/qv.ts serve --port 0 --data " + data.string() +
                      " --backend auto --exit-on-stdin-close --allow-unconfigured --stage-sandbox " +
                      (data / "runtime/sandbox").string());
  EXPECT_TRUE(fs::is_directory(data / "logs"));
}

TEST(Spawn, FailuresAreUserTexts) {
  TempDir t;
  qvtest::write_file(t / "file", "");
  qvtest::write_file(t / "data2/logs", "");  // "logs" taken by a file
  struct Case {
    fs::path node, data;
    std::string text;
  } cases[] = {
      {"/bin/true", t / "file/data", "创建数据目录失败:Not a directory"},
      {"/bin/true", t / "data2", "创建日志目录失败:Not a directory"},
      {t / "no-node", t / "data3", "启动网关失败(" + (t / "no-node").string() + "):No such file or directory"},
  };
  for (const auto& k : cases) {
    auto tail = new_tail();
    auto child = gw::spawn(qvtest::runtime_for(k.node, k.data), tail, qvtest::env_of());
    ASSERT_FALSE(child) << k.text;
    EXPECT_EQ(child.error(), k.text);
  }
}

// ---- pump and tail ----

TEST(Pump, KeepsTheLast30LinesWithoutCarriageReturns) {
  TempDir t;
  auto tail = new_tail();
  {
    std::lock_guard g(tail->mu);
    tail->lines.push_back("left over from an older child");
  }
  auto run = start("print31.sh", t.path(), tail);
  ASSERT_TRUE(qvtest::wait_for([&] { return qvtest::tail_has(tail, "line 31"); }));
  gw::shutdown(run.child, 2s, "");

  std::string expected;
  for (int i = 2; i <= 31; ++i) {
    if (i > 2) expected += '\n';
    expected += "line " + std::to_string(i);
  }
  EXPECT_EQ(gw::tail_text(tail), expected);

  std::string log;
  for (int i = 1; i <= 31; ++i) log += "line " + std::to_string(i) + "\n";
  EXPECT_EQ(qvtest::read_text(t / "logs/gateway.log"), log);
}

TEST(Pump, TailTextOfNothingIsEmpty) { EXPECT_EQ(gw::tail_text(new_tail()), ""); }

// A gateway dies of a closed pipe (EPIPE), so the pump drains on and writes what is not UTF-8 as
// U+FFFD, in the log and in the tail.
TEST(Pump, ALineThatIsNotUtf8IsWrittenLossilyAndThePumpDrainsOn) {
  TempDir t;
  auto tail = new_tail();
  auto run = start("bad_utf8.py", t.path(), tail);
  // gateway.log holds every line of both streams; the 30-line tail may already have dropped the
  // stderr verdict when the stdout pump delivers its lines after it.
  const auto log_has = [&](const char* line) {
    return qvtest::read_text(t / "logs/gateway.log").find(line) != std::string::npos;
  };
  ASSERT_TRUE(qvtest::wait_for([&] { return log_has("all written\n") || log_has("stdout closed\n"); }, 30s));
  ASSERT_TRUE(qvtest::wait_for([&] { return log_has("after 200\n"); }, 30s));
  gw::shutdown(run.child, 2s, "");
  EXPECT_TRUE(log_has("all written\n"));
  EXPECT_FALSE(log_has("stdout closed\n"));
  EXPECT_TRUE(qvtest::tail_has(tail, "after 200"));

  // The stderr verdict lands anywhere among the stdout lines: the check reads stdout's alone.
  std::string log = qvtest::read_text(t / "logs/gateway.log");
  log.erase(log.find("all written\n"), std::string_view("all written\n").size());
  const std::string lossy = "before\n\xEF\xBF\xBD\xEF\xBF\xBD\nafter 1\n";
  EXPECT_NE(log.find(lossy), std::string::npos) << log.substr(0, 60);
  EXPECT_EQ(qv::policy::utf8_lossy(log), log);
}

TEST(Pump, AnUnopenableLogStillFillsTheTail) {
  TempDir t;
  fs::create_directories(t / "logs/gateway.log");  // the name is taken by a directory
  auto tail = new_tail();
  auto run = start("print31.sh", t.path(), tail);
  EXPECT_TRUE(qvtest::wait_for([&] { return qvtest::tail_has(tail, "line 31"); }));
  gw::shutdown(run.child, 2s, "");
  EXPECT_EQ(qvtest::tail_lines(tail).size(), 30u);
}

// A full disk, played by the file-size limit: the shell hears once when output starts to be lost
// and once, with the count, when the log takes it again; the log marks the gap.
TEST(Pump, OutputLostToAFullDiskIsReportedWhenItStartsAndWhenItEnds) {
  TempDir t;
  std::vector<std::string> notes;
  gw::LogFile log(t / "gateway.log", gw::kLogCap, [&](std::string_view l) { notes.emplace_back(l); });
  const std::string line = std::string(100, 'x') + "\n";
  log.write_lines(line.data(), line.size());

  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto* const before = ::signal(SIGXFSZ, SIG_IGN);
  const rlimit full{150, old.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &full), 0);
  for (int i = 0; i < 3; ++i) log.write_lines(line.data(), line.size());  // 49 bytes fit, 254 do not
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  ::signal(SIGXFSZ, before);
  EXPECT_EQ(notes, std::vector<std::string>{fmt::format(fmt::runtime(qv::texts::gateway::kOutputDropping),
                                                        qv::process::os_error_text(EFBIG))});

  log.write_lines(line.data(), line.size());
  const auto back = fmt::format(fmt::runtime(qv::texts::gateway::kOutputDropped), 254);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[1], back);
  const auto text = qvtest::read_text(t / "gateway.log");
  EXPECT_EQ(text, line + line.substr(0, 49) + "\n" + back + "\n" + line);
  log.write_lines(line.data(), line.size());
  EXPECT_EQ(notes.size(), 2u);
}

TEST(Spawn, RotatesALogAboveFiveMebibytes) {
  struct Case {
    std::uintmax_t size;
    bool rotated;
  } cases[] = {{5'242'880, false}, {5'242'881, true}};
  for (const auto& k : cases) {
    TempDir t;
    const fs::path log = t / "logs/gateway.log";
    qvtest::write_file(t / "logs/gateway.log.1", "older generation\n");
    qvtest::write_file(log, std::string(k.size, 'x'));
    auto tail = new_tail();
    auto run = start("print31.sh", t.path(), tail);
    ASSERT_TRUE(qvtest::wait_for([&] { return qvtest::tail_has(tail, "line 31"); }));
    gw::shutdown(run.child, 2s, "");
    const std::string older = qvtest::read_text(t / "logs/gateway.log.1");
    if (k.rotated) {
      EXPECT_EQ(older.size(), k.size);
      EXPECT_EQ(qvtest::read_text(log).rfind("line 1\n", 0), 0u) << "the new run starts a fresh file";
    } else {
      // Kept at the start, so the run's first lines went into it; passing the cap, it was then
      // rotated while the gateway wrote.
      EXPECT_EQ(older.find_first_not_of('x'), k.size);
      EXPECT_EQ(older.compare(k.size, 7, "line 1\n"), 0);
    }
  }
}

// The pump reads in large batches; lines split across reads, longer than a read, or cut in the
// middle of a character must come out the same as whole ones.
TEST(Pump, LinesAcrossReads) {
  const std::string kFFFD = "\xEF\xBF\xBD";
  struct Case {
    std::vector<std::string> writes;
    std::vector<std::string> tail;
    std::string log;
  } cases[] = {
      {{"a\r\nb", "c\n"}, {"a", "bc"}, "a\nbc\n"},
      {{std::string(200'000, 'x'), std::string(1000, 'y') + "\nz\n"},
       {std::string(gw::OutputTail::kMaxLineBytes, 'x') +
            fmt::format(fmt::runtime(qv::texts::gateway::kLineCut), 201'000 - gw::OutputTail::kMaxLineBytes),
        "z"},
       std::string(200'000, 'x') + std::string(1000, 'y') + "\nz\n"},
      {{"\xe4\xb8", "\xad\n"}, {"\xe4\xb8\xad"}, "\xe4\xb8\xad\n"},
      {{"a\rb\r\r\n\r\n"}, {"a\rb\r", ""}, "a\rb\r\n\n"},
      // What is not UTF-8 becomes U+FFFD, one per maximal invalid piece, and the lines go on.
      {{"ok\n\xff\nlater\n"}, {"ok", "\xEF\xBF\xBD", "later"}, "ok\n\xEF\xBF\xBD\nlater\n"},
      {{"ok\n\xed\xa0\x80\r\n"}, {"ok", kFFFD + kFFFD + kFFFD}, "ok\n" + kFFFD + kFFFD + kFFFD + "\n"},  // a surrogate
      {{"a\xe4\xb8", "\nb\n"}, {"a\xEF\xBF\xBD", "b"}, "a\xEF\xBF\xBD\nb\n"},  // cut short by the line end
      {{"first\n", "no newline at the end"}, {"first", "no newline at the end"}, "first\nno newline at the end\n"},
  };
  for (const auto& k : cases) {
    TempDir t;
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    std::thread writer([&] {
      for (const auto& w : k.writes) {
        for (std::size_t off = 0; off < w.size();) {
          ssize_t n = ::write(p[1], w.data() + off, w.size() - off);
          if (n <= 0) break;
          off += static_cast<std::size_t>(n);
        }
        std::this_thread::sleep_for(20ms);
      }
      ::close(p[1]);
    });
    auto tail = new_tail();
    gw::pump(p[0], t / "gateway.log", tail);
    writer.join();
    EXPECT_EQ(qvtest::tail_lines(tail), k.tail) << k.writes[0].substr(0, 20);
    EXPECT_EQ(qvtest::read_text(t / "gateway.log"), k.log) << k.writes[0].substr(0, 20);
  }
}

long peak_rss_kib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

std::string cut_note(std::size_t bytes) { return fmt::format(fmt::runtime(qv::texts::gateway::kLineCut), bytes); }

// A line of tens of MB (a gateway dumping a blob) costs neither memory nor the error page: the log
// keeps its first kMaxLogLineBytes, the tail its first 4 KiB, each saying how much was cut, and
// the cut never splits a character.
TEST(Pump, LongLinesAreCutAndSaySo) {
  TempDir t;
  const std::size_t big = 40u << 20;
  const std::string han = "\xe4\xb8\xad";  // 3 bytes: 4096 and 1 MiB are no multiples of it
  std::string line;
  line.reserve(big + 3);
  while (line.size() < big) line += han;
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  std::thread writer([&] {
    const std::string rest = "\nshort\n" + line.substr(0, 4998);  // the last one without "\n"
    const std::string* writes[] = {&line, &rest};
    for (const std::string* w : writes)
      for (std::size_t off = 0; off < w->size();) {
        ssize_t n = ::write(p[1], w->data() + off, std::min<std::size_t>(w->size() - off, 1 << 20));
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
    ::close(p[1]);
  });
  auto tail = new_tail();
  const long before = peak_rss_kib();
  gw::pump(p[0], t / "gateway.log", tail);
  writer.join();
  EXPECT_LT(peak_rss_kib() - before, 24 * 1024) << "KiB more at the peak while pumping a 40 MiB line";

  const std::size_t log_keep = gw::kMaxLogLineBytes / 3 * 3, tail_keep = gw::OutputTail::kMaxLineBytes / 3 * 3;
  const auto lines = qvtest::tail_lines(tail);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], line.substr(0, tail_keep) + cut_note(line.size() - tail_keep));
  EXPECT_EQ(lines[1], "short");
  EXPECT_EQ(lines[2], line.substr(0, tail_keep) + cut_note(4998 - tail_keep));
  EXPECT_EQ(qvtest::read_text(t / "gateway.log"),
            line.substr(0, log_keep) + cut_note(line.size() - log_keep) + "\nshort\n" + line.substr(0, 4998) + "\n");
}

// A flooding gateway on both streams: gateway.log is rotated whenever it passes its cap, one older
// generation is kept, and every line in both files is whole (the two pumps share the file).
TEST(Pump, TheLogIsRotatedWhileTheGatewayWrites) {
  TempDir t;
  ::setenv("QV_FAKE_FLOOD_BYTES", std::to_string(7u << 20).c_str(), 1);
  auto tail = new_tail();
  auto run = start("flood.py", t.path(), tail);
  ::unsetenv("QV_FAKE_FLOOD_BYTES");
  const fs::path log = t / "logs/gateway.log", older = t / "logs/gateway.log.1";
  // Once both streams' last lines are in the files, everything before them is too. Not the 30-line
  // tail: the pump that lags may push the other stream's last line out of it. The older generation
  // is read first, so a rotation between the two reads can only hide a line, never count it twice.
  const auto done_lines = [&] {
    std::size_t n = 0;
    for (const fs::path& f : {older, log}) {
      const auto text = qvtest::read_text(f);
      for (auto p = text.find("flood done\n"); p != std::string::npos; p = text.find("flood done\n", p + 1)) ++n;
    }
    return n;
  };
  ASSERT_TRUE(qvtest::wait_for([&] { return done_lines() == 2; }, 60s)) << done_lines();
  gw::shutdown(run.child, 2s, "");

  ASSERT_TRUE(fs::exists(older)) << "never rotated: " << fs::file_size(log) << " bytes";
  const std::uintmax_t slack = 1u << 20;  // the write that passed the cap
  EXPECT_LE(fs::file_size(older), gw::kLogCap + slack);
  EXPECT_LE(fs::file_size(log), gw::kLogCap + slack);

  // "out 00000123 xxx…" (60 x) as flood.py writes them.
  auto whole = [](const std::string& l) {
    if (l == "flood done") return true;
    if (l.size() != 73 || (l.compare(0, 4, "out ") != 0 && l.compare(0, 4, "err ") != 0) || l[12] != ' ') return false;
    return std::all_of(l.begin() + 4, l.begin() + 12, [](char c) { return c >= '0' && c <= '9'; }) &&
           l.find_first_not_of('x', 13) == std::string::npos;
  };
  std::map<std::string, long> last;  // stream -> last number seen, which only grows
  for (const fs::path& f : {older, log}) {
    std::istringstream in(qvtest::read_text(f));
    std::string l;
    while (std::getline(in, l)) {
      ASSERT_TRUE(whole(l)) << f << ": " << l.substr(0, 100);
      if (l == "flood done") continue;
      const long n = std::stol(l.substr(4, 8));
      auto [it, fresh] = last.emplace(l.substr(0, 3), n);
      if (!fresh) {
        EXPECT_GT(n, it->second) << f;
        it->second = n;
      }
    }
  }
  EXPECT_NE(qvtest::read_text(log).find("flood done\n"), std::string::npos);
}

// ---- shutdown ----

TEST(Shutdown, KillsAGatewayThatIgnoresEndOfInputTogetherWithItsChild) {
  TempDir t;
  auto tail = new_tail();
  auto run = start("ignore_stdin.sh", t.path(), tail);
  ASSERT_TRUE(qvtest::wait_for([&] { return qvtest::tail_has(tail, "started"); }));
  const pid_t grandchild = std::stoi(qvtest::read_text(t / "grandchild.pid"));

  const auto t0 = std::chrono::steady_clock::now();
  gw::shutdown(run.child, 300ms, "");
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 2s);

  auto st = run.child.try_wait();  // already reaped by shutdown
  ASSERT_TRUE(st && st.value());
  EXPECT_EQ(st.value()->signal, SIGKILL);
  EXPECT_TRUE(qvtest::wait_for([&] { return qvtest::process_gone(grandchild); }))
      << "the gateway's own child outlived it";
}

TEST(Shutdown, ReapsAGatewayThatLeavesWithinTheGracePeriod) {
  TempDir t;
  auto tail = new_tail();
  auto run = start("slow_exit.sh", t.path(), tail);
  const auto t0 = std::chrono::steady_clock::now();
  gw::shutdown(run.child, 2s, "");
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 1500ms);
  auto st = run.child.try_wait();
  ASSERT_TRUE(st && st.value());
  EXPECT_EQ(st.value()->code, 0);
  EXPECT_FALSE(st.value()->signal);
}

// Another child started while the gateway runs (think: a Docker probe) must not keep the
// gateway's input open, or closing it would no longer stop the gateway.
TEST(Shutdown, ClosingInputStopsTheGatewayWhileAnotherChildRuns) {
  TempDir t;
  auto tail = new_tail();
  auto run = start("silent.sh", t.path(), tail);

  qv::process::Command probe;
  probe.program = "/bin/sleep";
  probe.args = {"30"};
  auto other = qv::process::spawn(probe);
  ASSERT_TRUE(other) << other.error();

  run.child.close_stdin();
  EXPECT_TRUE(qvtest::wait_for([&] { return exited(run.child); }, 3s));
  gw::shutdown(run.child, 0ms, "");  // reaps, kills only if the wait above failed
  EXPECT_EQ(run.child.try_wait().value()->code, 0);

  other.value().kill();
  other.value().wait();
}
