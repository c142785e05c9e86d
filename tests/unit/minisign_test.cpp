// minisign verification against keys and signatures made by the minisign tool.
#include "core/update/minisign.h"

#include <gtest/gtest.h>

#include "core/base/texts.h"
#include "core/update/client.h"
#include "support/update_peer.h"

namespace qv::minisign {
namespace {

namespace T = texts::update_client;
using qvtest::base64;
using qvtest::SigningKey;

// The span only views the string's bytes, so the string must outlive it.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

const std::string kComment = "timestamp:1767225600\tfile:Quorvel_1.4.0_x86_64.app.tar.gz";

// Each signing mode (legacy false and true) must verify, give back the trusted comment, and report
// the public key's id.
TEST(Minisign, VerifiesBothAlgorithmsAndGivesTheTrustedCommentAndKeyId) {
  const SigningKey key;
  const auto pk = parse_public_key(key.pubkey());
  ASSERT_TRUE(pk) << pk.error();
  // The key id as the tool writes it into the public-key file's comment.
  EXPECT_EQ(key.pub_file_text().substr(0, key.pub_file_text().find('\n')),
            "untrusted comment: minisign public key " + pk.value().key_id_hex());

  // About 100 KB of data, large enough to span more than a trivial buffer.
  const std::string data = "package bytes\n" + std::string(100000, '\x7f');
  for (const bool legacy : {false, true}) {
    const auto sig = key.sign(data, kComment, legacy);
    const auto v = verify(bytes_of(data), sig, pk.value());
    ASSERT_TRUE(v) << legacy << ": " << v.error();
    EXPECT_EQ(v.value().trusted_comment, kComment);
    EXPECT_EQ(v.value().key_id, pk.value().key_id_hex());
    // The same through the client's entry point, which takes the configured key text.
    EXPECT_TRUE(update_client::verify_signature(key.pubkey(), bytes_of(data), sig));
    // Whitespace around the Base64 (a wrapped manifest value) is no obstacle.
    EXPECT_TRUE(verify(bytes_of(data), "  " + sig.substr(0, 40) + "\n" + sig.substr(40) + "\n", pk.value()));
  }
  // The empty package too.
  EXPECT_TRUE(verify({}, key.sign("", kComment), pk.value()));
}

// The id is shown as uppercase hex in reversed byte order. For example, E0 7F 44 D9 85 FE 6F 0B
// reverses to 0B6FFE85D9447FE0; dropping the leading zero gives B6FFE85D9447FE0. For 01 followed
// by zeros, only "1" remains.
TEST(Minisign, KeyIdIsShownAsTheToolShowsIt) {
  // One key in sixteen has a leading zero digit, which the tool leaves out.
  const struct {
    std::array<std::uint8_t, 8> id;
    const char* shown;
  } cases[] = {
      {{0xE0, 0x7F, 0x44, 0xD9, 0x85, 0xFE, 0x6F, 0x0B}, "B6FFE85D9447FE0"},
      {{0xE0, 0x7F, 0x44, 0xD9, 0x85, 0xFE, 0x6F, 0xAB}, "AB6FFE85D9447FE0"},
      {{0x01, 0, 0, 0, 0, 0, 0, 0}, "1"},
  };
  for (const auto& c : cases) {
    // A raw key is "Ed", the 8-byte id and 32 key bytes. It is Base64-encoded inside a key file
    // text, and the whole file is encoded again.
    std::string raw = "Ed";
    raw.append(reinterpret_cast<const char*>(c.id.data()), c.id.size());
    raw.append(32, '\x11');
    const auto pk = parse_public_key(base64("untrusted comment: minisign public key\n" + base64(raw) + "\n"));
    ASSERT_TRUE(pk) << pk.error();
    EXPECT_EQ(pk.value().key_id_hex(), c.shown);
  }
}

TEST(Minisign, RefusesTamperingAndOtherKeys) {
  const SigningKey key, other;
  const auto pk = parse_public_key(key.pubkey()).value();
  const std::string data(5000, 'a');
  for (const bool legacy : {false, true}) {
    const auto sig = key.sign(data, kComment, legacy);
    std::string changed = data;
    // A single changed byte must fail with the signature mismatch text.
    changed[4321] = 'b';
    auto r = verify(bytes_of(changed), sig, pk);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), T::kSignatureMismatch);
    EXPECT_FALSE(verify(bytes_of(data + "x"), sig, pk));

    // Another trusted comment under the original global signature.
    auto file = qvtest::read_text(key.dir() / "data.sig");
    // Changing the trusted comment leaves the global signature stale, which must give the comment
    // mismatch text.
    file.replace(file.find("file:"), 5, "file:X");
    r = verify(bytes_of(data), base64(file), pk);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), T::kCommentMismatch);

    // A signature by another key: its key id differs.
    r = verify(bytes_of(data), other.sign(data, kComment, legacy), pk);
    ASSERT_FALSE(r);
    // The refusal names the signing key's id so the mismatch can be traced.
    EXPECT_NE(r.error().find(parse_public_key(other.pubkey()).value().key_id_hex()), std::string::npos) << r.error();
  }
}

TEST(Minisign, RefusesMalformedTexts) {
  const SigningKey key;
  const auto pk = parse_public_key(key.pubkey()).value();
  const std::string data = "x";
  const auto sig_file = [&] {
    (void)key.sign(data, kComment);
    return qvtest::read_text(key.dir() / "data.sig");
  }();
  std::vector<std::string> lines;
  // Splits on line feeds; a trailing line feed adds no empty line, so a four-line file gives
  // exactly four entries.
  for (std::size_t pos = 0; pos < sig_file.size();) {
    const auto nl = sig_file.find('\n', pos);
    lines.push_back(sig_file.substr(pos, nl - pos));
    pos = nl == std::string::npos ? sig_file.size() : nl + 1;
  }
  ASSERT_EQ(lines.size(), 4u);
  const auto join = [](std::vector<std::string> l) {
    std::string s;
    for (const auto& x : l) s += x + "\n";
    return s;
  };
  // Each copy breaks one part: the trusted-comment prefix, the algorithm tag, the signature's
  // length or the global signature's length.
  auto no_comment = lines;
  no_comment[2] = "trusted comments: x";
  auto unknown_alg = lines;
  unknown_alg[1] = base64("Ex" + std::string(72, '\0'));
  auto short_sig = lines;
  short_sig[1] = lines[1].substr(0, 40);
  auto short_global = lines;
  short_global[3] = lines[3].substr(0, 40);
  // Also covered: empty text, non-Base64 text, a single line, a file missing its fourth line, and
  // a valid encoding with its first character dropped.
  const std::vector<std::string> texts = {
      "",  "not base64!", base64("one line\n"), base64(lines[0] + "\n" + lines[1] + "\n" + lines[2]),
      base64(join(no_comment)), base64(join(unknown_alg)), base64(join(short_sig)), base64(join(short_global)),
      base64(join(lines)).substr(1),
  };
  for (const auto& t : texts) {
    const auto r = verify(bytes_of(data), t, pk);
    EXPECT_FALSE(r) << t;
    if (!r) {
      // Every malformed signature is reported under one common prefix.
      EXPECT_EQ(r.error().rfind("the update signature is unusable: ", 0), 0u) << r.error();
    }
  }
  // Carriage returns before the line feeds are what some tools write; they are accepted.
  std::string crlf;
  for (const auto& l : lines) crlf += l + "\r\n";
  EXPECT_TRUE(verify(bytes_of(data), base64(crlf), pk));

  // Rejected keys include empty text, non-Base64 text, a file with no key line, an "Ed" blob of 41
  // bytes where 42 (2 + 8 + 32) are needed, and an unknown "Ex" tag.
  for (const auto& k : {std::string(), std::string("%%%"), base64("untrusted comment: x\n"),
                        base64("c\n" + base64("Ed" + std::string(39, 'k')) + "\n"),
                        base64("c\n" + base64("Ex" + std::string(40, 'k')) + "\n")})
    EXPECT_FALSE(parse_public_key(k)) << k;
}

}  // namespace
}  // namespace qv::minisign
