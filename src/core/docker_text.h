/*
 * Holds the Docker setup wizard's fixed user texts: the explanation shown to the user, the two
 * reasons Docker is unavailable, and log lines; kLogState carries one {} placeholder that is
 * filled in when it is used.
 */
#pragma once
// The Docker wizard's texts.
namespace qv::docker::text {
inline constexpr const char* kWizard =
    "Quorvel 用 Docker 给助手一个隔离的沙盒(无网络、只读根、权限全砍)和浏览器工具。\n没有 Docker 也能用:助手会直接在本机进程里运行——没有沙盒隔离,网页浏览工具关闭,外联和写操作仍按权限设置走审批(对外写默认每次询问),并记入审计。\n装好并启动 Docker 后重新检测即可;或者先不用,以后随时可以装(装好重启 Quorvel 就会自动用上)。";
inline constexpr const char* kReasonNotRunning = "检测到 Docker,但它还没有启动。";
inline constexpr const char* kReasonNotInstalled = "没有检测到 Docker。";
inline constexpr const char* kLogContinue = "Docker 向导:用户选了「先不用 Docker,继续」(无沙盒隔离),已记住";
inline constexpr const char* kLogReady = "Docker 向导:Docker 已就绪,继续启动";
inline constexpr const char* kLogState = "Docker 向导:{}";
}  // namespace qv::docker::text
