/*
 * Fixed display and log strings kept as constants. Each {} is a format place filled in order by
 * the caller, and formatting with fewer values than places fails.
 */
#pragma once
// Texts the shell shows or logs around the gateway's life and the quit sequence.
namespace qv::text {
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
inline constexpr const char* kTitleNotIsolated = "Quorvel — 无沙盒隔离";
inline constexpr const char* kSandboxIsolated = "沙盒:isolated={}";
inline constexpr const char* kHandoverServed = "窗口:启动页自己取走了控制台地址(location.replace,不留历史)";
inline constexpr const char* kHandoverNative = "窗口:启动页没来取控制台地址,改用原生导航";
inline constexpr const char* kRestarting = "本地服务意外退出,正在重启……";
// The inserted text follows a line break, so it starts on its own line.
inline constexpr const char* kRepeatedExit = "本地服务反复退出。\n{}";
inline constexpr const char* kQuitDuplicate = "退出:已有一个退出流程在进行,忽略重复请求";
inline constexpr const char* kQuitTasks = "退出:有 {} 个任务在跑,弹确认";
inline constexpr const char* kQuitTitle = "退出 Quorvel";
// Two places: the first takes a task count, the second a number of seconds.
inline constexpr const char* kQuitMessage = "有 {} 个任务正在运行或排队。退出时会先等在跑的任务收尾(最多约 {} 秒),没收完的会被中断;排队的和被中断的,下次启动会接着跑。仍要退出吗?";
inline constexpr const char* kQuitConfirm = "退出";
inline constexpr const char* kQuitCancel = "取消";
// One place, for the confirmation dialog's result.
inline constexpr const char* kQuitChoice = "退出:确认框结果 {}";
inline constexpr const char* kQuitDone = "退出:收尾完成";
}  // namespace qv::text
