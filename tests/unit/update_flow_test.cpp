// The capped download under its watchdog, against a real HTTPS server on 127.0.0.1, with packages
// signed by the minisign tool; and the updater settings read from a plugin configuration.
#include "core/update/download.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/base/texts.h"
#include "qv_config.h"
#include "support/update_peer.h"

namespace qv::update_flow {
namespace {

namespace T = texts::update_client;
using namespace std::chrono_literals;

const std::string kComment = "timestamp:1767225600\tfile:Quorvel_1.4.0_x86_64.app.tar.gz";

// Each test gets a fresh fixture, so the local HTTPS server and the signing key are new per test,
// and every client() is built with that key's public half.
class Download : public ::testing::Test {
 protected:
  qvtest::UpdateServer server;
  qvtest::SigningKey key;

  // A new client per call that uses the server's CA file and the key under test; download_capped
  // takes the package URL from the record it is given, not from this endpoint.
  update_client::Client client() {
    update_client::Config cfg;
    cfg.endpoints = {server.url("/status/204")};
    cfg.pubkey = key.pubkey();
    cfg.extra_ca_file = server.ca_file();
    return update_client::build(cfg).value();
  }
  // Version 1.4.0 with the given signature and URL; the two optional fields are left empty.
  static update_client::Update record(const std::string& url, const std::string& signature) {
    return {"1.4.0", std::nullopt, signature, url, std::nullopt};
  }
  // Error text for assertion messages and exact comparisons; "<success>" stands for a result that
  // holds bytes.
  static std::string failure(const DownloadResult& r) {
    const auto* e = std::get_if<DownloadError>(&r);
    return e ? e->log_text() : "<success>";
  }
  // Limits short enough for a test; the product's stay at 60 s and 3600 s.
  static WatchLimits quick() {
    WatchLimits l;
    l.stall = 800ms;
    l.total = 20s;
    l.turn = 50ms;
    return l;
  }
};

TEST_F(Download, VerifiedPackageInMemory) {
  // The 70000 NUL bytes come from the count constructor and stay part of the string, and the
  // comparison below is over whole std::string values, so every one of them must arrive.
  const std::string package = "\x1f\x8b package " + std::string(70000, '\0');
  // The same package is signed in both signature forms the key can produce, and it must pass
  // either way.
  for (const bool legacy : {false, true}) {
    server.put_file("p.tar.gz", package);
    auto u = record(server.url("/file/p.tar.gz"), key.sign(package, kComment, legacy));
    const auto r = download_capped(client(), u);
    ASSERT_TRUE(std::holds_alternative<update_client::Bytes>(r)) << failure(r);
    const auto& bytes = std::get<update_client::Bytes>(r);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), package);
    // After the download, the record's timeout reads 3660 s under the product limits, which is 60
    // s past the 3600 s total.
    EXPECT_EQ(u.timeout, std::chrono::seconds(3660));
  }
  // Only the last request is checked, which is the package fetch of the second round.
  EXPECT_EQ(server.requests().back()["accept"], T::kAcceptPackage);
}

TEST_F(Download, ExactlyTheCapPassesAndOneByteMoreIsTooBig) {
  // 1 << 20 = 1,048,576 bytes; the cap is inclusive, so a body of exactly that size is accepted.
  constexpr std::uint64_t kMiB = 1 << 20;
  auto limits = quick();
  limits.max_bytes = kMiB;
  auto u = record(server.url(fmt::format("/pattern/{}", kMiB)), key.sign_pattern(kMiB, kComment));
  auto r = download_capped(client(), u, limits);
  ASSERT_TRUE(std::holds_alternative<update_client::Bytes>(r)) << failure(r);
  EXPECT_EQ(std::get<update_client::Bytes>(r).size(), kMiB);

  // One byte over, 1,048,577, must end as a guard stop rather than as a verification failure.
  u = record(server.url(fmt::format("/pattern/{}", kMiB + 1)), key.sign_pattern(kMiB + 1, kComment));
  r = download_capped(client(), u, limits);
  EXPECT_EQ(failure(r), "被护栏叫停:TooBig");
}

TEST_F(Download, ThreeHundredMebibytesPassWithTheProductLimits) {
  const std::uint64_t n = kMaxPackageBytes;
  // 300 × 1,048,576 = 314,572,800 bytes, so this test downloads the full product cap.
  ASSERT_EQ(n, 314'572'800u);
  auto u = record(server.url(fmt::format("/pattern/{}", n)), key.sign_pattern(n, kComment));
  const auto r = download_capped(client(), u);
  ASSERT_TRUE(std::holds_alternative<update_client::Bytes>(r)) << failure(r);
  const auto& bytes = std::get<update_client::Bytes>(r);
  ASSERT_EQ(bytes.size(), n);
  // The pattern body's byte at index i is i % 251, so checking the last index catches a buffer
  // that has the right length but shifted or wrong content.
  EXPECT_EQ(bytes[n - 1], (n - 1) % 251);
}

TEST_F(Download, AnnouncedLengthAboveTheCapStopsAtTheFirstChunk) {
  // 400 MiB announced, 64 KiB sent, then the line is held open: only the announcement can stop it.
  auto u = record(server.url(fmt::format("/lie/{}/65536", 400u << 20)), "unused");
  const auto started = std::chrono::steady_clock::now();
  const auto r = download_capped(client(), u);  // the product's limits: a stall would take 60 s
  // 400u << 20 is 419,430,400 bytes announced against the 314,572,800-byte cap; the signature is
  // never looked at.
  EXPECT_EQ(failure(r), "被护栏叫停:TooBig");
  // This is well under the 60 s stall limit, so the stop can only have come from the announced
  // length.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

TEST_F(Download, StallAndTrickle) {
  auto u = record(server.url("/stall/1000"), "unused");
  // Nothing arrives within quick()'s 800 ms stall limit.
  EXPECT_EQ(failure(download_capped(client(), u, quick())), "被护栏叫停:Stalled");
  // A byte every 100 ms is progress, so only the total limit ends it, and the watchdog's, not the
  // transfer's own: with its turn landing 200 ms after the limit, a transfer limited to the same
  // time would fail first.
  auto limits = quick();
  limits.total = 1s;
  // Watchdog turns fall at 300, 600, 900 and 1200 ms, so the first turn past the 1 s total is the
  // one at 1200 ms.
  limits.turn = 300ms;
  u = record(server.url("/trickle/100"), "unused");
  EXPECT_EQ(failure(download_capped(client(), u, limits)), "被护栏叫停:TotalTimeout");
}

TEST_F(Download, Failures) {
  // The one-letter change below gives a tampered file of the same length as the package.
  const std::string package = "the real package";
  server.put_file("p.tar.gz", package);
  server.put_file("tampered.tar.gz", "the real packagE");
  const auto sig = key.sign(package, kComment);
  const qvtest::SigningKey other;
  struct Case {
    std::string url, signature, text;
  };
  // Each case is a URL, the signature offered and the expected log text; a text ending in "…" is
  // matched only as a prefix.
  const std::vector<Case> cases = {
      {server.url("/status/500"), sig, "Download request failed with status: 500"},
      {server.url("/status/404"), sig, "Download request failed with status: 404"},
      {server.url("/file/tampered.tar.gz"), sig, std::string(T::kSignatureMismatch)},
      {server.url("/file/p.tar.gz"), other.sign(package, kComment), "the update signature was made with key …"},
      {server.url("/file/p.tar.gz"), "bm90IGEgc2lnbmF0dXJl", "the update signature is unusable: …"},
      {"http://127.0.0.1:1/p.tar.gz", sig, fmt::format(T::kNotHttps, "http://127.0.0.1:1/p.tar.gz")},
      {server.url("/redirect?to=http://127.0.0.1:1/p.tar.gz"), sig,
       fmt::format(T::kRedirectNotHttps, server.url("/redirect?to=http://127.0.0.1:1/p.tar.gz"))},
      {server.other_url("/file/p.tar.gz"), sig, fmt::format(T::kRequestFailed, server.other_url("/file/p.tar.gz"), "…")},
  };
  for (const auto& c : cases) {
    auto u = record(c.url, c.signature);
    const auto r = download_capped(client(), u);
    const auto* e = std::get_if<DownloadError>(&r);
    ASSERT_TRUE(e) << c.url;
    // Every case must be an ordinary failure, never a guard stop.
    ASSERT_TRUE(std::holds_alternative<DownloadError::Failed>(e->error)) << c.url << ": " << e->log_text();
    // The ellipsis takes three bytes in UTF-8, hence the size() - 3 cut; rfind at position 0 tests
    // for a prefix.
    if (c.text.ends_with("…"))
      EXPECT_EQ(e->log_text().rfind(c.text.substr(0, c.text.size() - 3), 0), 0u) << e->log_text();
    else
      EXPECT_EQ(e->log_text(), c.text);
  }
  // Redirects to https are followed.
  auto u = record(server.url("/redirect?to=" + server.url("/file/p.tar.gz")), sig);
  // The signature is the good one, so success also means the bytes fetched after the redirect
  // passed verification.
  EXPECT_TRUE(std::holds_alternative<update_client::Bytes>(download_capped(client(), u)));
}

TEST(DownloadError, LogText) {
  // Guard stops print a fixed prefix followed by the kind's name, while Failed errors print their
  // own text unchanged.
  EXPECT_EQ(DownloadError{DownloadError::Guard{GuardKind::TooBig}}.log_text(), "被护栏叫停:TooBig");
  EXPECT_EQ(DownloadError{DownloadError::Guard{GuardKind::Stalled}}.log_text(), "被护栏叫停:Stalled");
  EXPECT_EQ(DownloadError{DownloadError::Guard{GuardKind::TotalTimeout}}.log_text(), "被护栏叫停:TotalTimeout");
  EXPECT_EQ(DownloadError{DownloadError::Failed{"下载任务异常结束:x"}}.log_text(), "下载任务异常结束:x");
}

TEST(UpdaterSettings, AccessorsReadThePluginConfiguration) {
  struct Case {
    std::string plugins;
    std::optional<std::string> pubkey, source;
  };
  // Pubkey and source are read independently. The source is the first endpoint, but only when
  // endpoints is an array of strings. The pubkey is read only when it is a string. Null, a missing
  // section or non-JSON text give neither.
  const std::vector<Case> cases = {
      {R"({"updater":{"endpoints":["https://a/{{target}}","https://b"],"pubkey":"S0VZ"}})", "S0VZ", "https://a/{{target}}"},
      {R"({"updater":{"endpoints":[],"pubkey":"S0VZ"}})", "S0VZ", std::nullopt},
      {R"({"updater":{"endpoints":"https://a","pubkey":7}})", std::nullopt, std::nullopt},
      {R"({"updater":{"endpoints":[1,"https://a"]}})", std::nullopt, std::nullopt},
      {R"({"updater":null})", std::nullopt, std::nullopt},
      {R"({"other":{}})", std::nullopt, std::nullopt},
      {"not json", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(configured_pubkey(c.plugins), c.pubkey) << c.plugins;
    EXPECT_EQ(upd_source(c.plugins), c.source) << c.plugins;
  }
  // The compiled-in configuration.
  EXPECT_EQ(configured_pubkey(), std::string(config::updater_pubkey));
  ASSERT_TRUE(upd_source());
  EXPECT_TRUE(upd_source()->ends_with("/downloads/quorvel/latest.json"));
  // build_client uses the compiled-in configuration, so its first endpoint is that same source and
  // its timeout is 30 s.
  const auto client = build_client();
  ASSERT_TRUE(client) << client.error();
  EXPECT_EQ(client.value().config().endpoints.front(), *upd_source());
  EXPECT_EQ(client.value().config().timeout, 30s);
}

}  // namespace
}  // namespace qv::update_flow
