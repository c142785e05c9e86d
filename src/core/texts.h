#pragma once
// User-visible texts and log lines, one section per module.
#include <string_view>

// ---- update client and capped download ----
namespace qv::texts::update_client {
// Check and download errors the update flow logs and shows, and the request headers.
inline constexpr std::string_view kNoValidRelease = "Could not fetch a valid release JSON from the remote";
inline constexpr std::string_view kDownloadStatus = "Download request failed with status: {}";
inline constexpr std::string_view kPlatformMissing = "the platform `{}` was not found in the response `platforms` object";
inline constexpr std::string_view kFallbackPlatformsMissing = "None of the fallback platforms `{}` were found in the response `platforms` object";
inline constexpr std::string_view kUrlNotSet = "the `url` field was not set on the updater response";
inline constexpr std::string_view kSignatureNotSet = "the `signature` field was not set on the updater response";
inline constexpr std::string_view kBadPubDate = "invalid value for `pub_date`: ";
inline constexpr std::string_view kTaskAbnormal = "下载任务异常结束:{}";
inline constexpr std::string_view kGuardStopped = "被护栏叫停:{}";
inline constexpr std::string_view kAcceptJson = "application/json";
inline constexpr std::string_view kAcceptPackage = "application/octet-stream";
inline constexpr std::string_view kTrustedCommentPrefix = "trusted comment: ";
// The client's own errors.
inline constexpr std::string_view kNoEndpoint = "no update endpoint is configured";
inline constexpr std::string_view kNotHttps = "refusing a non-https update address: {}";
inline constexpr std::string_view kRedirectNotHttps = "refusing a redirect to a non-https address from {}";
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
inline constexpr std::string_view kWrongKey = "the update signature was made with key {}, not with the configured key {}";
inline constexpr std::string_view kSignatureMismatch = "the update signature does not match the package";
inline constexpr std::string_view kCommentMismatch = "the signature of the trusted comment does not match";
}  // namespace qv::texts::update_client
