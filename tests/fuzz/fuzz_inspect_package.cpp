#include <zlib.h>

#include <set>
#include <string>
#include <vector>

#include "core/update/package_guard.h"
#include "fuzz_util.h"

namespace {

// gzip of the bytes, so that mutations reach the tar structure rather than die in the deflate stream.
std::vector<std::uint8_t> gzip(const std::uint8_t* data, std::size_t size) {
  z_stream z{};
  deflateInit2(&z, 1, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  std::vector<std::uint8_t> out(deflateBound(&z, size) + 32);
  z.next_in = const_cast<std::uint8_t*>(data);
  z.avail_in = static_cast<uInt>(size);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace

// First byte odd: the rest is a tar archive, compressed here. Even: the rest is the package as is.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::vector<std::uint8_t> pkg = (data[0] & 1) ? gzip(data + 1, size - 1) : std::vector<std::uint8_t>(data + 1, data + size);
  const auto r = qv::update_guard::inspect_package(pkg);
  if (r.ok()) return 0;
  namespace c = qv::update_guard::code;
  static const std::set<std::string_view> kInspectCodes = {c::kPackageFormat, c::kPackageStructure, c::kPlistFormat};
  qvfuzz::check(kInspectCodes.count(r.rejection().code) == 1, "one of the inspection codes");
  qvfuzz::check(qvfuzz::valid_utf8(r.rejection().message), "messages are UTF-8 (they go into a JSON record)");
  return 0;
}
