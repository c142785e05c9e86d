#pragma once
// User-visible texts and log lines, one section per module.

// ---- update_guard: package guard, backup, install outcome ----
namespace qv::texts::update_guard {
inline constexpr const char* kTooBig = "更新包 {} 字节,超过上限 {}";
inline constexpr const char* kBadOffered = "feed 里的版本号不是合法的版本:{}";
inline constexpr const char* kBadCurrent = "当前版本号不是合法的版本:{}";
inline constexpr const char* kNotNewer = "feed 的版本 {} 不高于当前版本 {}:拒绝降级/重放";
inline constexpr const char* kSigBase64 = "签名不是合法的 base64";
inline constexpr const char* kSigUtf8 = "签名不是 UTF-8 文本";
inline constexpr const char* kSigNoTrusted = "签名里没有 trusted comment";
inline constexpr const char* kNameMismatch = "签名里受保护的文件名是 {},这个版本的包应该叫 {}:这份签名不是给这个版本签的";
inline constexpr const char* kExpectedName = "Quorvel_{}_{}.app.tar.gz";
inline constexpr const char* kNotTarGz = "更新包不是合法的 tar.gz:{}";
inline constexpr const char* kReadError = "读更新包出错:{}";
inline constexpr const char* kPlistReadError = "读 Info.plist 出错:{}";
inline constexpr const char* kBadEntryType = "更新包里有不该出现的条目类型({}):{}";
inline constexpr const char* kTooManyEntries = "更新包里的条目超过 {} 个";
inline constexpr const char* kDeclaredTooBig = "更新包解开后的声明大小超出上限";
inline constexpr const char* kBadPath = "条目路径不合法:{}";
inline constexpr const char* kOutsideBundle = "更新包里有 {} 之外的条目:{}";
inline constexpr const char* kBadComponent = "更新包里的路径含 ..、绝对路径或其它不合法的成分:{}";
inline constexpr const char* kLinkOutside = "更新包里的链接指到包外:{} → {}";
inline constexpr const char* kPlistTooBig = "Info.plist 大得不对";
inline constexpr const char* kNoPlist = "更新包里没有 Quorvel.app/Contents/Info.plist";
inline constexpr const char* kPlistUnreadable = "Info.plist 读不懂:{}";
inline constexpr const char* kPlistNotDict = "Info.plist 不是字典";
inline constexpr const char* kPlistMissingKeys = "Info.plist 缺少 CFBundleShortVersionString 或 CFBundleIdentifier";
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
inline constexpr const char* kRestoreAlsoFailed = "{};还原也失败了:{}";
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
inline constexpr const char* kNoPkexec = "应用所在的文件夹 {} 不可写,也没有 pkexec 可以取得管理员权限:无法安装更新";
inline constexpr const char* kPkexecFailed = "以管理员权限安装失败(pkexec 退出码 {})";
inline constexpr const char* kPkexecStartFailed = "启动 pkexec 失败:{}";
}  // namespace qv::texts::updater

// ---- update_flow: staging and relaunch ----
namespace qv::texts::update_flow {
inline constexpr const char* kLogStagingFailed = "更新:建暂存目录 {} 失败:{}(照常安装,可能因跨卷失败)";
inline constexpr const char* kLogStaging = "更新:应用和系统临时目录不在同一个卷上,安装暂存目录改到 {}";
inline constexpr const char* kLogNoExe = "更新:找不到自己的可执行文件:{}(退出后需要手动再打开应用)";
inline constexpr const char* kLogRelaunchFailed = "更新:安排重启失败:{}(退出后需要手动再打开应用)";
inline constexpr const char* kLogRelaunch = "更新:已安排重启(等本进程退出后启动新进程)";
}  // namespace qv::texts::update_flow
