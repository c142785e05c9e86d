/*
 * Fuzzes the trusted-signature reader with the raw input and with its base64 encoding. Raw text
 * may be refused only with the signature-format code. In the encoded form, non-UTF-8 input must be
 * refused. Otherwise it must be accepted exactly when the third line starts with "trusted comment:
 * ", and any file or timestamp field must be one piece taken from the input.
 */
#include <sodium.h>

#include <string>
#include <vector>

#include "core/update/package_guard.h"
#include "fuzz_util.h"

namespace {

std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // sodium_base64_ENCODED_LEN counts the NUL terminator that sodium_bin2base64 writes, so it is
  // dropped here.
  out.resize(out.size() - 1);
  return out;
}

void check_fields(const qv::update_guard::Trusted& t, std::string_view decoded) {
  for (const auto& f : {t.file, t.timestamp}) {
    if (!f) continue;
    qvfuzz::check(f->find('\t') == std::string::npos && f->find('\n') == std::string::npos, "a field is one piece");
    qvfuzz::check(decoded.find(*f) != std::string_view::npos, "a field comes from the text");
  }
}

}  // namespace

// The input both as a signature text and as the decoded signature file it would carry.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto in = qvfuzz::text(data, size);
  const auto direct = qv::update_guard::read_trusted(in);
  if (!direct.ok())
    qvfuzz::check(direct.rejection().code == qv::update_guard::code::kSignatureFormat, "signature-format only");

  const auto r = qv::update_guard::read_trusted(base64(in));
  if (!qvfuzz::valid_utf8(in)) {
    qvfuzz::check(!r.ok(), "non-UTF-8 refused");
    return 0;
  }
  // The third line decides (a CR before its LF does not count).
  std::vector<std::string_view> lines;
  // Collects at most three lines; a final piece without a line feed counts only when it is not
  // empty.
  for (std::size_t i = 0; lines.size() < 3;) {
    const auto nl = in.find('\n', i);
    if (nl == std::string_view::npos) {
      if (i < in.size()) lines.push_back(in.substr(i));
      break;
    }
    auto line = in.substr(i, nl - i);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    i = nl + 1;
  }
  // size() > 16 makes sure the 17-byte prefix fits before it is compared.
  const bool has_comment = lines.size() == 3 && lines[2].size() > 16 && lines[2].substr(0, 17) == "trusted comment: ";
  qvfuzz::check(r.ok() == has_comment, "accepted exactly when the third line is a trusted comment");
  if (r.ok()) check_fields(r.value(), in);
  return 0;
}
