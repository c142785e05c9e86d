/*
 * Checks the compile-time constants in qv::config against fixed expectations: the product
 * identity, the asset origin with its access list and content security policy, the embedded image
 * list and the updater settings. The tests read the constants directly, and only the image test
 * touches the disk, comparing the embedded text with the file in the source tree. A small local
 * Base64 decoder lets the updater test look inside the public key without another library. The
 * tests share no state.
 */
#include "qv_config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/web/navigation.h"

namespace qv::config {
namespace {

TEST(Config, Identity) {
  EXPECT_EQ(product_name, "Quorvel");
  EXPECT_EQ(version, "0.4.1");
  EXPECT_EQ(package_name, "quorvel-desktop");
  EXPECT_EQ(author, "BELLWYN");
  EXPECT_EQ(description, "Quorvel 桌面外壳:托管本地网关进程,用原生窗口展示控制台");
  // A reverse-DNS identifier of 18 characters: lower-case labels joined by dots.
  EXPECT_EQ(identifier.size(), 18u);
  // At least two dots gives at least three labels, and with the front, back and no-double-dot
  // checks, every label is non-empty.
  EXPECT_GE(std::count(identifier.begin(), identifier.end(), '.'), 2);
  EXPECT_NE(identifier.front(), '.');
  EXPECT_NE(identifier.back(), '.');
  EXPECT_EQ(identifier.find(".."), std::string_view::npos);
  // Upper-case letters fail here, so a mixed-case identifier is caught even when the other checks
  // pass.
  for (char c : identifier) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-') << c;
}

TEST(Config, AssetOriginAndAccess) {
  EXPECT_EQ(asset_scheme, policy::kAssetScheme);
  EXPECT_EQ(asset_host, "localhost");
  EXPECT_EQ(acl_permission_set, "__app-acl__");
  EXPECT_EQ(acl_window, "main");
  // The array is copied into a vector so the whole list compares in one expectation; the
  // comparison depends on order, so acl_allow has to keep this order.
  const std::vector<std::string_view> allow(acl_allow.begin(), acl_allow.end());
  EXPECT_EQ(allow, (std::vector<std::string_view>{"allow-console-target", "allow-docker-continue", "allow-docker-open",
                                                  "allow-docker-recheck", "allow-open-logs", "allow-ping",
                                                  "allow-retry-start"}));
  std::vector<std::string_view> paths;
  for (const auto& [path, type] : assets) {
    paths.push_back(path);
    EXPECT_FALSE(type.empty()) << path;
  }
  // Sorting makes the check independent of the order in which assets yields its entries.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string_view>{"/index.html", "/logo.svg", "/quorvel-launch-dark.svg",
                                                  "/quorvel-launch-light.svg", "/splash.css", "/splash.js"}));
  // Only the presence of each directive is checked, by substring search, so extra directives or a
  // different order still pass.
  for (const auto* directive : {"default-src 'self'", "script-src 'self'", "object-src 'none'", "base-uri 'none'",
                                "form-action 'none'", "frame-ancestors 'none'"})
    EXPECT_NE(content_security_policy.find(directive), std::string_view::npos) << directive;
}

TEST(Config, ImageListIsTheFileVerbatim) {
  // The file is opened in binary so its bytes are compared exactly; if the file is missing, the
  // stream is empty and the comparison fails.
  std::ifstream in(std::string(QV_SOURCE_DIR) + "/config/images.json", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(images_json, ss.str());
  // The exact byte count is pinned, so any edit to the file, even to whitespace, needs this number
  // changed as well.
  EXPECT_EQ(images_json.size(), 1691u);

  const auto doc = nlohmann::json::parse(images_json);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"_说明", "browser", "sandbox"}));
  EXPECT_EQ(images_json.find("{\n  \"_说明\""), 0u);  // two-space indentation, note first
  EXPECT_EQ(doc["sandbox"]["name"], "node:22-alpine");
  EXPECT_EQ(doc["sandbox"]["ref"],
            "node:22-alpine@sha256:ce8d97f7cfc7c5386421eb932df20a29df99b1a7f469f6157d5c9956702ffadc");
  EXPECT_EQ(doc["sandbox"]["platform"], "linux/arm64");
  EXPECT_EQ(doc["sandbox"]["compressedBytes"], 60914386);
  EXPECT_EQ(doc["sandbox"]["pinnedAt"], "2026-10-24");
  EXPECT_TRUE(doc["browser"]["ref"].is_null());
  EXPECT_EQ(doc["browser"]["name"], "quorvel-browser");
  EXPECT_EQ(doc["browser"]["compat"], 1);
  EXPECT_EQ(doc["browser"]["compressedBytes"], 369150194);
  const std::string manifest = doc["browser"]["manifestUrl"];
  // rfind at position 0 checks only for a prefix.
  EXPECT_EQ(manifest.rfind("https://", 0), 0u);
  EXPECT_TRUE(manifest.ends_with("/downloads/quorvel/browser-image/c1/manifest.json"));
}

// Shifts six bits per character into buf and emits a byte whenever eight or more bits are pending.
// It stops at the first '=' and returns a marker string for any character outside the alphabet.
// For example, "TWE=" gives 19, then 1238 (emitting 77, 'M'), then 79236 (emitting 97, 'a'), so
// the result is "Ma".
std::string base64_decode(std::string_view in) {
  static const std::string abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned buf = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    const auto v = abc.find(c);
    if (v == std::string::npos) return "<not base64>";
    buf = (buf << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buf >> bits) & 0xff);
    }
  }
  return out;
}

TEST(Config, UpdaterSettings) {
  const auto plugins = nlohmann::json::parse(plugins_json);
  const auto& endpoints = plugins.at("updater").at("endpoints");
  ASSERT_TRUE(endpoints.is_array());
  ASSERT_EQ(endpoints.size(), 1u);
  const std::string endpoint = endpoints[0];
  EXPECT_EQ(endpoint.rfind("https://", 0), 0u);
  EXPECT_TRUE(endpoint.ends_with("/downloads/quorvel/latest.json"));
  // The key inside the plugin JSON must equal the standalone constant, so the two cannot drift
  // apart.
  EXPECT_EQ(plugins["updater"]["pubkey"], updater_pubkey);
  // A minisign public-key file: a comment line naming the key id, then the Ed25519 key line.
  ASSERT_EQ(updater_pubkey.size(), 152u);
  const auto file = base64_decode(updater_pubkey);
  const auto nl = file.find('\n');
  ASSERT_NE(nl, std::string::npos);
  // The comment part keeps its newline, so its expected size includes it; the key part is
  // everything after that newline.
  const auto comment = file.substr(0, nl + 1), key = file.substr(nl + 1);
  EXPECT_EQ(comment.size(), 56u);
  EXPECT_EQ(comment.rfind("untrusted comment: minisign public key ", 0), 0u);
  // This holds only if at least 56 characters follow the newline.
  EXPECT_EQ(key.substr(0, 56).size(), 56u);
  EXPECT_EQ(key.rfind("RW", 0), 0u);  // Base64 of the "Ed" algorithm tag
}

}  // namespace
}  // namespace qv::config
