#pragma once
// Base64 (the standard alphabet, padded): the form a configured key and a manifest's signature
// take. One encoder for tests, tools and benchmarks, on libsodium as the shell's decoder is.
#include <sodium.h>

#include <string>
#include <string_view>

namespace qvtest {

inline std::string base64(std::string_view in) {
  std::string out(sodium_base64_encoded_len(in.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(in.data()), in.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.find('\0'));
  return out;
}

}  // namespace qvtest
