/*
 * Holds the shell's user-facing and logged texts as compile-time constants, grouped into one
 * namespace per part of the shell. Most are fmt format strings, and callers fill their "{}" slots
 * in order, so the argument order must follow the slot order in the text. A literal brace in a
 * text passed through fmt has to be written "{{" or "}}". Most constants are const char*, but the
 * update_client group is std::string_view. Some names repeat across namespaces (kRejected,
 * kNotDirectory, kOk, kOn), and update_flow is opened twice, so its two blocks form one namespace
 * and cannot reuse a name between them.
 */
#pragma once
// Every text the shell shows a user or writes to its log, in one place. "{}" marks a value filled
// in at run time (fmt syntax). The end-to-end tests read their expectations from this file too.
#include <string_view>

namespace qv::texts::gateway {
// The slot takes the executable's path, shown in parentheses after the message.
inline constexpr const char* kNoResources = "应用包不完整:找不到资源目录(可执行文件 {})";
inline constexpr const char* kNoAppDir = "找不到应用目录";
// Two slots: the missing part comes first, then a parenthesized detail. The two phrases below are
// part names shaped to fit the first slot.
inline constexpr const char* kBundleIncomplete = "应用包不完整:缺少{}({})";
inline constexpr const char* kPartScript = "网关脚本";
inline constexpr const char* kPartNode = "Node 运行时";
inline constexpr const char* kDataDirFailed = "创建数据目录失败:{}";
inline constexpr const char* kLogsDirFailed = "创建日志目录失败:{}";
// Two slots: a parenthesized value first, then the error after the colon.
inline constexpr const char* kSpawnFailed = "启动网关失败({}):{}";
inline constexpr const char* kBadResponse = "响应格式不对";
// The exit code goes in the first slot. The second slot follows a newline, so multi-line gateway
// output stays readable below the headline.
inline constexpr const char* kExitedEarly = "网关启动失败(退出码 {}):\n{}";
// A bare word with no slot. It is a fragment sized for another text's slot, not a message of its
// own.
inline constexpr const char* kSignal = "信号";
inline constexpr const char* kNoToken = "读不到令牌:{}";
// The slot is the maximum token length in bytes. kTokenRefused below states the same rule, so a
// change to the limit or the allowed characters should keep both texts in agreement.
inline constexpr const char* kTokenUnusable = "令牌文件里的内容不能用作控制台令牌(要求:不含空白的可打印 ASCII,最长 {} 字节)";
// The first slot is a number of seconds. The second follows a newline and carries the detail.
inline constexpr const char* kNotReady = "网关 {} 秒内没有就绪。\n{}";
inline constexpr const char* kWaitCancelled = "不再等待网关就绪(外壳正在退出)";
inline constexpr const char* kConsoleUnusable = "console.json 不能用:{}";
inline constexpr const char* kAnswerTooLarge = "网关的回答超过 {} 字节";
inline constexpr const char* kAnswerTooSlow = "网关没有在时限内答完";
// Two slots: the reason after the colon, then a second block on its own line.
inline constexpr const char* kRootUnusable = "网关首页的回答不能用:{}\n{}";
inline constexpr const char* kTokenRefused = "令牌不能放进请求头(要求:不含空白的可打印 ASCII,最长 {} 字节)";
// No slot: unlike the token texts, it gives no length or character rule.
inline constexpr const char* kClientRefused = "客户端名称不能放进请求头";
// Marks a line of gateway output that was cut: in gateway.log and in the output tail.
inline constexpr const char* kLineCut = "……(这一行太长,截去了 {} 字节)";
// gateway.log could not be written (a full disk): one line when it starts, one when it works again.
inline constexpr const char* kOutputDropping = "网关输出写不进 gateway.log({}),写得进去之前的输出会丢掉";
// Pairs with kOutputDropping above: that one marks when drops begin, this one marks when writes
// succeed again. The slot is the number of bytes lost in between.
inline constexpr const char* kOutputDropped = "gateway.log 又能写了,期间丢掉了 {} 字节网关输出";
}  // namespace qv::texts::gateway

namespace qv::texts::docker {
// Three paragraphs separated by "\n" and no slot. Since it has no braces, it can go through fmt
// unchanged.
inline constexpr const char* kWizard =
    "Quorvel 用 Docker 给助手一个隔离的沙盒(无网络、只读根、权限全砍)和浏览器工具。\n没有 Docker 也能用:助手会直接在本机进程里运行——没有沙盒隔离,网页浏览工具关闭,外联和写操作仍按权限设置走审批(对外写默认每次询问),并记入审计。\n装好并启动 Docker 后重新检测即可;或者先不用,以后随时可以装(装好重启 Quorvel 就会自动用上)。";
inline constexpr const char* kReasonNotRunning = "检测到 Docker,但它还没有启动。";
inline constexpr const char* kReasonNotInstalled = "没有检测到 Docker。";
// No slot: the choice is recorded in full by the text itself. kLogState is the generic form,
// taking free text in its slot.
inline constexpr const char* kLogContinue = "Docker 向导:用户选了「先不用 Docker,继续」(无沙盒隔离),已记住";
inline constexpr const char* kLogReady = "Docker 向导:Docker 已就绪,继续启动";
inline constexpr const char* kLogState = "Docker 向导:{}";
inline constexpr const char* kLogOpen = "Docker 向导:打开 {}";
// The slot is the reason the prefs file could not be used. The text says the shell then acts as if
// no choice had been made.
inline constexpr const char* kLogPrefsUnusable = "Docker 向导:shell-prefs.json 不能用({}),按没有选过处理";
}  // namespace qv::texts::docker

namespace qv::texts::shell {
inline constexpr const char* kSupStart = "supervise: 开始";
inline constexpr const char* kStarting = "正在启动本地服务……";
inline constexpr const char* kSupSplashSet = "supervise: 已设置启动页";
// Two slots in order: the node value, then the qv value.
inline constexpr const char* kSupRuntime = "supervise: 运行时 node={} qv={}";
inline constexpr const char* kSupResolveFailed = "supervise: 解析运行时失败 {}";
inline constexpr const char* kSupSpawnFailed = "supervise: spawn 失败 {}";
inline constexpr const char* kSupSpawned = "supervise: 已起网关 pid={}";
// A log line paired with kUpgrading, the wording the user sees for the same event.
inline constexpr const char* kSupUpgrade = "supervise: 网关在升级数据库(发现升级进行中标记),放宽等待上限";
inline constexpr const char* kUpgrading = "正在升级数据库(升级前已自动备份),请不要关闭……";
inline constexpr const char* kSupReadyFailed = "supervise: 等待就绪失败 {}";
inline constexpr const char* kSupReady = "supervise: 网关就绪 port={}";
inline constexpr const char* kSupStray = "supervise: 上次留下的网关还在运行(pid={}),先停掉它";
inline constexpr const char* kSupQuitWhileStarting = "supervise: 退出时网关还没就绪,按退出流程停止它";
// A window title with no slot. The em dash is part of the title.
inline constexpr const char* kTitleNotIsolated = "Quorvel — 无沙盒隔离";
inline constexpr const char* kSandboxIsolated = "沙盒:isolated={}";
// This line and kHandoverNative are the two alternative outcomes of one handover, so a log shows
// exactly one of them per handover.
inline constexpr const char* kHandoverServed = "窗口:启动页自己取走了控制台地址(location.replace,不留历史)";
inline constexpr const char* kHandoverNative = "窗口:启动页没来取控制台地址,改用原生导航";
inline constexpr const char* kRestarting = "本地服务意外退出,正在重启……";
// The slot sits after a newline, so the appended detail starts on its own line.
inline constexpr const char* kRepeatedExit = "本地服务反复退出。\n{}";
inline constexpr const char* kQuitDuplicate = "退出:已有一个退出流程在进行,忽略重复请求";
inline constexpr const char* kQuitTasks = "退出:有 {} 个任务在跑,弹确认";
inline constexpr const char* kQuitTitle = "退出 Quorvel";
// Two slots: the number of running or queued tasks, then a wait limit in seconds. kRunningPrompt
// in update_flow uses the same pair.
inline constexpr const char* kQuitMessage = "有 {} 个任务正在运行或排队。退出时会先等在跑的任务收尾(最多约 {} 秒),没收完的会被中断;排队的和被中断的,下次启动会接着跑。仍要退出吗?";
inline constexpr const char* kQuitConfirm = "退出";
inline constexpr const char* kQuitCancel = "取消";
// The slot receives the dialog's result, logged as-is.
inline constexpr const char* kQuitChoice = "退出:确认框结果 {}";
inline constexpr const char* kQuitDone = "退出:收尾完成";
// The desktop session is ending: nobody is left to answer the question about running tasks.
inline constexpr const char* kQuitSessionEnd = "退出:桌面会话在结束({}),不再询问正在跑的任务,直接收尾";
// A phrase with no slot, naming one way the session ends. It fits the parenthesized slot of
// kQuitSessionEnd, as does kDisplayGone.
inline constexpr const char* kSessionBusGone = "会话总线断开";
inline constexpr const char* kDisplayGone = "图形显示断开";
// No slot: it logs that the confirmation dialog closed with the session, after which shutdown
// proceeds.
inline constexpr const char* kQuitDismissed = "退出:确认框随桌面会话结束关掉了,照常收尾";
}  // namespace qv::texts::shell

namespace qv::texts::window {
inline constexpr const char* kShowLine = "窗口:显示并带到前台";
inline constexpr const char* kWebProcessCrashed = "窗口:网页进程意外结束,回到启动页";
// The slot is how many seconds the window was hidden before the page and web process were
// released.
inline constexpr const char* kHibernated = "窗口:休眠,隐藏 {} 秒后释放了页面和网页进程";
inline constexpr const char* kHibernateDialog = "窗口:有对话框开着,暂不休眠";
inline constexpr const char* kHibernateFullScreen = "窗口:全屏中,暂不休眠";
inline constexpr const char* kWakeConsole = "窗口:唤醒,直接载入控制台";
inline constexpr const char* kWakeSplash = "窗口:唤醒,载入启动页";
inline constexpr const char* kHidePlain = "窗口:关闭请求 → 隐藏(后台继续运行)";
// Logged when a second close request arrives while the first is still waiting for full screen to
// end. The three texts that follow kHideFsStart are its possible endings.
inline constexpr const char* kHideDuplicate = "窗口:关闭请求(全屏):已经在等退出全屏,忽略重复的请求";
inline constexpr const char* kHideFsStart = "窗口:关闭请求(全屏)→ 先退出全屏,等过渡结束再隐藏";
// Each ending of the full-screen wait reports the elapsed milliseconds in its first slot. kHidden
// adds a second slot inside its parentheses.
inline constexpr const char* kReshown = "窗口:等退出全屏期间窗口被重新显示,不再隐藏({} ms)";
inline constexpr const char* kStuck = "窗口:{} ms 后仍在全屏,不隐藏(隐藏会留下黑屏);保持窗口可见";
inline constexpr const char* kHidden = "窗口:已退出全屏({} ms,{})→ 隐藏(后台继续运行)";
// Two slots: the state file's path, then why it cannot be used.
inline constexpr const char* kStateUnusable = "窗口状态文件 {} 不能用:{}";
}  // namespace qv::texts::window

namespace qv::texts::app {
// Uses named fields instead of "{}". A formatter must pass them by name, for example
// fmt::arg("before", x) and fmt::arg("after", y), because positional arguments will not fill them.
// The next two lines work the same way.
inline constexpr const char* kSwipeLine = "窗口:触控板滑动返回 allowsBackForwardNavigationGestures {before} → {after}";
inline constexpr const char* kSetupLine = "setup: 窗口已创建,启动网关监督;登录项状态 {status}";
inline constexpr const char* kReopenLine = "Dock/重新打开事件(有可见窗口:{flag})";
inline constexpr const char* kBuildFailed = "构建 Quorvel 外壳失败";
inline constexpr const char* kNoDisplay = "无法连接到图形显示";
inline constexpr const char* kWindowTimedOut = "窗口创建超时";
inline constexpr const char* kWindowLabelTaken = "窗口 {} 已存在";
inline constexpr const char* kNoWebView = "无法创建网页视图";
inline constexpr const char* kNoToplevel = "无法创建窗口";
inline constexpr const char* kSetupPanic = "启动步骤出了内部错误(详见 shell.log 的 panic 行)";
inline constexpr const char* kCommandPanic = "命令出了内部错误";
// The window stage (the library beside the executable) could not be loaded: its path, the loader's words.
inline constexpr const char* kWindowStageFailed = "应用包不完整:无法加载窗口模块 {}({})";
}  // namespace qv::texts::app


// ---- update client and capped download ----
namespace qv::texts::update_client {
// Check and download errors the update flow logs and shows, and the request headers.
inline constexpr std::string_view kNoValidRelease = "Could not fetch a valid release JSON from the remote";
// The slot receives the HTTP status of the failed download request.
inline constexpr std::string_view kDownloadStatus = "Download request failed with status: {}";
inline constexpr std::string_view kPlatformMissing = "the platform `{}` was not found in the response `platforms` object";
inline constexpr std::string_view kFallbackPlatformsMissing = "None of the fallback platforms `{}` were found in the response `platforms` object";
inline constexpr std::string_view kUrlNotSet = "the `url` field was not set on the updater response";
inline constexpr std::string_view kSignatureNotSet = "the `signature` field was not set on the updater response";
// Has no slot and ends in ": ", so the offending value has to be appended after it rather than
// formatted in.
inline constexpr std::string_view kBadPubDate = "invalid value for `pub_date`: ";
// Chinese, unlike its English neighbours in this namespace. It has one slot for the reason after
// the colon, and so does kGuardStopped.
inline constexpr std::string_view kTaskAbnormal = "下载任务异常结束:{}";
inline constexpr std::string_view kGuardStopped = "被护栏叫停:{}";
// A bare media type for a request's Accept header, with no slot. kAcceptPackage is the same kind
// of value for the package download.
inline constexpr std::string_view kAcceptJson = "application/json";
inline constexpr std::string_view kAcceptPackage = "application/octet-stream";
// Ends in a space, so whatever follows this prefix in a line is the comment text itself, with no
// leading blank.
inline constexpr std::string_view kTrustedCommentPrefix = "trusted comment: ";
// The client's own errors.
inline constexpr std::string_view kNoEndpoint = "no update endpoint is configured";
inline constexpr std::string_view kNotHttps = "refusing a non-https update address: {}";
inline constexpr std::string_view kRedirectNotHttps = "refusing a redirect to a non-https address from {}";
// Two slots: the address that was requested, then the error.
inline constexpr std::string_view kRequestFailed = "update request to {} failed: {}";
inline constexpr std::string_view kSetupFailed = "the update client could not be set up: {}";
inline constexpr std::string_view kCaFileUnreadable = "cannot read the update certificate file {}";
inline constexpr std::string_view kBadJson = "the updater response is not valid JSON: {}";
inline constexpr std::string_view kNotObject = "the updater response is not a JSON object";
inline constexpr std::string_view kVersionNotSet = "the `version` field was not set on the updater response";
inline constexpr std::string_view kBadVersion = "invalid value for `version`: {} is not a semantic version";
inline constexpr std::string_view kBadCurrentVersion = "the running version {} is not a semantic version";
inline constexpr std::string_view kNotString = "invalid type for `{}`: expected a string";
inline constexpr std::string_view kBadPlatforms = "invalid value for `platforms`: {}";
inline constexpr std::string_view kBadPubkey = "the update public key is unusable: {}";
inline constexpr std::string_view kBadSignature = "the update signature is unusable: {}";
// Two key identifiers: the one the signature names, then the configured one.
inline constexpr std::string_view kWrongKey = "the update signature was made with key {}, not with the configured key {}";
inline constexpr std::string_view kSignatureMismatch = "the update signature does not match the package";
inline constexpr std::string_view kCommentMismatch = "the signature of the trusted comment does not match";
}  // namespace qv::texts::update_client

// ---- update_guard: package guard, backup, install outcome ----
namespace qv::texts::update_guard {
// Two slots: the package size in bytes, then the limit.
inline constexpr const char* kTooBig = "更新包 {} 字节,超过上限 {}";
inline constexpr const char* kBadOffered = "feed 里的版本号不是合法的版本:{}";
inline constexpr const char* kBadCurrent = "当前版本号不是合法的版本:{}";
// The offered version goes first, then the running one. Equal versions are refused too, as the
// wording "not higher" covers.
inline constexpr const char* kNotNewer = "feed 的版本 {} 不高于当前版本 {}:拒绝降级/重放";
inline constexpr const char* kSigBase64 = "签名不是合法的 base64";
inline constexpr const char* kSigUtf8 = "签名不是 UTF-8 文本";
inline constexpr const char* kSigNoTrusted = "签名里没有 trusted comment";
// The first slot is the file name protected by the signature. The second is the expected name,
// which kExpectedName below produces.
inline constexpr const char* kNameMismatch = "签名里受保护的文件名是 {},这个版本的包应该叫 {}:这份签名不是给这个版本签的";
// Two slots in a fixed pattern. For example, fmt::format(kExpectedName, "A", "B") gives
// "Quorvel_A_B.app.tar.gz".
inline constexpr const char* kExpectedName = "Quorvel_{}_{}.app.tar.gz";
inline constexpr const char* kNotTarGz = "更新包不是合法的 tar.gz:{}";
inline constexpr const char* kReadError = "读更新包出错:{}";
inline constexpr const char* kPlistReadError = "读 Info.plist 出错:{}";
// Two slots: the entry type in parentheses, then the entry path.
inline constexpr const char* kBadEntryType = "更新包里有不该出现的条目类型({}):{}";
inline constexpr const char* kTooManyEntries = "更新包里的条目超过 {} 个";
inline constexpr const char* kDeclaredTooBig = "更新包解开后的声明大小超出上限";
inline constexpr const char* kBadPath = "条目路径不合法:{}";
// The first slot is the allowed top-level name, the second the stray entry.
inline constexpr const char* kOutsideBundle = "更新包里有 {} 之外的条目:{}";
inline constexpr const char* kBadComponent = "更新包里的路径含 ..、绝对路径或其它不合法的成分:{}";
// The link's own path goes before the arrow, its target after it.
inline constexpr const char* kLinkOutside = "更新包里的链接指到包外:{} → {}";
inline constexpr const char* kPlistTooBig = "Info.plist 大得不对";
inline constexpr const char* kNoPlist = "更新包里没有 Quorvel.app/Contents/Info.plist";
inline constexpr const char* kPlistUnreadable = "Info.plist 读不懂:{}";
inline constexpr const char* kPlistNotDict = "Info.plist 不是字典";
inline constexpr const char* kPlistMissingKeys = "Info.plist 缺少 CFBundleShortVersionString 或 CFBundleIdentifier";
// The Info.plist version first, then the feed's.
inline constexpr const char* kVersionMismatch = "包里 Info.plist 的版本是 {},feed 说是 {}";
inline constexpr const char* kBundleIdMismatch = "包的 bundle id 是 {},不是 {}";
inline constexpr const char* kNoParent = "找不到 .app 的父目录";
inline constexpr const char* kBackupDirFailed = "建备份目录失败:{}";
inline constexpr const char* kNoFileName = "路径没有文件名";
inline constexpr const char* kCopyFailed = "复制旧版本失败(磁盘空间不够?)";
inline constexpr const char* kBackupNoVersion = "备份出来的 .app 读不到版本号(备份不完整)";
inline constexpr const char* kWrongVersionAfter = "装完之后应用位置上的版本不是 {}";
inline constexpr const char* kMoveAsideFailed = "挪开原位上的残留失败:{}";
inline constexpr const char* kPutBackFailed = "把备份放回 {} 失败:{}";
// The first slot carries the original install error. The second carries why restoring also failed,
// so one line reports both failures.
inline constexpr const char* kRestoreAlsoFailed = "{};还原也失败了:{}";
// Three slots: what was refused, a bracketed code, then the detail. The helper's kRejected uses
// the same "[{}] {}" tail.
inline constexpr const char* kLogRejected = "更新:拒绝安装 {}:[{}] {}";
inline constexpr const char* kLogRejectionWriteFailed = "更新:写拒绝记录失败:{}";
}  // namespace qv::texts::update_guard

// ---- updater: the install operation ----
namespace qv::texts::updater {
inline constexpr const char* kNotDirectory = "更新包解开后没有 Quorvel.app 目录";
inline constexpr const char* kExtractFailed = "解开更新包失败:{}";
inline constexpr const char* kWorkDirFailed = "建安装工作目录 {} 失败:{}";
inline constexpr const char* kMoveOldFailed = "把旧版本挪开失败:{}";
inline constexpr const char* kMoveNewFailed = "把新版本放到 {} 失败:{}";
inline constexpr const char* kSwapFailed = "新旧版本对换失败:{}";
// The slot is the folder that is not writable. The message covers the case where pkexec is absent
// too.
inline constexpr const char* kNoPkexec = "应用所在的文件夹 {} 不可写,也没有 pkexec 可以取得管理员权限:无法安装更新";
inline constexpr const char* kPkexecFailed = "以管理员权限安装失败(pkexec 退出码 {})";
inline constexpr const char* kPkexecStartFailed = "启动 pkexec 失败:{}";
inline constexpr const char* kAuthDismissed = "管理员授权的对话框被关掉了,没有安装";
inline constexpr const char* kAuthRefused = "没有取得管理员授权,没有安装";
// Two slots: the helper's exit code, then its message after the colon.
inline constexpr const char* kHelperFailed = "以管理员权限安装失败(退出码 {}):{}";
inline constexpr const char* kHelperUntrusted = "更新助手 {} 不归 root 所有或别人也能改写,不能用它以管理员权限安装";
}  // namespace qv::texts::updater

// ---- update_helper: the root helper of the administrator route (one line on its standard error) ----
namespace qv::texts::update_helper {
// No slot. It states the expected argument form, including that SHA256 is 64 lowercase hex digits.
inline constexpr const char* kUsage = "用法:quorvel-update-helper install BUNDLE SHA256(SHA256 为 64 位小写十六进制)";
inline constexpr const char* kNotRoot = "更新助手必须以 root 身份运行";
// The slot is the rejected path. The text lists the rules: absolute, with no "." or "..", and a
// last component of Quorvel.app.
inline constexpr const char* kBadBundlePath = "目标路径不合法(须是绝对路径、不含 . 或 ..,最后一段是 Quorvel.app):{}";
// The slot names the folder on the path that someone other than root can change.
inline constexpr const char* kUnsafeFolder = "目标路径上的 {} 不是只有 root 能改的目录,拒绝安装";
inline constexpr const char* kNotDirectory = "目标 {} 不是真正的目录(不存在,或是链接)";
inline constexpr const char* kPlistUnreadable = "目标的 Info.plist 读不了:{}";
inline constexpr const char* kWrongId = "目标的 Info.plist 写的应用标识是 {},不是 {}";
inline constexpr const char* kInputFailed = "读标准输入出错:{}";
inline constexpr const char* kInputTooBig = "标准输入上的更新包超过上限 {} 字节";
// The computed digest first, then the one given as an argument.
inline constexpr const char* kHashMismatch = "更新包的 SHA-256 是 {},参数说是 {}";
inline constexpr const char* kSignature = "签名校验失败:{}";
inline constexpr const char* kRejected = "更新包没有通过核对:[{}] {}";
inline constexpr const char* kStagingUntrusted = "{} 不是 root 自己的目录,拒绝在里面安装";
inline constexpr const char* kStagingFailed = "建安装暂存目录失败:{}";
// The slot is the target path that changed while the install ran.
inline constexpr const char* kTargetChanged = "目标 {} 在安装过程中被换掉了";
}  // namespace qv::texts::update_helper

// ---- update_flow: staging and relaunch ----
namespace qv::texts::update_flow {
// Two slots: the staging directory, then the error. The text says installation continues anyway.
inline constexpr const char* kLogStagingFailed = "更新:建暂存目录 {} 失败:{}(照常安装,可能因跨卷失败)";
inline constexpr const char* kLogStaging = "更新:应用和系统临时目录不在同一个卷上,安装暂存目录改到 {}";
inline constexpr const char* kLogNoExe = "更新:找不到自己的可执行文件:{}(退出后需要手动再打开应用)";
inline constexpr const char* kLogRelaunchFailed = "更新:安排重启失败:{}(退出后需要手动再打开应用)";
// No slot: the relaunch waits for this process to exit.
inline constexpr const char* kLogRelaunch = "更新:已安排重启(等本进程退出后启动新进程)";
}  // namespace qv::texts::update_flow

// ---- resident activity hub: notice texts, hub, resident thread and sink, desktop services ----

namespace qv::texts::notify {
inline constexpr const char* kEllipsis = "…";
// Wraps a name in corner brackets. kMore is a one-word suffix for a shortened list.
inline constexpr const char* kWrap = "「{}」";
inline constexpr const char* kMore = "等";
inline constexpr const char* kUnnamedJob = "定时任务";
// The body's count. kApprovalsDelegated is an optional suffix with a count and an owner, which
// kOwner can supply in possessive form.
inline constexpr const char* kApprovalsBody = "{} 项待审批";
inline constexpr const char* kApprovalsDelegated = ",其中 {} 项来自{}委托";
inline constexpr const char* kOwner = "{}的";
inline constexpr const char* kApprovalsTitle = "Quorvel:有操作等你批准";
// Two slots: the sender, then the count. kInboxAnon is the form without a sender.
inline constexpr const char* kInboxFrom = "来自{}的 {} 份寄件";
inline constexpr const char* kInboxAnon = "收件箱来了 {} 份新寄件";
inline constexpr const char* kInboxTail = ",收件箱共 {} 份待处理";
// The first slot takes one of the two lines above. The second takes the optional kInboxTail, which
// is empty when nothing else is pending.
inline constexpr const char* kInboxBody = "{}。要不要收下,请到控制台「文档」页决定{}";
inline constexpr const char* kInboxTitle = "Quorvel:收到新的寄件";
inline constexpr const char* kScheduleTail = ",共 {} 条未读";
// Three slots with no separators between them, so each fragment must carry its own punctuation.
inline constexpr const char* kScheduleBody = "{}{}有新结果{}";
inline constexpr const char* kScheduleTitle = "Quorvel:定时任务有新结果";
inline constexpr const char* kDoneFrom = "{}的 {} 个委托任务办完了。结果在控制台的任务列表里";
inline constexpr const char* kDoneAnon = "有 {} 个委托任务办完了。结果在控制台的任务列表里";
inline constexpr const char* kDoneTitle = "Quorvel:委托任务办完了";
// Three slots: a name, a verb phrase, a count. kAccepted and kRejected below are verb phrases
// shaped for the middle slot here, and for the first slot of kReceiptAnon.
inline constexpr const char* kReceiptNamed = "{}{} {} 份文件";
inline constexpr const char* kReceiptAnon = "对方{} {} 份文件";
inline constexpr const char* kAccepted = "收下了你寄的";
inline constexpr const char* kRejected = "拒收了你寄的";
// The slot is a count of unhandled files. kExpiredAnon is the form without a name.
inline constexpr const char* kExpiredNamed = "{}那边有 {} 份你寄的文件没人处理,被自动清掉了";
inline constexpr const char* kExpiredAnon = "对方那边有 {} 份你寄的文件没人处理,被自动清掉了";
// A full-width semicolon used to join receipt lines inside the slot of kReceiptsBody.
inline constexpr const char* kReceiptSep = ";";
inline constexpr const char* kReceiptsBody = "{}。详情在控制台「文档」页的「寄出的」里";
inline constexpr const char* kReceiptsTitle = "Quorvel:你寄出的文件有了结果";
// Two slots with no separator, the same prefix pattern as kScheduleBody.
inline constexpr const char* kDisabledBody = "{}{}最近的提醒都没有被查看,已自动停用;到控制台「定时」页可以恢复";
inline constexpr const char* kDisabledTitle = "Quorvel:定时任务已自动停用";
}  // namespace qv::texts::notify

namespace qv::texts::hub {
inline constexpr const char* kNoNotifier = "原生通知不可用(不在 .app 包里运行?)";
inline constexpr const char* kHttpStatus = "HTTP {}";
// Spelled out whole, yet fmt::format(kHttpStatus, 401) also yields "HTTP 401", so the two texts
// give identical output for that status.
inline constexpr const char* kHttp401 = "HTTP 401";
inline constexpr const char* kBadOverview = "概览格式不认识";
// The slot is the failure reason. The text says the badge and the keep-awake state stay unchanged
// while reads fail.
inline constexpr const char* kPollFailed = "概览读取失败:{}(角标与防睡眠保持原状)";
inline constexpr const char* kPollRecovered = "概览读取恢复";
inline constexpr const char* kNoDigest = "网关的 /api/overview 没有 notify 摘要(版本太旧?):不发通知,角标与防睡眠照常";
inline constexpr const char* kPosted = "通知:提交 {}({})";
inline constexpr const char* kPostFailed = "通知:失败 {}({}):{}";
// Four slots: the badge total, then approvals, unread and inbox counts. The text shows the total
// as their sum, for example 2, 3 and 1 read as "角标:6(待审批 2 + 未读 3 + 寄件 1)".
inline constexpr const char* kBadgeLine = "角标:{}(待审批 {} + 未读 {} + 寄件 {})";
// Two slots: the state, worded by kOn or kOff below, then the reason. One of the four kReason
// texts fits the reason slot.
inline constexpr const char* kAwakeLine = "防睡眠:{}({})";
inline constexpr const char* kOn = "开";
inline constexpr const char* kOff = "关";
// Two counts: enabled schedules first, then running tasks. The single-cause forms follow, and
// kReasonNone covers neither.
inline constexpr const char* kReasonBoth = "{} 个已启用的定时任务、{} 个任务在跑";
inline constexpr const char* kReasonSchedule = "{} 个已启用的定时任务";
inline constexpr const char* kReasonBusy = "{} 个任务在跑";
inline constexpr const char* kReasonNone = "无";
// The name of what failed goes first, then the error.
inline constexpr const char* kSetFailed = "{} 设置失败:{}";
}  // namespace qv::texts::hub

namespace qv::texts::resident {
inline constexpr const char* kNoMainWindow = "没有主窗口";
inline constexpr const char* kReleaseFailed = "防睡眠:释放失败:{}";
inline constexpr const char* kAwakeOffQuit = "防睡眠:关(退出)";
// Points at the panic line logged just before it. The text says the next round still runs.
inline constexpr const char* kTurnPanicked = "常驻线程:这一轮 panic 了(详情见上一行 panic 记录),下一轮继续";
inline constexpr const char* kTokenReread = "控制台令牌已更换,重新读取了令牌文件";
}  // namespace qv::texts::resident

namespace qv::texts::desktop {
inline constexpr const char* kNotBundled = "通知:不在 .app 包里运行(开发模式),原生通知不可用";
inline constexpr const char* kAuthError = "通知:请求授权出错:{}";
inline constexpr const char* kAuthResult = "通知:授权结果 {}";
inline constexpr const char* kAllowed = "已允许";
inline constexpr const char* kNotAllowed = "未允许(系统设置 → 通知 → Quorvel 里打开;未允许时 Dock 角标也可能不显示)";
inline constexpr const char* kDropped = "通知:授权被拒,丢弃 {} 条等待中的通知";
inline constexpr const char* kQueued = "通知:授权还没答复,{} 先暂存";
inline constexpr const char* kRefused = "系统通知未被允许(系统设置 → 通知 → Quorvel)";
inline constexpr const char* kAccepted = "通知:系统已接收 {}";
inline constexpr const char* kRejected = "通知:系统拒绝送达 {}:{}";
inline constexpr const char* kClicked = "通知:被点击({}),把窗口带到前台";
// English and with no slot, unlike the other texts in this namespace.
inline constexpr const char* kInhibitReason = "Quorvel: scheduled tasks enabled or tasks running";
// Linux forms of the platform lines: what the notification server says of itself, a failed call with its error.
inline constexpr const char* kSettings = "通知:系统设置 服务器={} {}({}) 规范={} 能力={}";
// Two slots: the error text, then its numeric code in parentheses.
inline constexpr const char* kErrText = "{}(code {})";
// The name of the call first, then what it returned.
inline constexpr const char* kCallFailed = "{} 返回 {}";
inline constexpr const char* kOpenAction = "打开";  // the label of a notification's click action
// The notification server comes and goes with the desktop session: notices wait for it.
inline constexpr const char* kNoServer = "通知:还没有通知服务,通知先暂存,等它出现";
// The slot names the notification server that appeared.
inline constexpr const char* kServerAppeared = "通知:通知服务出现了({}),重新请求授权";
inline constexpr const char* kServerGone = "通知:通知服务离开了,之后的通知先暂存,等它回来";
}  // namespace qv::texts::desktop

namespace qv::texts::files {
inline constexpr const char* kNotRegular = "不是普通文件";
// The slot is the size limit in bytes.
inline constexpr const char* kTooLarge = "文件超过 {} 字节";
}  // namespace qv::texts::files

namespace qv::texts::splash {
// Put in the middle of a status message that was too long for the splash page.
inline constexpr const char* kMessageCut = "\n……(消息太长,中间省略了 {} 字节)……\n";
}  // namespace qv::texts::splash

// ---- status-area item ----
namespace qv::texts::status_area {
inline constexpr const char* kShow = "显示 Quorvel";
inline constexpr const char* kQuit = "退出";  // "检查更新…" is the application menu's
inline constexpr const char* kTooltipTitle = "Quorvel";
inline constexpr const char* kTooltipNone = "没有等你处理的事项";
// Same four-slot shape as kBadgeLine: total first, then approvals, unread and inbox.
inline constexpr const char* kTooltipCounts = "{} 项等你处理:待审批 {}、未读 {}、寄件 {}";
inline constexpr const char* kNoBus = "状态栏:连不上会话总线({}),不显示状态栏图标";
// No slot: it names StatusNotifierWatcher literally and says registration waits for the service to
// appear.
inline constexpr const char* kNoWatcher = "状态栏:没有状态栏服务(StatusNotifierWatcher),不显示状态栏图标;它出现后再登记";
inline constexpr const char* kRegistered = "状态栏:图标已登记到状态栏服务({})";
inline constexpr const char* kRegisterFailed = "状态栏:登记失败:{}";
inline constexpr const char* kWatcherGone = "状态栏:状态栏服务离开了,等它回来再登记";
inline constexpr const char* kActivated = "状态栏:图标被点击,把窗口带到前台";
}  // namespace qv::texts::status_area

// ---- application menu and open-at-login ----
namespace qv::texts::menu {
inline constexpr const char* kInstallFailed = "菜单:安装失败 {}";
inline constexpr const char* kAppTitle = "Quorvel";
inline constexpr const char* kAbout = "关于 Quorvel";
inline constexpr const char* kCheckUpdate = "检查更新…";
inline constexpr const char* kLoginItem = "登录时自动打开";
inline constexpr const char* kHide = "隐藏 Quorvel";
inline constexpr const char* kQuit = "退出 Quorvel";
inline constexpr const char* kFile = "文件";
inline constexpr const char* kCloseWindow = "关闭窗口";
inline constexpr const char* kEdit = "编辑";
inline constexpr const char* kUndo = "撤销";
inline constexpr const char* kRedo = "重做";
inline constexpr const char* kCut = "剪切";
inline constexpr const char* kCopy = "拷贝";
inline constexpr const char* kPaste = "粘贴";
inline constexpr const char* kSelectAll = "全选";
inline constexpr const char* kView = "显示";
inline constexpr const char* kFullScreen = "进入全屏幕";
inline constexpr const char* kWindow = "窗口";
inline constexpr const char* kMinimize = "最小化";
inline constexpr const char* kZoom = "缩放";
inline constexpr const char* kHelp = "帮助";
inline constexpr const char* kHelpDocs = "Quorvel 使用文档";
inline constexpr const char* kHelpSite = "Quorvel 官网";
inline constexpr const char* kHelpContact = "联系我们";
inline constexpr const char* kHelpLogs = "打开日志文件夹";
inline constexpr const char* kOpenLink = "帮助菜单:用系统浏览器打开 {}";
// The slot is the address that was refused because it is not a fixed https link.
inline constexpr const char* kNotFixedHttps = "只打开写死的 https 地址:{}";
// Linux forms: what cannot be built.
inline constexpr const char* kBadId = "菜单标识不能用作动作名:{}";
inline constexpr const char* kDuplicateId = "菜单标识重复:{}";
inline constexpr const char* kBadAccelerator = "菜单快捷键读不懂:{}";
// English with no slot, unlike the rest of the menu texts.
inline constexpr const char* kNoAnswer = "menu: no answer from the main loop";
}  // namespace qv::texts::menu

namespace qv::texts::login {
inline constexpr const char* kNotBundled = "不在 .app 包里运行(开发模式),无法设置登录项";
// The current state, worded by kOn or kOff, then the target state inside the quotation brackets.
inline constexpr const char* kClicked = "登录项:菜单点击,系统里当前 {} → 目标「{}」";
inline constexpr const char* kOn = "开";
inline constexpr const char* kOff = "关";
inline constexpr const char* kRegister = "注册";
inline constexpr const char* kUnregister = "反注册";
// The action, worded by kRegister or kUnregister, then the state the system now reports.
inline constexpr const char* kDone = "登录项:{}完成,系统里现在 {}";
inline constexpr const char* kFailed = "登录项:{}失败:{}";
inline constexpr const char* kDialogTitle = "Quorvel";
inline constexpr const char* kFailedDialog = "设置「登录时自动打开」失败:{}";
// No slot. The buttons kOpenSettings and kLater belong with this message.
inline constexpr const char* kApproval = "已登记为登录项,但需要你在「系统设置 → 通用 → 登录项」里允许 Quorvel 才会生效。";
inline constexpr const char* kOpenSettings = "打开系统设置";
inline constexpr const char* kLater = "稍后";
inline constexpr const char* kOk = "好";
// Linux forms: the XDG autostart entry.
inline constexpr const char* kUnnameable = "可执行文件的路径不能写进桌面启动项:{}";
inline constexpr const char* kWriteFailed = "写自动启动项 {} 失败:{}";
inline constexpr const char* kRemoveFailed = "删除自动启动项 {} 失败:{}";
inline constexpr const char* kNoExe = "读不到自己的可执行文件路径:{}";
}  // namespace qv::texts::login

// ---- update flow: schedule, sequence, prompts and dialogs ----
namespace qv::texts::update_flow {
// No slot: the parenthesis names the ways checks can be turned off.
inline constexpr const char* kLogDisabled = "更新:检查已关闭(QV_UPDATE_DISABLE / 开发或自测模式)";
inline constexpr const char* kBusy = "正在检查或处理更新,请稍等。";
inline constexpr const char* kCheckFailed = "暂时无法检查更新:连不上更新服务器,或服务器返回的内容不对。请稍后再试(详情在日志里)。";
inline constexpr const char* kUpToDate = "已经是最新版本(Quorvel {})。";
inline constexpr const char* kTitle = "Quorvel";
inline constexpr const char* kTitleNew = "Quorvel 有新版本";
inline constexpr const char* kTitleUpdate = "Quorvel 更新";
inline constexpr const char* kTitleRunning = "更新 Quorvel";
inline constexpr const char* kButtonNow = "现在更新";
inline constexpr const char* kButtonLater = "稍后";
inline constexpr const char* kButtonContinue = "更新并重启";
inline constexpr const char* kButtonCancel = "取消";
inline constexpr const char* kTooBig = "更新包比预期大得多(超过上限),已中止下载,没有做任何改动,当前版本继续使用。更新源可能有问题,请稍后再试。";
inline constexpr const char* kStalled = "更新包下载太慢或中断了,已中止,没有做任何改动,当前版本继续使用。请稍后再试(详情在日志里)。";
inline constexpr const char* kDownloadFailed = "更新包下载失败或没有通过签名校验,没有做任何改动,当前版本继续使用。请稍后再试(详情在日志里)。";
inline constexpr const char* kRefused = "更新包没有通过客户端的核对(版本或内容与更新清单对不上),没有安装,当前版本继续使用。更新源可能有问题;请到官网确认最新版本。";
// The slot is the reason the record could not be written. The text says the update is cancelled.
inline constexpr const char* kReceiptFailed = "无法写入更新记录({}),为了不让这次更新在审计链里留白,已取消。当前版本继续使用。";
inline constexpr const char* kBackupFailed = "无法备份当前版本({}),为了不冒丢掉应用的风险,已取消更新,当前版本继续使用。腾出一些磁盘空间后再试。";
// The first of three install outcomes, each taking the install error in its first slot: the old
// version was untouched, restored, or not restored.
inline constexpr const char* kOldIntact = "更新没有安装成功:{}\n\n当前版本不受影响,Quorvel 现在会重新启动。可以稍后再试,或到官网下载安装包手动更新。";
inline constexpr const char* kRestored = "更新没有安装成功:{}\n\n安装过程中旧版本被移走了,已经从备份还原,当前版本可以继续使用,Quorvel 现在会重新启动。可以稍后再试,或到官网下载安装包手动更新。";
// Two slots: the error, then the backup path. kNoBackup is worded to stand in the path slot when
// there is no backup.
inline constexpr const char* kRestoreFailed = "更新没有安装成功:{}\n\n而且旧版本没能自动还原。旧版本的备份在:{}\n请把它拖回「应用程序」文件夹(覆盖),或到官网重新下载安装。Quorvel 现在会退出。";
inline constexpr const char* kNoBackup = "(没有备份)";
inline constexpr const char* kLogUnusable = "更新:更新器不可用:{}";
// Two slots: the running version, then kManual or kBackground for how the check was started.
inline constexpr const char* kLogChecking = "更新:检查中(当前 {},{})";
inline constexpr const char* kManual = "手动";
inline constexpr const char* kBackground = "后台";
inline constexpr const char* kLogCheckFailed = "更新:检查失败:{}";
inline constexpr const char* kLogUpToDate = "更新:已是最新";
inline constexpr const char* kLogFound = "更新:发现新版本 {}";
// The slot is the version the user earlier postponed. The text says no prompt appears again during
// this run.
inline constexpr const char* kLogSkipped = "更新:{} 之前选过「稍后」,本次运行不再提示";
inline constexpr const char* kLogDeclined = "更新:用户选了「稍后」({})";
inline constexpr const char* kLogDownloading = "更新:开始下载";
inline constexpr const char* kLogDownloadFailed = "更新:下载或签名校验失败:{}";
// The byte count first, then the package's SHA-256.
inline constexpr const char* kLogDownloaded = "更新:已下载 {} 字节,签名校验通过,SHA-256 {}";
inline constexpr const char* kLogAccepted = "更新:包内版本、文件名、bundle id 核对通过";
inline constexpr const char* kLogTasks = "更新:有 {} 个任务在跑,弹二次确认";
inline constexpr const char* kLogTasksChoice = "更新:二次确认结果 {}";
inline constexpr const char* kContinue = "继续";
inline constexpr const char* kLogReceiptFailed = "更新:写回执失败:{}。放弃本次更新(没有回执,审计链里就看不到这次更新)";
inline constexpr const char* kLogNoBackup = "更新:没有备份当前版本(开发运行,或应用所在目录当前用户写不进去、要管理员授权才能换——由系统的授权流程处理)";
inline constexpr const char* kLogBackupFailed = "更新:备份当前版本失败:{}。为了不冒丢掉应用的风险,取消这次更新";
inline constexpr const char* kLogBackedUp = "更新:已备份当前版本到 {}";
inline constexpr const char* kLogQuieting = "更新:让网关收尾(退出宽限)";
inline constexpr const char* kLogQuiet = "更新:网关已收尾,开始安装";
inline constexpr const char* kLogInstalled = "更新:安装完成 → {},重启";
inline constexpr const char* kLogOldIntact = "更新:安装失败:{};旧版本完好";
inline constexpr const char* kLogRestored = "更新:安装失败:{};旧版本已从备份还原";
// Two slots: the error, then where the backup lies.
inline constexpr const char* kLogRestoreFailed = "更新:安装失败:{};旧版本没能还原,备份位置 {}";
inline constexpr const char* kLogRelaunchAfterFailure = "更新:安装失败后重启应用";
// The offered version first, then the running one. kPromptNotes is added before any release notes.
inline constexpr const char* kPromptBase = "Quorvel {} 可以更新(当前 {})。\n\n点「现在更新」会先在后台下载并校验更新包;下载完成后自动重启完成更新。";
inline constexpr const char* kPromptNotes = "\n\n更新说明:\n";
// Same two slots as the quit prompt: a task count, then a wait limit in seconds.
inline constexpr const char* kRunningPrompt = "有 {} 个任务正在运行或排队。更新前会先让它们收尾(最多约 {} 秒);没收完的会被中断,排队的和被中断的在更新后重新启动时接着跑,审计记录不会丢。现在就更新并重启吗?";
inline constexpr const char* kOk = "确定";  // the single confirmation button of a message dialog
inline constexpr const char* kEllipsis = "…";  // after release notes cut to their limit
inline constexpr const char* kNoBundle = "没有在应用包里运行,找不到要替换的应用";
}  // namespace qv::texts::update_flow

// ---- the update flow's test faults (builds with -DQV_TEST_FAULTS=ON only) ----
namespace qv::texts::update_faults {
// The slot names the install step where the test fault stops installation.
inline constexpr const char* kStopped = "测试故障:安装在「{}」这一步被中止";
inline constexpr const char* kLogInstallFault = "更新:测试故障已启用:安装会按「{}」失败";
inline constexpr const char* kLogInterval = "更新:测试用的后台检查间隔 {} 秒";
// The slot is the program used instead of pkexec.
inline constexpr const char* kLogPkexec = "更新:测试故障已启用:管理员授权由 {} 代替 pkexec,安装一律走管理员授权的路线";
}  // namespace qv::texts::update_faults

// ---- update_recovery: an interrupted install, cleaned up at the next start or update attempt ----
namespace qv::texts::update_recovery {
// Two slots: the location, then the reason atomic exchange is unsupported. The text warns that the
// app location is briefly empty between the two moves.
inline constexpr const char* kLogNoExchange =
    "更新:{} 所在的文件系统不支持原子对换({}),改为先挪开旧版本再放入新版本(两步之间应用位置短暂为空)";
inline constexpr const char* kLogRemoved = "更新:清理上次中断的安装留下的 {}";
inline constexpr const char* kLogUntrusted = "更新:{} 不归当前用户所有或别人也能写,没有用它,已删掉";
inline constexpr const char* kLogRestored = "更新:{} 上没有能启动的应用,已把上次中断的安装留下的 {} 放回去";
inline constexpr const char* kLogRestoreFailed = "更新:把 {} 放回 {} 失败:{}";
inline constexpr const char* kLogNoGoodCopy = "更新:{} 上没有能启动的应用,也找不到完好的副本;旁边的 {} 和 {} 原样保留";
// Three slots: the kept backup, its version, then the version found at the app location.
inline constexpr const char* kLogBackupKept = "更新:保留 {}:其中的版本 {} 和应用位置上的 {} 不同,可能还要用它手动还原";
// The first two slots give the interrupted update's from and to versions. The third gives what is
// actually installed, or kNoVersion when that cannot be read.
inline constexpr const char* kLogReceiptRemoved = "更新:上次的更新({} → {})没有装完,应用位置上是 {},删除更新回执";
inline constexpr const char* kLogReceiptUnreadable = "更新:读不懂更新回执 {},原样保留";
// Wording for a slot whose version could not be read.
inline constexpr const char* kNoVersion = "(读不到版本)";
}  // namespace qv::texts::update_recovery
