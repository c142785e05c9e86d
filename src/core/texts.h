/*
 * Holds every text the shell shows or logs as a plain C string, grouped into namespaces by the
 * part that uses it. Positional "{}" slots are filled by fmt at run time, so a caller must pass
 * exactly as many values as there are slots, in the order they appear. The app group uses named
 * slots instead. The later groups are the messages for input refused or cut by a size or format
 * limit.
 */
#pragma once
// Every text the shell shows a user or writes to its log, in one place. "{}" marks a value filled
// in at run time (fmt syntax). The end-to-end tests read their expectations from this file too.

namespace qv::texts::gateway {
// One slot: the executable's path.
inline constexpr const char* kNoResources = "应用包不完整:找不到资源目录(可执行文件 {})";
inline constexpr const char* kNoAppDir = "找不到应用目录";
// Two slots. The first reads as the missing piece, such as kPartScript or kPartNode; the second
// goes inside the parentheses.
inline constexpr const char* kBundleIncomplete = "应用包不完整:缺少{}({})";
inline constexpr const char* kPartScript = "网关脚本";
inline constexpr const char* kPartNode = "Node 运行时";
inline constexpr const char* kDataDirFailed = "创建数据目录失败:{}";
inline constexpr const char* kLogsDirFailed = "创建日志目录失败:{}";
// Two slots: the first goes in the parentheses, the second after the colon.
inline constexpr const char* kSpawnFailed = "启动网关失败({}):{}";
inline constexpr const char* kBadResponse = "响应格式不对";
// The exit code goes first. The second slot starts on a new line, so a multi-line value keeps its
// own lines.
inline constexpr const char* kExitedEarly = "网关启动失败(退出码 {}):\n{}";
inline constexpr const char* kSignal = "信号";
inline constexpr const char* kNoToken = "读不到令牌:{}";
// The only slot is the byte limit, so the message never repeats the rejected file content.
inline constexpr const char* kTokenUnusable = "令牌文件里的内容不能用作控制台令牌(要求:不含空白的可打印 ASCII,最长 {} 字节)";
// The seconds waited come first, then a second text on the next line.
inline constexpr const char* kNotReady = "网关 {} 秒内没有就绪。\n{}";
inline constexpr const char* kWaitCancelled = "不再等待网关就绪(外壳正在退出)";
}  // namespace qv::texts::gateway

namespace qv::texts::docker {
// Has no slots and no braces, so it reads the same whether or not it passes through fmt.
inline constexpr const char* kWizard =
    "Quorvel 用 Docker 给助手一个隔离的沙盒(无网络、只读根、权限全砍)和浏览器工具。\n没有 Docker 也能用:助手会直接在本机进程里运行——没有沙盒隔离,网页浏览工具关闭,外联和写操作仍按权限设置走审批(对外写默认每次询问),并记入审计。\n装好并启动 Docker 后重新检测即可;或者先不用,以后随时可以装(装好重启 Quorvel 就会自动用上)。";
inline constexpr const char* kReasonNotRunning = "检测到 Docker,但它还没有启动。";
inline constexpr const char* kReasonNotInstalled = "没有检测到 Docker。";
inline constexpr const char* kLogContinue = "Docker 向导:用户选了「先不用 Docker,继续」(无沙盒隔离),已记住";
inline constexpr const char* kLogReady = "Docker 向导:Docker 已就绪,继续启动";
inline constexpr const char* kLogState = "Docker 向导:{}";
inline constexpr const char* kLogOpen = "Docker 向导:打开 {}";
}  // namespace qv::texts::docker

namespace qv::texts::shell {
inline constexpr const char* kSupStart = "supervise: 开始";
inline constexpr const char* kStarting = "正在启动本地服务……";
inline constexpr const char* kSupSplashSet = "supervise: 已设置启动页";
inline constexpr const char* kSupRuntime = "supervise: 运行时 node={} qv={}";
inline constexpr const char* kSupResolveFailed = "supervise: 解析运行时失败 {}";
inline constexpr const char* kSupSpawnFailed = "supervise: spawn 失败 {}";
inline constexpr const char* kSupSpawned = "supervise: 已起网关 pid={}";
inline constexpr const char* kSupUpgrade = "supervise: 网关在升级数据库(发现升级进行中标记),放宽等待上限";
inline constexpr const char* kUpgrading = "正在升级数据库(升级前已自动备份),请不要关闭……";
inline constexpr const char* kSupReadyFailed = "supervise: 等待就绪失败 {}";
inline constexpr const char* kSupReady = "supervise: 网关就绪 port={}";
inline constexpr const char* kSupQuitWhileStarting = "supervise: 退出时网关还没就绪,按退出流程停止它";
inline constexpr const char* kTitleNotIsolated = "Quorvel — 无沙盒隔离";
inline constexpr const char* kSandboxIsolated = "沙盒:isolated={}";
inline constexpr const char* kHandoverServed = "窗口:启动页自己取走了控制台地址(location.replace,不留历史)";
inline constexpr const char* kHandoverNative = "窗口:启动页没来取控制台地址,改用原生导航";
inline constexpr const char* kRestarting = "本地服务意外退出,正在重启……";
inline constexpr const char* kRepeatedExit = "本地服务反复退出。\n{}";
inline constexpr const char* kQuitDuplicate = "退出:已有一个退出流程在进行,忽略重复请求";
inline constexpr const char* kQuitTasks = "退出:有 {} 个任务在跑,弹确认";
inline constexpr const char* kQuitTitle = "退出 Quorvel";
// Two slots in order: the number of tasks running or queued, then the seconds allowed for running
// tasks to finish.
inline constexpr const char* kQuitMessage = "有 {} 个任务正在运行或排队。退出时会先等在跑的任务收尾(最多约 {} 秒),没收完的会被中断;排队的和被中断的,下次启动会接着跑。仍要退出吗?";
inline constexpr const char* kQuitConfirm = "退出";
inline constexpr const char* kQuitCancel = "取消";
inline constexpr const char* kQuitChoice = "退出:确认框结果 {}";
inline constexpr const char* kQuitDone = "退出:收尾完成";
}  // namespace qv::texts::shell

namespace qv::texts::window {
inline constexpr const char* kShowLine = "窗口:显示并带到前台";
inline constexpr const char* kHidePlain = "窗口:关闭请求 → 隐藏(后台继续运行)";
inline constexpr const char* kHideDuplicate = "窗口:关闭请求(全屏):已经在等退出全屏,忽略重复的请求";
inline constexpr const char* kHideFsStart = "窗口:关闭请求(全屏)→ 先退出全屏,等过渡结束再隐藏";
inline constexpr const char* kReshown = "窗口:等退出全屏期间窗口被重新显示,不再隐藏({} ms)";
// The slot is the number of milliseconds already waited.
inline constexpr const char* kStuck = "窗口:{} ms 后仍在全屏,不隐藏(隐藏会留下黑屏);保持窗口可见";
// Two slots: the milliseconds waited, then a second value inside the parentheses.
inline constexpr const char* kHidden = "窗口:已退出全屏({} ms,{})→ 隐藏(后台继续运行)";
}  // namespace qv::texts::window

namespace qv::texts::app {
// Uses the named slots {before} and {after}, so the caller must pass named arguments with exactly
// these names; positional values do not fill them.
inline constexpr const char* kSwipeLine = "窗口:触控板滑动返回 allowsBackForwardNavigationGestures {before} → {after}";
// Named slot {status}; it must be passed as a named argument, like the swipe line above.
inline constexpr const char* kSetupLine = "setup: 窗口已创建,启动网关监督;登录项状态 {status}";
// Named slot {flag}; it must be passed as a named argument.
inline constexpr const char* kReopenLine = "Dock/重新打开事件(有可见窗口:{flag})";
inline constexpr const char* kBuildFailed = "构建 Quorvel 外壳失败";
inline constexpr const char* kSetupPanic = "启动步骤出了内部错误(详见 shell.log 的 panic 行)";
inline constexpr const char* kCommandPanic = "命令出了内部错误";
}  // namespace qv::texts::app

// ---- bounded against a hostile or broken gateway ----

namespace qv::texts::files {
inline constexpr const char* kNotRegular = "不是普通文件";
// The slot is the byte limit, not the file's actual size.
inline constexpr const char* kTooLarge = "文件超过 {} 字节";
}  // namespace qv::texts::files

namespace qv::texts::gateway {
inline constexpr const char* kConsoleUnusable = "console.json 不能用:{}";
inline constexpr const char* kAnswerTooLarge = "网关的回答超过 {} 字节";
inline constexpr const char* kAnswerTooSlow = "网关没有在时限内答完";
// Two slots: the reason, then a second text on its own line.
inline constexpr const char* kRootUnusable = "网关首页的回答不能用:{}\n{}";
// The slot is the byte limit a token may have.
inline constexpr const char* kTokenRefused = "令牌不能放进请求头(要求:不含空白的可打印 ASCII,最长 {} 字节)";
inline constexpr const char* kClientRefused = "客户端名称不能放进请求头";
// Marks a line of gateway output that was cut: in gateway.log and in the output tail.
inline constexpr const char* kLineCut = "……(这一行太长,截去了 {} 字节)";
}  // namespace qv::texts::gateway

namespace qv::texts::docker {
inline constexpr const char* kLogPrefsUnusable = "Docker 向导:shell-prefs.json 不能用({}),按没有选过处理";
}  // namespace qv::texts::docker

namespace qv::texts::splash {
// Put in the middle of a status message that was too long for the splash page.
inline constexpr const char* kMessageCut = "\n……(消息太长,中间省略了 {} 字节)……\n";
}  // namespace qv::texts::splash

namespace qv::texts::window {
// Two slots in order: the state file, then the reason it was rejected.
inline constexpr const char* kStateUnusable = "窗口状态文件 {} 不能用:{}";
}  // namespace qv::texts::window
