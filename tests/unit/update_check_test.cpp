// The manifest reader and the update check, against a real HTTPS server on 127.0.0.1.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/texts.h"
#include "core/update/client.h"
#include "support/update_peer.h"

namespace qv::update_client {
namespace {

namespace T = texts::update_client;
using json = nlohmann::json;

// The platform key that a default Target resolves to on this build: "linux-" followed by
// build_arch(). Tests that select with Target{} therefore find the entry stored under this key,
// and ignore entries for other platforms.
const std::string kKey = "linux-" + std::string(build_arch());

// Builds one platform entry. The default signature is only a non-empty string, and tests that
// check the signature pass their own.
json entry(const std::string& url, const std::string& sig = "c2ln") { return {{"url", url}, {"signature", sig}}; }

// Covers two manifest forms. The nested form keys one entry per platform under "platforms"; the
// flat form puts url and signature at the top level. More than one leading lowercase v is
// stripped, so "vv1.4.0-rc.1+b.7" reads as "1.4.0-rc.1+b.7", while an uppercase V is refused (see
// Refusals).
TEST(Manifest, ReadsBothFormsAndDropsLeadingV) {
  // The pub_date has a fractional second and a +08:00 offset, and both are accepted.
  auto m = parse_manifest(json{{"version", "vv1.4.0-rc.1+b.7"},
                               {"notes", "修复"},
                               {"pub_date", "2026-12-01T08:00:00.5+08:00"},
                               {"platforms", {{kKey, entry("https://h/p.tar.gz")}, {"darwin-aarch64", entry("https://h/m")}}}}
                              .dump());
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m.value().version.text(), "1.4.0-rc.1+b.7");
  EXPECT_EQ(m.value().notes, "修复");
  EXPECT_EQ(m.value().platforms.size(), 2u);
  // flat is false here because the manifest used the "platforms" map.
  EXPECT_FALSE(m.value().flat);
  // Target{} picks the kKey entry. The darwin-aarch64 entry beside it is never chosen.
  EXPECT_EQ(select_platform(m.value(), Target{}).value().url, "https://h/p.tar.gz");

  // `name` in place of `version`; the flat form; absent optional fields.
  m = parse_manifest(R"({"name":"2.0.0","url":"https://h/flat","signature":"s"})");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m.value().version.text(), "2.0.0");
  // An absent "notes" leaves the optional empty rather than holding an empty string.
  EXPECT_FALSE(m.value().notes);
  // For a flat manifest, select_platform returns the top-level url.
  EXPECT_EQ(select_platform(m.value(), Target{}).value().url, "https://h/flat");
}

// Each body must fail, either with exactly the given text or with an error that starts with it. A
// non-string signature counts as "not set" rather than as a type error. A "platforms" that is an
// array, or whose entry lacks a signature, is an invalid value. Feb 30 yields kBadPubDate followed
// by the reason.
TEST(Manifest, Refusals) {
  struct Case {
    std::string body;
    std::string error;  // the whole text, or its beginning when it ends with "…"
  };
  const std::vector<Case> cases = {
      {"", "the updater response is not valid JSON: …"},
      {"[1]", std::string(T::kNotObject)},
      {R"({"url":"https://h","signature":"s"})", std::string(T::kVersionNotSet)},
      {R"({"version":1,"url":"https://h","signature":"s"})", "invalid type for `version`: expected a string"},
      {R"({"version":"1.4","url":"https://h","signature":"s"})", "invalid value for `version`: \"1.4\" is not a semantic version"},
      {R"({"version":"V1.4.0","url":"https://h","signature":"s"})", "invalid value for `version`: …"},
      {R"({"version":"1.4.0","signature":"s"})", std::string(T::kUrlNotSet)},
      {R"({"version":"1.4.0","url":"https://h"})", std::string(T::kSignatureNotSet)},
      {R"({"version":"1.4.0","url":"https://h","signature":5})", std::string(T::kSignatureNotSet)},
      {R"({"version":"1.4.0","notes":[],"url":"https://h","signature":"s"})", "invalid type for `notes`: expected a string"},
      {R"({"version":"1.4.0","platforms":[]})", "invalid value for `platforms`: …"},
      {R"({"version":"1.4.0","platforms":{"x":{"url":"https://h"}}})", "invalid value for `platforms`: …"},
      {R"({"version":"1.4.0","pub_date":"2026-02-30T00:00:00Z","url":"https://h","signature":"s"})",
       std::string(T::kBadPubDate) + "day out of range"},
  };
  for (const auto& c : cases) {
    const auto m = parse_manifest(c.body);
    ASSERT_FALSE(m) << c.body;
    // "…" is three bytes in UTF-8, so size() - 3 cuts it off. For example, "invalid value for
    // `version`: …" becomes "invalid value for `version`: ". rfind(prefix, 0) == 0 holds only when
    // the error starts with that prefix.
    if (c.error.ends_with("…"))
      EXPECT_EQ(m.error().rfind(c.error.substr(0, c.error.size() - 3), 0), 0u) << m.error();
    else
      EXPECT_EQ(m.error(), c.error);
  }
}

// Accepted inputs include lowercase t and z, second 60 on a leap day, nine fraction digits, a
// -05:30 offset and year 0000. Refused inputs include a date alone, a space separator, no offset,
// month 13, Feb 29 of 2023, hour 24, minute 60, a dot with no digits, +0800 without a colon, a
// trailing space, a two-digit year and offset hour 24.
TEST(Manifest, Rfc3339) {
  for (const char* ok : {"2026-12-01T08:00:00Z", "2024-02-29t23:59:60z", "2026-01-01T00:00:00.123456789-05:30",
                         "0000-01-01T00:00:00+00:00"})
    EXPECT_FALSE(rfc3339_error(ok)) << ok;
  for (const char* bad : {"", "2026-12-01", "2026-12-01 08:00:00Z", "2026-12-01T08:00:00", "2026-13-01T00:00:00Z",
                          "2023-02-29T00:00:00Z", "2026-12-01T24:00:00Z", "2026-12-01T08:60:00Z",
                          "2026-12-01T08:00:00.Z", "2026-12-01T08:00:00+0800", "2026-12-01T08:00:00Z ",
                          "26-12-01T08:00:00Z", "2026-12-01T08:00:00+24:00"})
    EXPECT_TRUE(rfc3339_error(bad)) << bad;
}

TEST(Manifest, PlatformKeysAndPlaceholders) {
  const auto m = parse_manifest(json{{"version", "1.0.0"}, {"platforms", {{"linux-riscv64", entry("https://h")}}}}.dump()).value();
  // The fields are target, arch and bundle_type, in that order, as endpoint_url's substitutions
  // below show.
  Target t{"linux", "x86_64", std::nullopt};
  auto r = select_platform(m, t);
  ASSERT_FALSE(r);
  // Without a bundle type, only "linux-x86_64" is tried, so the error names that one key.
  EXPECT_EQ(r.error(), fmt::format(T::kPlatformMissing, "linux-x86_64"));
  t.bundle_type = "app";
  r = select_platform(m, t);
  ASSERT_FALSE(r);
  // With bundle type "app", two keys are tried: "linux-x86_64-app" first, then "linux-x86_64". The
  // error lists both in that order.
  EXPECT_EQ(r.error(), fmt::format(T::kFallbackPlatformsMissing, "linux-x86_64-app, linux-x86_64"));
  // With a bundle type the longer key wins, the plain one is the fallback.
  const auto both = parse_manifest(
      json{{"version", "1.0.0"}, {"platforms", {{"linux-x86_64", entry("https://a")}, {"linux-x86_64-app", entry("https://b")}}}}.dump()).value();
  EXPECT_EQ(select_platform(both, t).value().url, "https://b");
  t.bundle_type.reset();
  EXPECT_EQ(select_platform(both, t).value().url, "https://a");

  // Placeholders are replaced both literally and in percent-encoded form, in either hex case, so
  // %7B%7Btarget%7D%7D and %7b%7barch%7d%7d both expand. The current version is percent-encoded:
  // "1.0.0-rc.1+b/7" becomes "1.0.0-rc.1%2Bb%2F7".
  EXPECT_EQ(endpoint_url("https://h/{{target}}/{{arch}}/{{current_version}}?b={{bundle_type}}&e=%7B%7Btarget%7D%7D%7b%7barch%7d%7d",
                         "1.0.0-rc.1+b/7", Target{"linux", "aarch64", "app"}),
            "https://h/linux/aarch64/1.0.0-rc.1%2Bb%2F7?b=app&e=linuxaarch64");
}

// Each test gets its own local HTTPS server. The client trusts that server's authority only
// through extra_ca_file.
class Check : public ::testing::Test {
 protected:
  qvtest::UpdateServer server;

  // Build failures come back prefixed with "build: ", so a failed setup cannot pass for an error
  // from check. The default current version, 1.3.9, is what the version comparisons below are
  // measured against.
  Result<std::optional<Update>> check_with(std::vector<std::string> endpoints, std::string_view current = "1.3.9") {
    Config cfg;
    cfg.endpoints = std::move(endpoints);
    cfg.extra_ca_file = server.ca_file();
    auto client = build(cfg);
    if (!client) return Err{"build: " + client.error()};
    return check(client.value(), current);
  }
  // Serves body.dump() under /file/<name> and returns the URL the client should fetch.
  std::string manifest(const std::string& name, const json& body) {
    server.put_file(name, body.dump());
    return server.url("/file/" + name);
  }
};

// "v1.4.0" arrives as "1.4.0" in Update.version. Exactly one request is made, and it carries
// kAcceptJson as its accept header.
TEST_F(Check, OffersANewerVersionInCanonicalForm) {
  const auto url = manifest("m.json", {{"version", "v1.4.0"},
                                       {"notes", "新版本"},
                                       {"platforms", {{kKey, entry("https://127.0.0.1/Quorvel.app.tar.gz", "U0lH")}}}});
  const auto r = check_with({url});
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r.value());
  const Update& u = *r.value();
  EXPECT_EQ(u.version, "1.4.0");
  EXPECT_EQ(u.notes, "新版本");
  EXPECT_EQ(u.signature, "U0lH");
  EXPECT_EQ(u.download_url, "https://127.0.0.1/Quorvel.app.tar.gz");
  EXPECT_FALSE(u.timeout);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0]["accept"], T::kAcceptJson);
}

TEST_F(Check, NoUpdateForAnEqualOrOlderVersionOrA204) {
  // "v1.3.9" equals 1.3.9 once the v is dropped. "1.3.9-rc.1" is a pre-release, so it ranks below
  // 1.3.9. None of these yields an update.
  for (const char* v : {"1.3.9", "v1.3.9", "1.3.9-rc.1", "1.3.8"}) {
    const auto r = check_with({manifest("m.json", {{"version", v}, {"url", "https://h/p"}, {"signature", "s"}})});
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r.value()) << v;
  }
  // Not newer: even a missing platform does not matter then.
  auto r = check_with({manifest("m.json", {{"version", "1.3.9"}, {"platforms", json::object()}})});
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r.value());
  // Build metadata alone makes a version newer (it breaks the tie).
  r = check_with({manifest("m.json", {{"version", "1.3.9+build.2"}, {"url", "https://h/p"}, {"signature", "s"}})});
  ASSERT_TRUE(r && r.value());
  EXPECT_EQ(r.value()->version, "1.3.9+build.2");
  // 204 ends the check at once, even before an endpoint that would offer one.
  r = check_with({server.url("/status/204"), manifest("m2.json", {{"version", "9.0.0"}, {"url", "https://h/p"}, {"signature", "s"}})});
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r.value());
}

// With a single endpoint, every failure is reported. Answers of 404 and 500 become
// kNoValidRelease. A plain-http package url, a plain-http endpoint and an endpoint without a
// scheme are all refused as not HTTPS. A redirect to http is refused with the redirecting URL.
TEST_F(Check, ErrorsOfTheOnlyEndpoint) {
  struct Case {
    std::string url;
    std::string error;  // the whole text, or its beginning when it ends with "…"
  };
  const std::vector<Case> cases = {
      {server.url("/status/404"), std::string(T::kNoValidRelease)},
      {server.url("/status/500"), std::string(T::kNoValidRelease)},
      {manifest("missing.json", {{"version", "1.4.0"}, {"platforms", {{"darwin-aarch64", entry("https://h")}}}}),
       fmt::format(T::kPlatformMissing, kKey)},
      {manifest("date.json", {{"version", "1.4.0"}, {"pub_date", "yesterday"}, {"url", "https://h"}, {"signature", "s"}}),
       std::string(T::kBadPubDate) + "…"},
      {manifest("http-package.json", {{"version", "1.4.0"}, {"url", "http://127.0.0.1/p"}, {"signature", "s"}}),
       fmt::format(T::kNotHttps, "http://127.0.0.1/p")},
      {"http://127.0.0.1:1/latest.json", fmt::format(T::kNotHttps, "http://127.0.0.1:1/latest.json")},
      {"127.0.0.1/latest.json", fmt::format(T::kNotHttps, "127.0.0.1/latest.json")},
      // A certificate of an authority the client was not given.
      {server.other_url("/status/204"), fmt::format(T::kRequestFailed, server.other_url("/status/204"), "…")},
      {server.url("/redirect?to=http://127.0.0.1:1/latest.json"),
       fmt::format(T::kRedirectNotHttps, server.url("/redirect?to=http://127.0.0.1:1/latest.json"))},
  };
  for (const auto& c : cases) {
    const auto r = check_with({c.url});
    ASSERT_FALSE(r) << c.url;
    if (c.error.ends_with("…"))
      EXPECT_EQ(r.error().rfind(c.error.substr(0, c.error.size() - 3), 0), 0u) << r.error();
    else
      EXPECT_EQ(r.error(), c.error);
  }
  // Without the extra certificate file the system store alone does not know the test authority.
  Config cfg;
  // No extra_ca_file is set here, so only the system store is consulted.
  cfg.endpoints = {server.url("/status/204")};
  const auto r = check(build(cfg).value(), "1.3.9");
  ASSERT_FALSE(r);
  // Formatting kRequestFailed with an empty detail gives the text before the detail, and that text
  // is used as a prefix.
  EXPECT_EQ(r.error().rfind(fmt::format(T::kRequestFailed, cfg.endpoints[0], ""), 0), 0u) << r.error();
  std::cout << "refused peer: " << r.error() << "\n";
}

// Each failing first endpoint is passed over, and the second one supplies 1.4.0. The failures are
// a 500, unparsable JSON, an unknown authority, and an http scheme that points at port 1.
TEST_F(Check, LaterEndpointsAfterFailuresAndPlaceholders) {
  const auto good = manifest("m.json", {{"version", "1.4.0"}, {"url", "https://h/p"}, {"signature", "s"}});
  // "{" alone is not valid JSON.
  server.put_file("broken.json", "{");
  for (const auto& first : {server.url("/status/500"), server.url("/file/broken.json"), server.other_url("/status/204"),
                            std::string("http://127.0.0.1:1/x")}) {
    const auto r = check_with({first, good});
    ASSERT_TRUE(r) << first << ": " << r.error();
    ASSERT_TRUE(r.value()) << first;
    EXPECT_EQ(r.value()->version, "1.4.0");
  }
  // A remembered error outlives later endpoints that merely answer outside 2xx.
  const auto r = check_with({server.url("/file/broken.json"), server.url("/status/404")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("the updater response is not valid JSON: ", 0), 0u) << r.error();
  // Redirects to https are followed.
  const auto redirected = check_with({server.url("/redirect?to=" + good)});
  ASSERT_TRUE(redirected && redirected.value()) << (redirected ? "" : redirected.error());

  // The 204 makes the check succeed with no update. The server's recorded path shows the
  // substitutions: "+" in the version becomes %2B, target becomes linux, and the encoded arch
  // placeholder becomes build_arch().
  ASSERT_TRUE(check_with({server.url("/status/204?v={{current_version}}&t={{target}}&a=%7B%7Barch%7D%7D")}, "1.3.9-rc.1+b.2"));
  EXPECT_EQ(server.requests().back()["path"],
            fmt::format("/status/204?v=1.3.9-rc.1%2Bb.2&t=linux&a={}", build_arch()));
}

// build refuses a config without endpoints, and it refuses an extra CA file it cannot read. A
// port-1 endpoint still builds. check then refuses a non-semver current version with the version
// quoted, not with a request failure for that port.
TEST(CheckSetup, RefusesWhatCannotWork) {
  Config cfg;
  auto c = build(cfg);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), T::kNoEndpoint);
  cfg.endpoints = {"https://127.0.0.1:1/x"};
  cfg.extra_ca_file = "/nonexistent/ca.pem";
  c = build(cfg);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), fmt::format(T::kCaFileUnreadable, "/nonexistent/ca.pem"));
  cfg.extra_ca_file.clear();
  const auto r = check(build(cfg).value(), "not-a-version");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), fmt::format(T::kBadCurrentVersion, "\"not-a-version\""));
}

}  // namespace
}  // namespace qv::update_client
