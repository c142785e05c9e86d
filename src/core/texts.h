#pragma once
// User-visible texts and log lines, one section per module.

// ---- resident activity hub: notice texts, hub, resident thread and sink, desktop services ----

namespace qv::texts::notify {
inline constexpr const char* kEllipsis = "…";
inline constexpr const char* kWrap = "「{}」";
inline constexpr const char* kMore = "等";
inline constexpr const char* kUnnamedJob = "定时任务";
inline constexpr const char* kApprovalsBody = "{} 项待审批";
inline constexpr const char* kApprovalsDelegated = ",其中 {} 项来自{}委托";
inline constexpr const char* kOwner = "{}的";
inline constexpr const char* kApprovalsTitle = "Quorvel:有操作等你批准";
inline constexpr const char* kInboxFrom = "来自{}的 {} 份寄件";
inline constexpr const char* kInboxAnon = "收件箱来了 {} 份新寄件";
inline constexpr const char* kInboxTail = ",收件箱共 {} 份待处理";
inline constexpr const char* kInboxBody = "{}。要不要收下,请到控制台「文档」页决定{}";
inline constexpr const char* kInboxTitle = "Quorvel:收到新的寄件";
inline constexpr const char* kScheduleTail = ",共 {} 条未读";
inline constexpr const char* kScheduleBody = "{}{}有新结果{}";
inline constexpr const char* kScheduleTitle = "Quorvel:定时任务有新结果";
inline constexpr const char* kDoneFrom = "{}的 {} 个委托任务办完了。结果在控制台的任务列表里";
inline constexpr const char* kDoneAnon = "有 {} 个委托任务办完了。结果在控制台的任务列表里";
inline constexpr const char* kDoneTitle = "Quorvel:委托任务办完了";
inline constexpr const char* kReceiptNamed = "{}{} {} 份文件";
inline constexpr const char* kReceiptAnon = "对方{} {} 份文件";
inline constexpr const char* kAccepted = "收下了你寄的";
inline constexpr const char* kRejected = "拒收了你寄的";
inline constexpr const char* kExpiredNamed = "{}那边有 {} 份你寄的文件没人处理,被自动清掉了";
inline constexpr const char* kExpiredAnon = "对方那边有 {} 份你寄的文件没人处理,被自动清掉了";
inline constexpr const char* kReceiptSep = ";";
inline constexpr const char* kReceiptsBody = "{}。详情在控制台「文档」页的「寄出的」里";
inline constexpr const char* kReceiptsTitle = "Quorvel:你寄出的文件有了结果";
inline constexpr const char* kDisabledBody = "{}{}最近的提醒都没有被查看,已自动停用;到控制台「定时」页可以恢复";
inline constexpr const char* kDisabledTitle = "Quorvel:定时任务已自动停用";
}  // namespace qv::texts::notify

namespace qv::texts::hub {
inline constexpr const char* kNoNotifier = "原生通知不可用(不在 .app 包里运行?)";
inline constexpr const char* kHttpStatus = "HTTP {}";
inline constexpr const char* kHttp401 = "HTTP 401";
inline constexpr const char* kBadOverview = "概览格式不认识";
inline constexpr const char* kPollFailed = "概览读取失败:{}(角标与防睡眠保持原状)";
inline constexpr const char* kPollRecovered = "概览读取恢复";
inline constexpr const char* kNoDigest = "网关的 /api/overview 没有 notify 摘要(版本太旧?):不发通知,角标与防睡眠照常";
inline constexpr const char* kPosted = "通知:提交 {}({})";
inline constexpr const char* kPostFailed = "通知:失败 {}({}):{}";
inline constexpr const char* kBadgeLine = "角标:{}(待审批 {} + 未读 {} + 寄件 {})";
inline constexpr const char* kAwakeLine = "防睡眠:{}({})";
inline constexpr const char* kOn = "开";
inline constexpr const char* kOff = "关";
inline constexpr const char* kReasonBoth = "{} 个已启用的定时任务、{} 个任务在跑";
inline constexpr const char* kReasonSchedule = "{} 个已启用的定时任务";
inline constexpr const char* kReasonBusy = "{} 个任务在跑";
inline constexpr const char* kReasonNone = "无";
inline constexpr const char* kSetFailed = "{} 设置失败:{}";
}  // namespace qv::texts::hub

namespace qv::texts::resident {
inline constexpr const char* kNoMainWindow = "没有主窗口";
inline constexpr const char* kReleaseFailed = "防睡眠:释放失败:{}";
inline constexpr const char* kAwakeOffQuit = "防睡眠:关(退出)";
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
inline constexpr const char* kInhibitReason = "Quorvel: scheduled tasks enabled or tasks running";
// Linux forms of the platform lines: what the notification server says of itself, a failed call with its error.
inline constexpr const char* kSettings = "通知:系统设置 服务器={} {}({}) 规范={} 能力={}";
inline constexpr const char* kErrText = "{}(code {})";
inline constexpr const char* kCallFailed = "{} 返回 {}";
inline constexpr const char* kOpenAction = "打开";  // the label of a notification's click action
}  // namespace qv::texts::desktop
