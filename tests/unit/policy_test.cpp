#include "core/base/utf8.h"
#include "core/hosting/launch_args.h"
#include "core/hosting/answers.h"
#include "core/hub/overview.h"
#include "core/web/splash_fragment.h"
#include "core/web/url.h"
#include "core/web/navigation.h"
#include "core/base/texts.h"
#include "support/form.h"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::policy {
namespace {

using std::nullopt;
const std::string R = "\xEF\xBF\xBD";  // U+FFFD

// ---- launch plan ----

TEST(Utf8Lossy, OneReplacementPerMaximalSubpart) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"plain ascii", "plain ascii"},
      {"\xE4\xB8\xAD\xF0\x9F\x98\x80", "\xE4\xB8\xAD\xF0\x9F\x98\x80"},  // valid 3- and 4-byte forms
      {"\xFF", R},
      {"\xC0\x80", R + R},                                  // overlong lead: each byte alone
      {"\xE0\x80\x80", R + R + R},                          // E0 needs A0..BF next
      {"\xED\xA0\x80", R + R + R},                          // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},                  // above U+10FFFF
      {"\xE2\x82", R},                                      // truncated at the end: one
      {"\xF0\x9F\x98", R},
      {"\xE2\x82\x41", R + "A"},
      // The standard worked example: a F1 80 80 | E1 80 | C2 | b 80 c 80 BF d
      {"a\xF1\x80\x80\xE1\x80\xC2" "b\x80" "c\x80\xBF" "d", "a" + R + R + R + "b" + R + "c" + R + R + "d"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(GatewayArgs, FourteenInOrderWithLossyPaths) {
  const std::vector<std::string> expected = {
      "--experimental-strip-types", "--disable-warning=ExperimentalWarning", "/app/qv.ts",
      "serve", "--port", "0", "--data", "/d/x" + R + "y", "--backend", "auto",
      "--exit-on-stdin-close", "--allow-unconfigured", "--stage-sandbox", "/d/x" + R + "y/runtime/sandbox"};
  EXPECT_EQ(gateway_args("/app/qv.ts", "/d/x\xFFy", "/d/x\xFFy/runtime/sandbox"), expected);
}

TEST(PathWithDocker, Table) {
  const std::string docker = "/usr/local/bin:/opt/homebrew/bin:/Applications/Docker.app/Contents/Resources/bin";
  const std::string defaults = "/usr/bin:/bin:/usr/sbin:/sbin";
  struct Case {
    std::string path, home, out;
  };
  const std::vector<Case> cases = {
      {"", "/home/u", defaults + ":" + docker + ":/home/u/.docker/bin"},
      {":::", "/home/u", defaults + ":" + docker + ":/home/u/.docker/bin"},
      {"/a::/b:", "", "/a:/b:" + docker + ":/.docker/bin"},
      {"/x:/opt/homebrew/bin:/y", "/h",
       "/x:/opt/homebrew/bin:/y:/usr/local/bin:/Applications/Docker.app/Contents/Resources/bin:/h/.docker/bin"},
      {"/opt/homebrew/bin/", "/h", "/opt/homebrew/bin/:" + docker + ":/h/.docker/bin"},
      {"/h/.docker/bin:/usr/local/bin:/a:/a", "/h",
       "/h/.docker/bin:/usr/local/bin:/a:/a:/opt/homebrew/bin:/Applications/Docker.app/Contents/Resources/bin"},
  };
  for (const auto& c : cases) EXPECT_EQ(path_with_docker(c.path, c.home), c.out) << c.path;
}

// ---- gateway answers ----

TEST(SplitHttpResponse, Table) {
  struct Case {
    std::string raw;
    std::optional<HttpResponse> out;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 OK\r\n\r\n", HttpResponse{200, ""}},
      {"HTTP/1.0 404 Not Found\r\nA: b\r\n\r\nx\r\n\r\ny", HttpResponse{404, "x\r\n\r\ny"}},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       HttpResponse{200, "5\r\nhello\r\n0\r\n\r\n"}},
      {"HTTP/1.1\t 201\r\n\r\n", HttpResponse{201, ""}},
      {"HTTP/1.1 0 x\r\n\r\n", HttpResponse{0, ""}},
      {"HTTP/1.1 65535 x\r\n\r\n", HttpResponse{65535, ""}},
      {"HTTP/1.1 200\nX: y\r\n\r\n", HttpResponse{200, ""}},         // first line ends at "\n"
      {"HTTP/1.1\xC2\xA0" "200 OK\r\n\r\n", HttpResponse{200, ""}},  // Unicode space separates too
      {"HTTP/1.1 200 OK\r\n\r\nbad\xFF", HttpResponse{200, "bad" + R}},
      {"HTTP/1.1 OK 200\r\n\r\n", nullopt},
      {"HTTP/1.1 200 OK\r\n", nullopt},
      {"HTTP/1.1 200 OK\n\n", nullopt},
      {"HTTP/1.1\r\n\r\n", nullopt},
      {"HTTP/1.1 65536 x\r\n\r\n", nullopt},
      {"HTTP/1.1 -1 x\r\n\r\n", nullopt},
      {"HTTP/1.1 2OO x\r\n\r\n", nullopt},
      {"", nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(split_http_response(c.raw), c.out) << testing::PrintToString(c.raw);
}

TEST(ParseConsoleJson, Table) {
  struct Case {
    std::string text;
    std::optional<ConsoleLocation> out;
  };
  const std::vector<Case> cases = {
      {R"({"pid":1234,"port":8080})", ConsoleLocation{1234, 8080}},
      {R"({"port":1,"pid":0,"extra":[1,2]})", ConsoleLocation{0, 1}},
      {R"({"pid":4294967295,"port":65535})", ConsoleLocation{4294967295u, 65535}},
      {R"({"pid":4294967296,"port":80})", nullopt},
      {R"({"pid":-1,"port":80})", nullopt},
      {R"({"pid":-0,"port":80})", nullopt},
      {R"({"pid":1,"port":0})", nullopt},
      {R"({"pid":1,"port":70000})", nullopt},
      {R"({"pid":1,"port":8080.0})", nullopt},
      {R"({"pid":1,"port":"8080"})", nullopt},
      {R"({"pid":1})", nullopt},
      {R"([1,2])", nullopt},
      {R"({"pid":1,"port":80)", nullopt},
      {"", nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_console_json(c.text), c.out) << c.text;
}

TEST(LockEnabledIn, OnlyTopLevelTrue) {
  EXPECT_TRUE(lock_enabled_in(R"({"enabled":true})"));
  EXPECT_TRUE(lock_enabled_in(R"( {"other":1, "enabled" : true} )"));
  for (const char* t : {R"({"enabled":false})", R"({"enabled":"true"})", R"({"enabled":1})", R"({"lock":{"enabled":true}})",
                        R"([true])", "true", R"({"enabled":true)", ""})
    EXPECT_FALSE(lock_enabled_in(t)) << t;
}

TEST(ParseIsolated, Table) {
  struct Case {
    std::string text;
    std::optional<bool> out;
  };
  const std::vector<Case> cases = {
      {R"({"sandbox":{"isolated":true}})", true},
      {R"({"sandbox":{"isolated":false,"x":1},"y":2})", false},
      {R"({"sandbox":{"isolated":"yes"}})", nullopt},
      {R"({"sandbox":{}})", nullopt},
      {R"({"sandbox":null})", nullopt},
      {R"({"isolated":true})", nullopt},
      {"not json", nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_isolated(c.text), c.out) << c.text;
}

TEST(ParseActivity, Table) {
  struct Case {
    std::string text;
    std::optional<Activity> out;
  };
  const std::vector<Case> cases = {
      {R"({"counts":{"running":2,"queued":1},"pendingApprovals":4})", Activity{3, 4}},
      {R"({"counts":null})", Activity{0, 0}},
      {R"({"counts":{"running":2,"pendingApprovals":9}})", Activity{2, 0}},  // approvals only at top level
      {R"({"counts":{"running":-2,"queued":1.5},"pendingApprovals":"4"})", Activity{0, 0}},
      {R"({"counts":{"running":18446744073709551615,"queued":5}})", Activity{UINT64_MAX, 0}},
      {R"({"running":2})", nullopt},
      {R"([{"counts":{}}])", nullopt},
      {"{", nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_activity(c.text), c.out) << c.text;
}

// ---- console address ----

TEST(ConsoleTargetUrl, Table) {
  EXPECT_EQ(console_target_url(8080, std::string("t0k"), false), "http://127.0.0.1:8080/#token=t0k");
  EXPECT_EQ(console_target_url(8080, std::string("t0k"), true), "http://127.0.0.1:8080/");
  EXPECT_EQ(console_target_url(8080, std::string(""), false), "http://127.0.0.1:8080/#token=");
  EXPECT_EQ(console_target_url(nullopt, std::string("t"), false), nullopt);
  EXPECT_EQ(console_target_url(8080, nullopt, true), nullopt);
}

// ---- splash fragment ----

using qvtest::form_decode;  // what the page does with the fragment: URL query syntax

TEST(SplashFragment, EncodesEveryByteOutsideTheSafeSet) {
  EXPECT_EQ(form_urlencode("AZaz09*-._ ~+&=#%/\n"), "AZaz09*-._+%7E%2B%26%3D%23%25%2F%0A");
  EXPECT_EQ(form_urlencode("\xE4\xB8\xAD"), "%E4%B8%AD");
  EXPECT_EQ(splash_fragment("starting", "a b"), "kind=starting&msg=a+b");

  const std::string msg = "网关启动失败(退出码 1):\nline & x=1 #2 +3 100%";
  const std::string frag = splash_fragment("error", msg);
  ASSERT_EQ(frag.rfind("kind=error&msg=", 0), 0u);
  EXPECT_EQ(frag.find_first_of(" &=#\n", 15), std::string::npos) << frag;  // one key/value pair only
  EXPECT_EQ(form_decode(frag.substr(15)), msg);
}

// The error page gets at most kMaxSplashMessageBytes: the start of a longer message and its end
// (the last output lines) around a note of how much was left out, never splitting a character.
TEST(SplashFragment, ALongMessageIsCappedAndSaysSo) {
  const std::string fits(kMaxSplashMessageBytes, 'a');
  EXPECT_EQ(capped_message(fits), fits);

  std::string msg = "本地服务反复退出。\n";
  for (int i = 0; msg.size() < 20u << 20; ++i) msg += "第 " + std::to_string(i) + " 行:网关的输出\n";
  msg += "最后一行";
  const std::string out = capped_message(msg);
  EXPECT_LE(out.size(), kMaxSplashMessageBytes);
  EXPECT_GT(out.size(), kMaxSplashMessageBytes - 256);
  EXPECT_EQ(utf8_lossy(out), out);
  EXPECT_EQ(out.rfind("本地服务反复退出。\n", 0), 0u);
  EXPECT_EQ(out.substr(out.size() - 12), "最后一行");

  const auto note_at = out.find("\n……(消息太长,中间省略了 ");
  ASSERT_NE(note_at, std::string::npos);
  const auto number_at = note_at + std::string("\n……(消息太长,中间省略了 ").size();
  const std::size_t left_out = std::stoul(out.substr(number_at));
  const std::string note = fmt::format(fmt::runtime(qv::texts::splash::kMessageCut), left_out);
  EXPECT_EQ(out.size() - note.size() + left_out, msg.size());
  EXPECT_EQ(msg.compare(0, note_at, out, 0, note_at), 0);

  EXPECT_EQ(form_decode(splash_fragment("error", msg).substr(15)), out);
}

TEST(WithFragment, ReplacesTheFragment) {
  struct Case {
    std::string url, frag, out;
  };
  const std::vector<Case> cases = {
      {"qvapp://localhost/index.html", "kind=a&msg=b", "qvapp://localhost/index.html#kind=a&msg=b"},
      {"qvapp://localhost/index.html#kind=old", "##kind=new", "qvapp://localhost/index.html#kind=new"},
      {"qvapp://localhost/i.html?q=1#x#y", "#", "qvapp://localhost/i.html?q=1#"},
      // Bytes a URL fragment cannot hold raw are escaped the way the URL parser would.
      {"qvapp://localhost/", "a b\"<>`\x01\xC3\xA9\t\n%", "qvapp://localhost/#a%20b%22%3C%3E%60%01%C3%A9%"},
  };
  for (const auto& c : cases) EXPECT_EQ(with_fragment(c.url, c.frag), c.out) << c.url;
}

// ---- navigation ----

TEST(ParseUrl, SerializesHostsAsTheBrowserWould) {
  struct Case {
    std::string url;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
  };
  const std::vector<Case> cases = {
      {"HTTP://LocalHost:0080/x", "localhost", nullopt},
      {"http://127.0.0.1:08080/", "127.0.0.1", 8080},
      {"http://2130706433:1/", "127.0.0.1", 1},
      {"http://0x7f.1:1/", "127.0.0.1", 1},
      {"http://0177.0.0.01:1/", "127.0.0.1", 1},
      {"http://127.0.0.1.:1/", "127.0.0.1", 1},
      {"http://%31%32%37.0.0.1:1/", "127.0.0.1", 1},
      {"http://[0:0:0:0:0:0:0:1]:1/", "[::1]", 1},
      {"http://[::ffff:127.0.0.1]/", "[::ffff:7f00:1]", nullopt},
      {"http://[1:0:0:2:0:0:0:3]/", "[1:0:0:2::3]", nullopt},
      {"https://h:443/", "h", nullopt},
      {"qvapp://LocalHost:80/", "LocalHost", 80},
      {"qvapp:///x", "", nullopt},
      {"about:blank", nullopt, nullopt},
  };
  for (const auto& c : cases) {
    const auto u = parse_url(c.url);
    ASSERT_TRUE(u) << c.url;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
  }
  for (const char* bad : {"", "127.0.0.1:1", "/index.html", "1http://x/", "http://", "http://:1/", "http://a:b/",
                          "http://a:65536/", "http://u@/", "http://256.0.0.1/", "http://1.2.3.4.5/",
                          "http://foo.0x1f/", "http://[::1/", "http://[::1]x/", "http://[1::2::3]/", "http://a%/",
                          "http://a%00b/", "http://a b/", "http://xn--nxasmq6b/", "http://\xC3\xA9.com/",
                          "qvapp://:1/", "qvapp://a<b/"})
    EXPECT_FALSE(parse_url(bad)) << bad;
}

TEST(IsAllowedNavigation, Table) {
  constexpr std::uint16_t P = 4321;
  struct Case {
    const char* url;
    std::optional<std::uint16_t> port;
    bool allowed;
  };
  const std::vector<Case> cases = {
      // The console on the known port, as handed out or written differently.
      {"http://127.0.0.1:4321/", P, true},
      {"http://127.0.0.1:4321/#token=abc", P, true},
      {"http://127.0.0.1:4321/api?x=1", P, true},
      {"HTTP://127.0.0.1:04321", P, true},
      {"  http://127.0.0.1:4321/\x01", P, true},
      {"ht\ttp://127.0.\n0.1:4321/", P, true},
      {"http:\\\\127.0.0.1:4321\\", P, true},
      {"http:127.0.0.1:4321/", P, true},
      {"http://2130706433:4321/", P, true},
      {"http://0x7f.1:4321/", P, true},
      {"http://@127.0.0.1:4321/", P, true},  // empty user name, no password
      {"http://:@127.0.0.1:4321/", P, true},
      // Anything else on loopback.
      {"http://127.0.0.1:4322/", P, false},
      {"http://127.0.0.1/", P, false},
      {"http://127.0.0.1:80/", 80, false},  // a default port is no explicit port
      {"http://127.0.0.1:4321/", nullopt, false},
      {"http://localhost:4321/", P, false},
      {"http://127.0.0.2:4321/", P, false},
      {"http://[::1]:4321/", P, false},
      {"https://127.0.0.1:4321/", P, false},
      {"ws://127.0.0.1:4321/", P, false},
      {"http://user@127.0.0.1:4321/", P, false},
      {"http://:pw@127.0.0.1:4321/", P, false},
      {"http://127.0.0.1:4321@evil.example/", P, false},
      {"http://evil.example\\@127.0.0.1:4321/", P, false},
      {"http://127.0.0.1:4321.evil.example/", P, false},
      {"http://127.0.0.1:43210/", P, false},
      // The embedded pages.
      {"qvapp://localhost/index.html", nullopt, true},
      {"qvapp://localhost/index.html#kind=error&msg=a+b", P, true},
      {"QVAPP://localhost/x?y#z", nullopt, true},
      {"qvapp://localhost", nullopt, true},
      {"qvapp://LOCALHOST/index.html", nullopt, false},
      {"qvapp://localhost:1/index.html", nullopt, false},
      {"qvapp://u@localhost/index.html", nullopt, false},
      {"qvapp://localhost.evil/index.html", nullopt, false},
      {"qvapp:///index.html", nullopt, false},
      {"qvapp:localhost/index.html", nullopt, false},
      // about:, and everything else.
      {"about:blank", nullopt, true},
      {"about:blank#x", nullopt, false},
      {"about:blank?", nullopt, false},
      {" about:blank", nullopt, false},
      {"ABOUT:BLANK", nullopt, false},
      {"about:srcdoc", nullopt, false},
      {"file:///etc/passwd", P, false},
      {"data:text/html,hi", P, false},
      {"javascript:alert(1)", P, false},
      {"blob:qvapp://localhost/1", P, false},
      {"", P, false},
      {"127.0.0.1:4321", P, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_allowed_navigation(c.url, c.port), c.allowed)
        << testing::PrintToString(std::string(c.url)) << " port " << c.port.value_or(0);
}

TEST(IsAllowedNavigation, TheShellsOwnAddressesPass) {
  const std::string splash = "qvapp://localhost/index.html";
  EXPECT_TRUE(is_allowed_navigation(with_fragment(splash, splash_fragment("error", "x & y\n中")), nullopt));
  EXPECT_TRUE(is_allowed_navigation(*console_target_url(40000, std::string("tok"), false), 40000));
}

}  // namespace
}  // namespace qv::policy
