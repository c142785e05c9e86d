// The supervisor against the in-memory platform, with fake gateways as real child processes.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "app/commands.h"
#include "app/early_start.h"
#include "app/quit.h"
#include "app/splash.h"
#include "app/supervisor.h"
#include "core/base/texts.h"
#include "core/hosting/guardian.h"
#include "core/web/splash_fragment.h"
#include "support/app_fixture.h"

using namespace qvtest;
using namespace std::chrono_literals;

namespace {

constexpr const char* kToken = "fake-token-0123456789";

std::string answer(FakeApp& app, const std::shared_ptr<qv::Shared>& sh, const char* cmd) {
  auto r = qv::handle_command(app, sh, cmd);
  return r ? r->json : "<unhandled>";
}

// Plays the splash page: asks console_target until it gets an address.
class Page {
 public:
  Page(FakeApp& app, std::shared_ptr<qv::Shared> sh) : app_(app), sh_(std::move(sh)), t_([this] {
    while (!stop_) {
      if (answer(app_, sh_, "console_target") != "null") ++served_;
      std::this_thread::sleep_for(20ms);
    }
  }) {}
  ~Page() {
    stop_ = true;
    t_.join();
  }
  int served() const { return served_; }

 private:
  FakeApp& app_;
  std::shared_ptr<qv::Shared> sh_;
  std::atomic<bool> stop_{false};
  std::atomic<int> served_{0};
  std::thread t_;
};

std::uint16_t ready_port(const std::string& log) {
  const std::string key = "supervise: 网关就绪 port=";
  const auto pos = log.rfind(key);
  return pos == std::string::npos ? 0 : static_cast<std::uint16_t>(std::stoi(log.substr(pos + key.size())));
}

}  // namespace

TEST_F(AppTest, StartsTheGatewayAndNavigatesWhenThePageDoesNotAsk) {
  EXPECT_EQ(answer(*app, sh, "console_target"), "null");
  qv::start_gateway(*app, sh);
  ASSERT_TRUE(wait_log("窗口:启动页没来取控制台地址,改用原生导航")) << log();
  const auto port = ready_port(log());
  ASSERT_NE(port, 0);

  const auto st = statuses(*win);
  ASSERT_FALSE(st.empty());
  EXPECT_EQ(st.front().kind, "starting");
  EXPECT_EQ(st.front().msg, "正在启动本地服务……");
  EXPECT_EQ(win->count(fmt::format("navigate:http://127.0.0.1:{}/#token={}", port, kToken)), 1u);
  EXPECT_EQ(win->count("title:Quorvel"), 1u);
  EXPECT_EQ(sh->console.published_port(), port);

  const auto l = log();
  for (const char* line : {"supervise: 开始", "supervise: 已设置启动页", "supervise: 运行时 node=",
                           "supervise: 已起网关 pid=", "沙盒:isolated=None"})
    EXPECT_NE(l.find(line), std::string::npos) << line;
  // Only now does console_target answer, and the token never reaches the log.
  EXPECT_EQ(answer(*app, sh, "console_target"), fmt::format("\"http://127.0.0.1:{}/#token={}\"", port, kToken));
  EXPECT_EQ(l.find(kToken), std::string::npos);
}

// The first stage started the gateway before the window stage: the supervisor takes that child
// over (no second gateway) and writes the lines of the steps it did not take itself, in order.
TEST_F(AppTest, TakesOverTheGatewayTheFirstStageStarted) {
  qv::start_gateway_early(sh);
  ASSERT_TRUE(wait_for([] { return child_processes().size() == 1; }, 10s));
  const pid_t early = child_processes().front();
  EXPECT_EQ(log_count("supervise:"), 0u);  // nothing is written before the supervisor takes over

  qv::start_gateway(*app, sh);
  ASSERT_TRUE(wait_log("窗口:启动页没来取控制台地址,改用原生导航")) << log();
  EXPECT_EQ(child_processes(), std::vector<pid_t>{early});
  EXPECT_EQ(log_count("supervise: 已起网关 pid="), 1u);
  const auto l = log();
  std::size_t at = 0;
  for (const std::string& line : std::vector<std::string>{"supervise: 开始", "supervise: 已设置启动页", "supervise: 运行时 node=",
                                                          "supervise: 已起网关 pid=" + std::to_string(early),
                                                          "supervise: 网关就绪"}) {
    const auto found = l.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << l;
    at = found + line.size();
  }
  EXPECT_EQ(sh->console.published_port(), ready_port(l));
}

TEST_F(AppTest, ThePageTakesTheAddressItselfAndTheTitleFollowsIsolation) {
  ::setenv("QV_FAKE_LOCK", R"({"enabled":true})", 1);
  ::setenv("QV_FAKE_OVERVIEW", R"({"counts":{},"sandbox":{"isolated":false}})", 1);
  Page page(*app, sh);
  qv::start_gateway(*app, sh);
  ASSERT_TRUE(wait_log("窗口:启动页自己取走了控制台地址(location.replace,不留历史)")) << log();
  const auto port = ready_port(log());
  EXPECT_EQ(answer(*app, sh, "console_target"), fmt::format("\"http://127.0.0.1:{}/\"", port));  // lock on: no token
  EXPECT_EQ(win->count("navigate:http"), 0u);
  EXPECT_EQ(win->count("title:Quorvel — 无沙盒隔离"), 1u);
  EXPECT_TRUE(wait_log("沙盒:isolated=Some(false)"));
}

TEST_F(AppTest, RestartsThreeTimesThenGivesUpWithTheLastLines) {
  ::setenv("QV_FAKE_EXIT_AFTER", "0.2", 1);
  Page page(*app, sh);
  qv::start_gateway(*app, sh);
  ASSERT_TRUE(wait_for([&] { return !statuses(*win).empty() && statuses(*win).back().kind == "error"; }, 60s)) << log();
  ASSERT_TRUE(wait_for([&] { return !sh->supervisor_started; }));

  EXPECT_EQ(log_count("supervise: 网关就绪"), 4u);
  std::size_t restarting = 0;
  for (const auto& s : statuses(*win)) restarting += s.msg == "本地服务意外退出,正在重启……";
  EXPECT_EQ(restarting, 3u);
  const auto err = statuses(*win).back().msg;
  EXPECT_EQ(err.rfind("本地服务反复退出。\nlistening on 127.0.0.1:", 0), 0u) << err;
  EXPECT_GE(win->count("show"), 1u);  // an error is shown even to a hidden window
  EXPECT_FALSE(sh->console.target().has_value());

  // The budget outlives the supervisor: a retry whose gateway ends again gives up at once.
  qv::handle_command(*app, sh, "retry_start");
  ASSERT_TRUE(wait_log("supervise: 网关就绪", 20s, 5));
  ASSERT_TRUE(wait_for([&] { return !sh->supervisor_started; }, 20s));
  EXPECT_EQ(log_count("supervise: 开始"), 5u);
  EXPECT_EQ(statuses(*win).back().kind, "error");
}

// A last output line of tens of MB used to keep the error page from ever showing: the tail cuts
// it and says so, and the page gets a message of bounded size.
TEST_F(AppTest, AHugeLastLineStillEndsInTheErrorPage) {
  constexpr std::size_t kHuge = 20u << 20;
  ::setenv("QV_FAKE_EXIT_AFTER", "0.2", 1);
  ::setenv("QV_FAKE_LAST_LINE_BYTES", std::to_string(kHuge).c_str(), 1);
  Page page(*app, sh);
  qv::start_gateway(*app, sh);
  ASSERT_TRUE(wait_for([&] { return !statuses(*win).empty() && statuses(*win).back().kind == "error"; }, 60s)) << log();
  const auto err = statuses(*win).back().msg;
  EXPECT_EQ(err.rfind("本地服务反复退出。\nlistening on 127.0.0.1:", 0), 0u) << err.substr(0, 100);
  EXPECT_LE(err.size(), qv::policy::kMaxSplashMessageBytes);
  const std::string cut = std::string(qv::gateway::OutputTail::kMaxLineBytes, 'x') +
                          fmt::format(fmt::runtime(qv::texts::gateway::kLineCut), kHuge - qv::gateway::OutputTail::kMaxLineBytes);
  EXPECT_EQ(err.substr(err.size() - std::min(err.size(), cut.size())), cut);
}

TEST_F(AppTest, AStartFailureShowsItsTextAndARetryStartsAgain) {
  ::setenv("QV_NODE", fake("exit1.sh").c_str(), 1);
  qv::start_gateway(*app, sh);
  ASSERT_TRUE(wait_for([&] { return !sh->supervisor_started; }, 20s));
  ASSERT_FALSE(statuses(*win).empty());
  const auto st = statuses(*win).back();
  EXPECT_EQ(st.kind, "error");
  EXPECT_EQ(st.msg.rfind("网关启动失败(退出码 1):\n", 0), 0u) << st.msg;
  EXPECT_NE(st.msg.find("fatal: no usable configuration"), std::string::npos);
  EXPECT_TRUE(wait_log("supervise: 等待就绪失败 网关启动失败(退出码 1)"));

  qv::handle_command(*app, sh, "retry_start");
  EXPECT_TRUE(wait_log("supervise: 开始", 10s, 2));
}

TEST_F(AppTest, RetryWhileASupervisorRunsChangesNothing) {
  qv::start_gateway(*app, sh);
  ASSERT_TRUE(wait_log("supervise: 网关就绪"));
  qv::handle_command(*app, sh, "retry_start");
  qv::start_gateway(*app, sh);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(log_count("supervise: 开始"), 1u);
}

TEST_F(AppTest, QuittingDuringTheWatchEndsTheSupervisorWithoutARestart) {
  qv::start_gateway(*app, sh);
  ASSERT_TRUE(wait_log("supervise: 网关就绪"));
  sh->quitting = true;
  ASSERT_TRUE(wait_for([&] { return !sh->supervisor_started; }, 10s));
  EXPECT_EQ(log_count("supervise: 开始"), 1u);
  EXPECT_TRUE(sh->console.target().has_value());  // left for the quit sequence to stop
}

// A stop (quit, exit, update) takes the record while the supervisor is between its look at
// `quitting` and its look at the record; `quitting` stays unset here, as the supervisor saw it.
// The record is the stop's: no clean-up after it (which would kill the gateway inside its graceful
// window), no "正在重启", no second start.
TEST_F(AppTest, ARecordAStopTookIsNotAnEndOfTheGateway) {
  ::setenv("QV_FAKE_WIND_DOWN", "1.5", 1);
  qv::start_gateway(*app, sh);
  ASSERT_TRUE(wait_log("supervise: 网关就绪"));
  sh->console.stop(15s);
  EXPECT_TRUE(fs::exists(data / "wound-down"));
  ASSERT_TRUE(wait_for([&] { return !sh->supervisor_started; }, 5s));
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(log_count("supervise: 开始"), 1u);
  EXPECT_EQ(log_count("supervise: 已起网关"), 1u);
  for (const auto& st : statuses(*win)) EXPECT_NE(st.msg, qv::texts::shell::kRestarting);
}

// A quit while the supervisor stops a stray gateway of this data folder (up to 3 s for one that
// ignores the polite signal) starts nothing afterwards.
TEST_F(AppTest, AQuitWhileAStrayGatewayIsStoppedStartsNothing) {
  const std::string tag = "qv-test-stray-" + std::to_string(::getpid());
  fs::create_directories(data);
  const pid_t stray = ::fork();
  ASSERT_GE(stray, 0);
  if (stray == 0) {
    ::setenv(qv::guardian::kTagVariable, tag.c_str(), 1);
    ::execl("/usr/bin/python3", "python3", "-c",
            "import signal,sys,time\nsignal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
            "open(sys.argv[2] + '/stray-deaf', 'w').close()\ntime.sleep(60)",
            "--data",
            data.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_TRUE(wait_for([&] { return fs::exists(data / "stray-deaf"); }, 10s));
  write_file(data / "console.json", fmt::format(R"({{"pid":{},"port":1}})", stray));

  qv::start_gateway(*app, sh);
  ASSERT_TRUE(wait_log("supervise: 运行时"));
  qv::begin_quit(*app, sh);
  ASSERT_TRUE(wait_log("退出:收尾完成"));
  ASSERT_TRUE(wait_for([&] { return !sh->supervisor_started; }, 10s));
  EXPECT_TRUE(wait_log("supervise: 上次留下的网关还在运行", 1s)) << log();
  EXPECT_EQ(log_count("supervise: 已起网关"), 0u) << log();
  int status = 0;
  EXPECT_EQ(::waitpid(stray, &status, 0), stray);
}

// ---- Docker gate (installed layout: the gate runs) ----

class DockerGateTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    ::unsetenv("QV_DEV_ROOT");
    state = tmp / "docker-state";
    write_file(state, "1");
    const auto docker = tmp / "docker";
    write_file(docker, "#!/bin/sh\necho probe >> " + (tmp / "probes").string() + "\nexit $(cat " + state.string() + ")\n");
    fs::permissions(docker, fs::perms::owner_all);
    ::setenv("QV_DOCKER_BIN", docker.c_str(), 1);
  }
  std::size_t probes() const {
    const auto t = read_text(tmp / "probes");
    return static_cast<std::size_t>(std::count(t.begin(), t.end(), '\n'));
  }
  fs::path state;
};

TEST_F(DockerGateTest, ShowsTheWizardUntilDockerAnswersAndRecheckProbesAtOnce) {
  qv::start_gateway(*app, sh);
  ASSERT_TRUE(wait_log("Docker 向导:not-running")) << log();
  ASSERT_TRUE(wait_for([&] { return !statuses(*win).empty(); }));
  EXPECT_EQ(statuses(*win).back().kind, "docker");
  EXPECT_EQ(statuses(*win).back().msg,
            std::string(qv::texts::docker::kReasonNotRunning) + "\n" + qv::texts::docker::kWizard);
  EXPECT_GE(win->count("show"), 1u);
  EXPECT_EQ(sh->docker_state.get(), qv::docker::DockerState::NotRunning);
  EXPECT_EQ(answer(*app, sh, "docker_open"), "null");

  // An unchanged result changes nothing on screen.
  std::this_thread::sleep_for(3500ms);
  EXPECT_GE(probes(), 2u);
  EXPECT_EQ(statuses(*win).size(), 1u);

  write_file(state, "0");
  const auto before = probes();
  qv::handle_command(*app, sh, "docker_recheck");
  ASSERT_TRUE(wait_log("Docker 向导:Docker 已就绪,继续启动", 1500ms)) << "recheck did not probe at once";
  EXPECT_EQ(probes(), before + 1);
  // Past the gate: the installed layout of a test binary has no gateway, which ends this start.
  EXPECT_TRUE(wait_log("supervise: 已设置启动页"));
  EXPECT_TRUE(wait_log("supervise: 解析运行时失败 应用包不完整"));
}

TEST_F(DockerGateTest, ContinueIsRememberedAndSkipsLaterGates) {
  qv::start_gateway(*app, sh);
  ASSERT_TRUE(wait_log("Docker 向导:not-running"));
  qv::handle_command(*app, sh, "docker_recheck");
  qv::handle_command(*app, sh, "docker_continue");  // the later answer wins
  ASSERT_TRUE(wait_log("Docker 向导:用户选了「先不用 Docker,继续」(无沙盒隔离),已记住")) << log();
  EXPECT_EQ(read_text(data / "shell-prefs.json"), R"({"dockerSkip":true,"v":1})");
  ASSERT_TRUE(wait_for([&] { return !sh->supervisor_started; }, 10s));

  const auto before = probes();
  qv::start_gateway(*app, sh);
  ASSERT_TRUE(wait_log("supervise: 已设置启动页", 10s, 2));
  EXPECT_EQ(probes(), before);
}

TEST_F(DockerGateTest, QuittingWhileTheWizardWaitsStartsNoGateway) {
  qv::start_gateway(*app, sh);
  ASSERT_TRUE(wait_log("Docker 向导:not-running"));
  sh->quitting = true;
  ASSERT_TRUE(wait_for([&] { return !sh->supervisor_started; }, 2s));
  EXPECT_EQ(log().find("supervise: 已设置启动页"), std::string::npos);
}

TEST_F(DockerGateTest, DockerThatAnswersAtOnceShowsNoWizardAndLogsNothing) {
  write_file(state, "0");
  qv::start_gateway(*app, sh);
  ASSERT_TRUE(wait_log("supervise: 已设置启动页"));
  EXPECT_EQ(log().find("Docker 向导"), std::string::npos);
  EXPECT_EQ(statuses(*win).front().kind, "starting");
  EXPECT_EQ(sh->docker_state.get(), qv::docker::DockerState::Ready);
}

TEST_F(AppTest, ARelativeDataDirectoryIsTheSameFolderForTheGateway) {
  const auto cwd = fs::current_path();
  fs::current_path(tmp.path());
  ::setenv("QV_DATA_DIR", "rel-data", 1);
  qv::start_gateway(*app, sh);
  const bool ready = wait_log("supervise: 网关就绪");
  fs::current_path(cwd);
  ASSERT_TRUE(ready) << log();
  // The gateway wrote its files where the shell looks for them, not in rel-data/rel-data.
  EXPECT_TRUE(fs::exists(tmp / "rel-data" / "console.json"));
  EXPECT_FALSE(fs::exists(tmp / "rel-data" / "rel-data"));
}

// ---- splash channel and page commands ----

TEST_F(AppTest, SplashStatusTravelsFormEncodedAndWithdrawsTheConsole) {
  sh->console.ready(qv::gateway::Running{kToken, data, {}, 4242});
  ASSERT_TRUE(sh->console.publish(false));
  const std::string msg = "a b&c=d#e\n<b>第二行</b> 100% *-._~";
  qv::set_splash(*sh, "starting", msg);
  EXPECT_FALSE(sh->console.published_port());
  EXPECT_FALSE(sh->console.serve());
  ASSERT_EQ(win->requests().size(), 1u);
  EXPECT_EQ(win->requests()[0],
            "navigate:qvapp://localhost/index.html#kind=starting&msg="
            "a+b%26c%3Dd%23e%0A%3Cb%3E%E7%AC%AC%E4%BA%8C%E8%A1%8C%3C%2Fb%3E+100%25+*-._%7E");
  EXPECT_EQ(statuses(*win).back().msg, msg);

  qv::set_splash(*sh, "docker", "x");
  EXPECT_EQ(win->count("show"), 0u);  // a docker status does not show the window by itself
  qv::set_splash(*sh, "error", "y");
  EXPECT_EQ(win->count("show"), 1u);
}

TEST_F(AppTest, SplashStatusBeforeTheAddressIsKnownOnlyWithdrawsTheConsole) {
  sh = std::make_shared<qv::Shared>();  // no window adopted yet
  sh->log.set(qv::ShellLog(data));
  sh->console.ready(qv::gateway::Running{kToken, data, {}, 4242});
  ASSERT_TRUE(sh->console.publish(false));
  qv::set_splash(*sh, "error", "boom");
  EXPECT_FALSE(sh->console.published_port());
  EXPECT_FALSE(sh->console.serve());
  EXPECT_TRUE(win->requests().empty());
}

// The gateway starts before the window exists: what it shows meanwhile waits for the window, which
// starts on the latest status; a status that comes while the window is being made is shown once
// the window's address is recorded.
TEST(SplashBeforeTheWindow, StatusAndTitleWaitForIt) {
  const std::string base = "qvapp://localhost/index.html";
  {
    FakeApp app;
    qv::Shared sh;
    qv::set_splash(sh, "error", "boom");
    sh.main.set_title("T");
    const auto path = sh.main.start_path("index.html");
    EXPECT_EQ(path, "index.html#kind=error&msg=boom");
    auto win = app.add_window("main");
    win->set_url("qvapp://localhost/" + path);
    sh.main.adopt(win, path);
    EXPECT_EQ(win->requests(), std::vector<std::string>{"title:T"});  // it started on that status
    EXPECT_EQ(sh.main.splash_url(), base);
    qv::set_splash(sh, "starting", "x");
    EXPECT_EQ(win->requests().back(), "navigate:" + base + "#kind=starting&msg=x");
  }
  {
    FakeApp app;
    qv::Shared sh;
    const auto path = sh.main.start_path("index.html");
    EXPECT_EQ(path, "index.html");
    qv::set_splash(sh, "starting", "x");  // after the start path was read, before the record
    auto win = app.add_window("main");
    win->set_url(base);
    sh.main.adopt(win, path);
    EXPECT_EQ(win->requests(), std::vector<std::string>{"navigate:" + base + "#kind=starting&msg=x"});
  }
}

// A crashed web process comes back on the splash page with the status it showed (an error keeps
// its text and so its buttons); before any status, on the bare page.
TEST(SplashBeforeTheWindow, CrashRecoveryKeepsTheCurrentStatus) {
  const std::string base = "qvapp://localhost/index.html";
  FakeApp app;
  qv::Shared sh;
  auto win = app.add_window("main");
  win->set_url(base);
  sh.main.adopt(win, "index.html");
  sh.main.recover_after_crash();
  EXPECT_EQ(win->requests().back(), "navigate:" + base);
  qv::set_splash(sh, "error", "网关起不来");
  win->clear_requests();
  sh.main.recover_after_crash();
  ASSERT_EQ(statuses(*win).size(), 1u);
  EXPECT_EQ(statuses(*win)[0].kind, "error");
  EXPECT_EQ(statuses(*win)[0].msg, "网关起不来");
}

TEST_F(AppTest, PageCommandsAnswerAndRecordTheirEffects) {
  EXPECT_EQ(answer(*app, sh, "ping"), "\"pong\"");
  EXPECT_EQ(answer(*app, sh, "no_such_command"), "<unhandled>");

  // Before any probe the download page is opened; an installed Docker opens its application.
  EXPECT_EQ(answer(*app, sh, "docker_open"), "null");
  sh->docker_state.set(qv::docker::DockerState::NotRunning);
  EXPECT_EQ(answer(*app, sh, "docker_open"), "null");
  const auto opened = app->opened();
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0], "https://www.docker.com/products/docker-desktop/");
  EXPECT_EQ(opened[1], "app:Docker");
  EXPECT_TRUE(wait_log("Docker 向导:打开 https://www.docker.com/products/docker-desktop/"));
  EXPECT_TRUE(wait_log("Docker 向导:打开 Docker"));

  EXPECT_EQ(answer(*app, sh, "open_logs"), "null");
  EXPECT_EQ(app->opened().back(), (data / "logs").string());
  EXPECT_TRUE(fs::is_directory(data / "logs"));
}
