// Runs this build's update checks on a package made by scripts/package: the minisign signature
// against a public key, then the package guard. Prints "accepted VERSION BUNDLE_ID" or
// "rejected CODE: MESSAGE"; exit status 0 when accepted.
//
//   guard_check PACKAGE MINISIG PUBKEY_FILE OFFERED CURRENT
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>


#include "core/update/minisign.h"
#include "core/update/package_guard.h"
#include "support/base64.h"

namespace {

std::string slurp(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: guard_check PACKAGE MINISIG PUBKEY_FILE OFFERED CURRENT\n");
    return 2;
  }
  const std::string pkg = slurp(argv[1]);
  const std::vector<std::uint8_t> bytes(pkg.begin(), pkg.end());
  const std::string b64 = qvtest::base64(slurp(argv[2]));
  auto key = qv::minisign::parse_public_key(qvtest::base64(slurp(argv[3])));
  if (!key) {
    std::printf("rejected key: %s\n", key.error().c_str());
    return 1;
  }
  if (auto v = qv::minisign::verify(bytes, b64, key.value()); !v) {
    std::printf("rejected signature: %s\n", v.error().c_str());
    return 1;
  }
  auto checked = qv::update_guard::verify_update(bytes, b64, argv[4], argv[5]);
  if (!checked) {
    std::printf("rejected %s: %s\n", std::string(checked.rejection().code).c_str(), checked.rejection().message.c_str());
    return 1;
  }
  std::printf("accepted %s %s\n", checked.value().version.c_str(), checked.value().bundle_id.c_str());
  return 0;
}
