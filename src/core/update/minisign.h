#pragma once
// minisign signatures (Ed25519, plain "Ed" or over the BLAKE2b-512 prehash "ED"), verified with
// libsodium.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace qv::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
  // The key id as minisign prints it: the little-endian number in upper-case hex, no leading zeros.
  std::string key_id_hex() const;
};

// `text` is the Base64 of a minisign public-key file (an untrusted comment line, then the key
// line); whitespace around it is ignored.
Result<PublicKey> parse_public_key(std::string_view text);

struct Verified {
  std::string trusted_comment;  // after "trusted comment: ", e.g. "timestamp:1700000000\tfile:x"
  std::string key_id;           // key_id_hex() of the key that made the signature
};

// `signature_text` is the Base64 of a minisign signature file (untrusted comment, signature line,
// trusted comment line, global signature line). Checks the key id, the signature over `data`
// and the global signature over the signature and the trusted comment.
Result<Verified> verify(std::span<const std::uint8_t> data, std::string_view signature_text, const PublicKey& key);

}  // namespace qv::minisign
