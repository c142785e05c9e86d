/*
 * Checks minisign-format signatures with libsodium's Ed25519. The public key and the signature
 * text both arrive Base64-wrapped; decoded, they are line-based texts whose second line is itself
 * Base64 of an algorithm tag, an 8-byte key id and the key or signature. verify matches the
 * signer's key id against parse_public_key's result, checks the data signature, then checks the
 * global signature that binds the trusted comment to it.
 */
#include "core/update/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/base/texts.h"

namespace qv::minisign {

namespace {

namespace T = texts::update_client;

// With libsodium's Ed25519 sizes these are 2 + 8 + 32 = 42 and 2 + 8 + 64 = 74 bytes; decoded
// lines of any other length are refused.
constexpr std::size_t kKeyLineBytes = 2 + 8 + crypto_sign_PUBLICKEYBYTES;  // "Ed", key id, key
constexpr std::size_t kSigLineBytes = 2 + 8 + crypto_sign_BYTES;           // algorithm, key id, signature

bool init_sodium() {
  static const bool ok = sodium_init() >= 0;  // thread-safe, and idempotent in the library too
  return ok;
}

std::optional<std::string> base64_decode(std::string_view text) {
  // The buffer gives every 4 characters room for 3 bytes plus slack. Whitespace inside is skipped,
  // and text that does not decode to its very end is refused rather than cut short.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        " \t\r\n", &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

// Lines at "\n", a "\r" before it dropped; a final line without "\n" counts too.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

std::string PublicKey::key_id_hex() const {
  // The tool prints the id as a little-endian number without leading zeros; showing it the same
  // way lets a user compare it with the tool's own key file and messages.
  std::uint64_t id = 0;
  // Byte 0 ends up lowest: id bytes 01 02 00 00 00 00 00 00 give 0x0201, shown as "201".
  for (auto it = key_id.rbegin(); it != key_id.rend(); ++it) id = (id << 8) | *it;
  return fmt::format("{:X}", id);
}

Result<PublicKey> parse_public_key(std::string_view text) {
  const auto file = base64_decode(text);
  if (!file) return Err{fmt::format(T::kBadPubkey, "not Base64")};
  const auto lines = lines_of(*file);
  if (lines.size() < 2) return Err{fmt::format(T::kBadPubkey, "no key line")};
  const auto key = base64_decode(lines[1]);
  if (!key || key->size() != kKeyLineBytes) return Err{fmt::format(T::kBadPubkey, "malformed key line")};
  if (key->compare(0, 2, "Ed") != 0) return Err{fmt::format(T::kBadPubkey, "unsupported key algorithm")};
  PublicKey pk;
  std::memcpy(pk.key_id.data(), key->data() + 2, pk.key_id.size());
  std::memcpy(pk.key.data(), key->data() + 10, pk.key.size());
  return pk;
}

Result<Verified> verify(std::span<const std::uint8_t> data, std::string_view signature_text, const PublicKey& key) {
  if (!init_sodium()) return Err{fmt::format(T::kBadSignature, "the cryptography library could not start")};
  const auto file = base64_decode(signature_text);
  if (!file) return Err{fmt::format(T::kBadSignature, "not Base64")};
  const auto lines = lines_of(*file);
  if (lines.size() < 4) return Err{fmt::format(T::kBadSignature, "fewer than four lines")};
  const auto sig = base64_decode(lines[1]);
  if (!sig || sig->size() != kSigLineBytes) return Err{fmt::format(T::kBadSignature, "malformed signature line")};
  const auto algorithm = std::string_view(*sig).substr(0, 2);
  // "Ed" signs the data itself, "ED" a 64-byte BLAKE2b hash of it; both are verified with the same
  // key.
  if (algorithm != "Ed" && algorithm != "ED") return Err{fmt::format(T::kBadSignature, "unsupported algorithm")};
  if (!lines[2].starts_with(T::kTrustedCommentPrefix))
    return Err{fmt::format(T::kBadSignature, "no trusted comment")};
  const auto comment = lines[2].substr(T::kTrustedCommentPrefix.size());
  const auto global = base64_decode(lines[3]);
  if (!global || global->size() != crypto_sign_BYTES)
    return Err{fmt::format(T::kBadSignature, "malformed global signature")};

  PublicKey signer;
  std::memcpy(signer.key_id.data(), sig->data() + 2, signer.key_id.size());
  // Comparing ids before any cryptography gives a signature made with another key its own error,
  // naming both ids.
  if (signer.key_id != key.key_id) return Err{fmt::format(T::kWrongKey, signer.key_id_hex(), key.key_id_hex())};

  const auto* signature = bytes(*sig) + 10;
  int bad = 0;
  if (algorithm == "ED") {
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, data.data(), data.size(), nullptr, 0);
    bad = crypto_sign_verify_detached(signature, hash, sizeof hash, key.key.data());
  } else {
    bad = crypto_sign_verify_detached(signature, data.data(), data.size(), key.key.data());
  }
  if (bad != 0) return Err{std::string(T::kSignatureMismatch)};

  // The global signature covers the 64 signature bytes followed by the trusted comment text, so
  // the comment cannot be edited or moved onto another signature.
  std::string signed_comment(reinterpret_cast<const char*>(signature), crypto_sign_BYTES);
  signed_comment += comment;
  if (crypto_sign_verify_detached(bytes(*global), bytes(signed_comment), signed_comment.size(), key.key.data()) != 0)
    return Err{std::string(T::kCommentMismatch)};
  return Verified{std::string(comment), key.key_id_hex()};
}

}  // namespace qv::minisign
