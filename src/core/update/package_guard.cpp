/*
 * Checks a downloaded update before it is installed, and recovers when an install goes wrong.
 * verify_update runs the cheap checks first: size, versions, and the trusted comment naming the
 * expected file. It then calls inspect_package, which walks the gzip tar with libarchive and
 * refuses paths leaving the bundle, links pointing out or passed through, unusual entry types and
 * oversized totals. A second raw reader, RawHeaders, inspects stored headers libarchive hides, and
 * plist_info reads version and identifier from Info.plist in binary, XML or OpenStep form.
 * write_rejection records a refusal as JSON replaced by rename; prepare_backup and finish_install
 * copy the old bundle and move it back when the new one is not in place.
 */
#include "core/update/package_guard.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <plist/plist.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>
#include <vector>

#include "core/update/openstep.h"
#include "core/base/utf8.h"
#include "core/base/files.h"
#include "core/base/process.h"
#include "core/base/remove_tree.h"
#include "core/update/semver.h"
#include "core/base/texts.h"
#include "qv_config.h"

namespace qv::update_guard {

namespace fs = std::filesystem;
namespace text = qv::texts::update_guard;

namespace {

Rejection reject(std::string_view c, std::string message) { return Rejection{c, std::move(message)}; }

template <class... A>
std::string msg(const char* f, A&&... args) {
  // Format strings come from the texts table at run time, so they are checked only when formatted,
  // and a mismatch throws fmt::format_error.
  return fmt::format(fmt::runtime(f), std::forward<A>(args)...);
}

// Decodes one UTF-8 scalar at s[i]; nullopt for an invalid sequence (advances one byte then).
std::optional<char32_t> next_scalar(std::string_view s, std::size_t& i) {
  // Advancing one byte on failure lets loops over arbitrary bytes always progress. Example: F0 9F
  // 98 80 gives n = 3, then cp 0x1F, 0x7D8 and 0x1F600.
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t n;
  char32_t cp;
  if (c < 0x80) {
    ++i;
    return c;
  } else if (c >= 0xC2 && c <= 0xDF) {
    n = 1, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 2, cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 3, cp = c & 0x07;
  } else {
    ++i;
    return std::nullopt;
  }
  if (i + n >= s.size()) {
    ++i;
    return std::nullopt;
  }
  for (std::size_t k = 1; k <= n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return std::nullopt;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return std::nullopt;
  }
  i += n + 1;
  return cp;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();)
    if (!next_scalar(s, i)) return false;
  return true;
}

// Unicode White_Space.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// A text in double quotes with escapes, so that invisible or control characters show.
std::string debug_text(std::string_view raw) {
  // next_scalar is dereferenced unchecked below, so the text is converted here first; raw invalid
  // bytes would give nullopt.
  const std::string s = policy::utf8_lossy(raw);
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    const char32_t c = *next_scalar(s, i);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    const bool invisible = c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || (c >= 0x200B && c <= 0x200F) ||
                           (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) || c == 0xFEFF;
    if (invisible)
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    else
      out.append(s, start, i - start);
  }
  return out + "\"";
}

// ---- paths as components: "/" leads as a root, "." only counts at the start, "//" is one separator ----

enum class Comp { Root, Cur, Parent, Normal };

struct Component {
  Comp kind;
  std::string_view name;
};

// Splits on runs of '/', keeps "." only as the first component and keeps ".." wherever it stands.
// "/x" gives Root, x; "./A//B/." gives Cur, A, B; "A/../b" gives A, Parent, b; an empty path gives
// none.
std::vector<Component> components(std::string_view p) {
  std::vector<Component> out;
  std::size_t i = 0;
  if (!p.empty() && p[0] == '/') out.push_back({Comp::Root, "/"});
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    if (i >= p.size()) break;
    std::size_t end = p.find('/', i);
    if (end == std::string_view::npos) end = p.size();
    const auto piece = p.substr(i, end - i);
    if (piece == ".") {
      if (out.empty()) out.push_back({Comp::Cur, piece});
    } else if (piece == "..") {
      out.push_back({Comp::Parent, piece});
    } else {
      out.push_back({Comp::Normal, piece});
    }
    i = end;
  }
  return out;
}

// Rejoins the first n names with single slashes, the normalised prefix under which links are
// stored and looked up; "A//B/L" with n = 3 gives "A/B/L".
std::string joined(const std::vector<Component>& cs, std::size_t n) {
  std::string out;
  for (std::size_t k = 0; k < n; ++k) {
    if (k) out += '/';
    out += cs[k].name;
  }
  return out;
}

// Compares normalised components, so the same path spelled with extra slashes or inner "."
// components also matches, but only at exactly this depth.
bool is_info_plist(const std::vector<Component>& cs) {
  return cs.size() == 3 && cs[0].kind == Comp::Normal && cs[0].name == kBundleName && cs[1].kind == Comp::Normal &&
         cs[1].name == "Contents" && cs[2].kind == Comp::Normal && cs[2].name == "Info.plist";
}

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

std::string archive_text(archive* a) {
  const char* e = archive_error_string(a);
  return policy::utf8_lossy(e ? e : "unknown error");
}

// The sparse test comes first since sparse is not a file type of its own; other types show their
// mode bits in octal.
std::string type_name(archive_entry* e) {
  if (archive_entry_sparse_count(e) > 0) return "sparse file";
  switch (archive_entry_filetype(e)) {
    case AE_IFCHR: return "character device";
    case AE_IFBLK: return "block device";
    case AE_IFIFO: return "FIFO";
    case AE_IFSOCK: return "socket";
    default: return fmt::format("type {:o}", static_cast<unsigned>(archive_entry_filetype(e)));
  }
}

// Closes on scope exit unless fd was set to -1, which write_rejection does before closing by hand
// to check close's result.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// The tar headers as stored, read alongside libarchive's walk: a contiguous file ('7') comes out
// of libarchive as a regular file and a pax global header ('g') is applied without an entry of
// its own, so neither can be seen in the entries.
class RawHeaders {
 public:
  // Only gzip and the raw format are enabled, so the single raw entry's data is the decompressed
  // tar. ok_ stays false if allocation, opening or starting that entry fails, and refused_at then
  // reports nothing.
  explicit RawHeaders(std::span<const std::uint8_t> package) : a_(archive_read_new()) {
    if (!a_) return;
    archive_read_support_filter_gzip(a_.get());
    archive_read_support_format_raw(a_.get());
    archive_entry* e = nullptr;
    ok_ = archive_read_open_memory2(a_.get(), package.data(), package.size(), kReadBlock) == ARCHIVE_OK &&
          archive_read_next_header(a_.get(), &e) == ARCHIVE_OK;
  }

  // What stands at `pos` (the start of one entry's headers): the first of its header blocks
  // that has no place in a bundle, as {type name, the header's own name}; nothing otherwise.
  std::optional<std::pair<std::string, std::string>> refused_at(std::uint64_t pos) {
    // pos is archive_read_header_position from the tar reader, an offset in the decompressed
    // stream. This stream is read only forward, so positions must rise between calls;
    // inspect_package asks once per entry, in order.
    if (!ok_ || pos < pos_ || !skip(pos - pos_)) return std::nullopt;
    unsigned char h[512];
    while (read(h, sizeof h)) {
      // An all-zero block is the tar end marker.
      if (std::all_of(h, h + sizeof h, [](unsigned char c) { return c == 0; })) return std::nullopt;
      // A tar header keeps its type flag at byte 156 and its name in bytes 0 to 99, NUL-terminated
      // only when shorter.
      const char type = static_cast<char>(h[156]);
      const auto name = [&] { return std::string(reinterpret_cast<const char*>(h), ::strnlen(reinterpret_cast<const char*>(h), 100)); };
      if (type == 'g') return std::pair{std::string("pax global header"), name()};
      if (type == '7') return std::pair{std::string("contiguous file"), name()};
      // Long names and per-entry extended headers come before the entry they describe.
      if (type != 'x' && type != 'L' && type != 'K') return std::nullopt;
      const std::uint64_t size = field_size(h + 124);
      // The extension's data fills whole 512-byte blocks, so a size of 600 skips 1024 bytes; a
      // size beyond kMaxDeclaredTotal ends the scan.
      if (size > kMaxDeclaredTotal || !skip((size + 511) / 512 * 512)) return std::nullopt;
    }
    return std::nullopt;
  }

 private:
  // The size field: octal digits, or base-256 when the first byte has its high bit set.
  static std::uint64_t field_size(const unsigned char* f) {
    // Reads the 12-byte field at offset 124. Octal skips spaces and stops at any other byte, so
    // "00000001130 " gives 600; base-256 reads bytes 1 to 11 big-endian. Both saturate at
    // UINT64_MAX instead of wrapping.
    std::uint64_t n = 0;
    if (f[0] & 0x80) {
      for (int i = 1; i < 12; ++i) n = n > (UINT64_MAX >> 8) ? UINT64_MAX : (n << 8) | f[i];
      return n;
    }
    for (int i = 0; i < 12 && (f[i] == ' ' || (f[i] >= '0' && f[i] <= '7')); ++i)
      if (f[i] != ' ') n = n > (UINT64_MAX >> 3) ? UINT64_MAX : (n << 3) | static_cast<std::uint64_t>(f[i] - '0');
    return n;
  }
  // archive_read_data may return fewer bytes than asked, hence the loop; pos_ advances only on a
  // full read, so it stays the decompressed offset.
  bool read(unsigned char* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
      const la_ssize_t r = archive_read_data(a_.get(), out + got, n - got);
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    pos_ += n;
    return true;
  }
  bool skip(std::uint64_t n) {
    unsigned char buf[kReadBlock];
    while (n > 0) {
      const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(n, sizeof buf));
      if (!read(buf, step)) return false;
      n -= step;
    }
    return true;
  }
  ArchivePtr a_;
  bool ok_ = false;
  std::uint64_t pos_ = 0;
};

// Reads in 64 KiB chunks and gives nullopt for an unopenable file, a read error or more than limit
// bytes, stopping within one chunk past the limit.
std::optional<std::string> read_small_file(const fs::path& p, std::size_t limit) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data;
  char buf[65536];
  while (in) {
    in.read(buf, sizeof buf);
    data.append(buf, static_cast<std::size_t>(in.gcount()));
    if (data.size() > limit) return std::nullopt;
  }
  if (in.bad()) return std::nullopt;
  return data;
}

}  // namespace


std::string expected_package_name(std::string_view version, std::string_view arch) {
  return msg(text::kExpectedName, version, arch);
}

Checked<Trusted> read_trusted(std::string_view signature) {
  // Drops Unicode whitespace, Base64 line breaks included, before decoding; invalid UTF-8 bytes
  // are kept so the decoder refuses them.
  std::string compact;
  for (std::size_t i = 0; i < signature.size();) {
    const std::size_t start = i;
    const auto c = next_scalar(signature, i);
    if (!c || !is_space(*c)) compact.append(signature, start, i - start);
  }
  // Every 4 Base64 characters give at most 3 bytes; the extra 3 cover a trailing partial group.
  std::vector<unsigned char> bin(compact.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(bin.data(), bin.size(), compact.data(), compact.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != compact.data() + compact.size())
    return reject(code::kSignatureFormat, text::kSigBase64);
  const std::string_view decoded(reinterpret_cast<const char*>(bin.data()), len);
  if (!valid_utf8(decoded)) return reject(code::kSignatureFormat, text::kSigUtf8);

  std::vector<std::string_view> lines;
  // Takes at most the first three lines, dropping a '\r' before each '\n'; a last line without
  // '\n' counts, an empty one after the final '\n' does not.
  for (std::size_t i = 0; i <= decoded.size() && lines.size() < 3;) {
    std::size_t nl = decoded.find('\n', i);
    if (nl == std::string_view::npos) {
      if (i < decoded.size()) lines.push_back(decoded.substr(i));
      break;
    }
    auto line = decoded.substr(i, nl - i);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    i = nl + 1;
  }
  constexpr std::string_view kPrefix = "trusted comment: ";
  // "trusted comment: " is 17 characters, so the length and prefix tests together require the
  // whole prefix.
  if (lines.size() < 3 || lines[2].size() <= 16 || lines[2].substr(0, kPrefix.size()) != kPrefix)
    return reject(code::kSignatureFormat, text::kSigNoTrusted);

  Trusted t;
  auto rest = lines[2].substr(kPrefix.size());
  // Splits on tabs and each piece at its first colon; pieces without a colon are ignored and a
  // later file or timestamp replaces an earlier one. "timestamp:1700000000\tfile:x" gives
  // timestamp "1700000000" and file "x".
  while (true) {
    const auto tab = rest.find('\t');
    const auto piece = rest.substr(0, tab);
    const auto colon = piece.find(':');
    if (colon != std::string_view::npos) {
      const auto key = piece.substr(0, colon);
      const auto value = std::string(piece.substr(colon + 1));
      if (key == "file") t.file = value;
      if (key == "timestamp") t.timestamp = value;
    }
    if (tab == std::string_view::npos) break;
    rest.remove_prefix(tab + 1);
  }
  return t;
}

Checked<PackageInfo> verify_update(std::span<const std::uint8_t> package, std::string_view signature,
                                   std::string_view offered, std::string_view current) {
  // Uses the build's own identifier and architecture; the six-argument form takes them as
  // parameters for checking other values.
  return verify_update(package, signature, offered, current, config::identifier, build_arch());
}

Checked<PackageInfo> verify_update(std::span<const std::uint8_t> package, std::string_view signature,
                                   std::string_view offered, std::string_view current, std::string_view app_id,
                                   std::string_view arch) {
  // Checks run cheapest first and stop at the first rejection: size, version syntax, newer than
  // current, trusted file name, then archive and Info.plist.
  if (package.size() > kMaxPackageBytes)
    return reject(code::kTooBig, msg(text::kTooBig, package.size(), kMaxPackageBytes));

  const auto offered_v = semver::parse(offered);
  if (!offered_v) return reject(code::kBadVersion, msg(text::kBadOffered, debug_text(offered)));
  const auto current_v = semver::parse(current);
  if (!current_v) return reject(code::kBadVersion, msg(text::kBadCurrent, debug_text(current)));
  if (semver::compare(*offered_v, *current_v) <= 0)
    return reject(code::kNotNewer, msg(text::kNotNewer, offered, current));

  const auto trusted = read_trusted(signature);
  if (!trusted) return trusted.rejection();
  const std::string expected = expected_package_name(offered, arch);
  const auto& file = trusted.value().file;
  // An absent file field never equals the string and is shown as None; a present one as
  // Some("...") with invisible characters escaped.
  if (file != expected) {
    const std::string shown = file ? "Some(" + debug_text(*file) + ")" : "None";
    return reject(code::kNameMismatch, msg(text::kNameMismatch, shown, expected));
  }

  auto info = inspect_package(package);
  if (!info) return info;
  // The plist version must equal the offered text byte for byte, which is stricter than comparing
  // as semver.
  if (info.value().version != offered)
    return reject(code::kPackageVersionMismatch,
                  msg(text::kVersionMismatch, policy::utf8_lossy(info.value().version), offered));
  if (info.value().bundle_id != app_id)
    return reject(code::kBundleIdMismatch, msg(text::kBundleIdMismatch, policy::utf8_lossy(info.value().bundle_id), app_id));
  return info;
}

// A leading '/' or ".", or ".." anywhere, is refused; "./<bundle>/x" fails because its first
// component is Cur.
std::optional<Rejection> check_entry_path(std::string_view path) {
  const auto cs = components(path);
  if (cs.empty() || cs[0].kind != Comp::Normal || cs[0].name != kBundleName)
    return reject(code::kPackageStructure, msg(text::kOutsideBundle, kBundleName, policy::utf8_lossy(path)));
  for (std::size_t k = 1; k < cs.size(); ++k)
    if (cs[k].kind != Comp::Normal) return reject(code::kPackageStructure, msg(text::kBadComponent, policy::utf8_lossy(path)));
  return std::nullopt;
}

// Refuses an absolute target or one containing ".." anywhere, such as "../x" or "/etc/x"; a
// relative "Versions/A" passes. Hard-link targets go through the same test.
std::optional<Rejection> check_link_target(std::string_view path, std::string_view target) {
  bool out = false;
  for (const auto& c : components(target))
    if (c.kind == Comp::Root || c.kind == Comp::Parent) out = true;
  // A link in place of the bundle itself resolves beside it, whatever its target.
  const auto own = components(path);
  if (own.size() == 1) out = true;
  if (out)
    return reject(code::kPackageStructure,
                  msg(text::kLinkOutside, policy::utf8_lossy(path), policy::utf8_lossy(target)));
  return std::nullopt;
}

Checked<PackageInfo> inspect_package(std::span<const std::uint8_t> package) {
  ArchivePtr a(archive_read_new());
  if (!a) return reject(code::kPackageFormat, msg(text::kNotTarGz, "out of memory"));
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  // libarchive reads the first bytes when it opens: input that is not a gzip tar at all, or is
  // damaged there, fails here and is a read error like damage further in.
  if (archive_read_open_memory2(a.get(), package.data(), package.size(), kReadBlock) != ARCHIVE_OK)
    return reject(code::kPackageFormat, msg(text::kReadError, archive_text(a.get())));
  // Exactly one gzip layer over the tar: a plain tar (no filter) or a doubly compressed one is refused.
  if (archive_filter_count(a.get()) != 2 || archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP)
    return reject(code::kPackageFormat, msg(text::kReadError, "not a single gzip stream"));
  // Reads the same bytes so each entry's header position can be matched with the stored headers.
  RawHeaders raw(package);
  auto refused_type = [&]() -> std::optional<Rejection> {
    if (auto bad = raw.refused_at(static_cast<std::uint64_t>(archive_read_header_position(a.get()))))
      return reject(code::kPackageFormat, msg(text::kBadEntryType, bad->first, policy::utf8_lossy(bad->second)));
    return std::nullopt;
  };

  // accepted is tested before each new entry, capping entries at kMaxEntries. declared sums header
  // sizes, negatives as zero, saturating at UINT64_MAX before the kMaxDeclaredTotal test.
  std::uint64_t accepted = 0, declared = 0;
  std::optional<std::string> plist;
  std::set<std::string> links;  // symbolic links seen so far: nothing may be reached through them
  archive_entry* e = nullptr;
  while (true) {
    const int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) {
      if (auto bad = refused_type()) return *bad;  // a global header after the last entry
      break;
    }
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
      return reject(code::kPackageFormat, msg(text::kReadError, archive_text(a.get())));

    if (accepted >= kMaxEntries) return reject(code::kPackageStructure, msg(text::kTooManyEntries, kMaxEntries));
    const la_int64_t size = archive_entry_size(e);
    const std::uint64_t add = size > 0 ? static_cast<std::uint64_t>(size) : 0;
    declared = add > UINT64_MAX - declared ? UINT64_MAX : declared + add;
    if (declared > kMaxDeclaredTotal) return reject(code::kPackageStructure, text::kDeclaredTooBig);

    const char* raw_path = archive_entry_pathname(e);
    if (!raw_path) raw_path = archive_entry_pathname_utf8(e);
    if (!raw_path) return reject(code::kPackageStructure, msg(text::kBadPath, archive_text(a.get())));
    const std::string_view path(raw_path);
    if (auto bad = check_entry_path(path)) return *bad;
    ++accepted;
    const auto cs = components(path);
    // For a path a/b/c this looks up "a" and "a/b", so any entry below a symbolic link already
    // recorded is refused.
    if (!links.empty()) {
      for (std::size_t n = 1; n < cs.size(); ++n)
        if (links.count(joined(cs, n)))
          return reject(code::kPackageStructure, msg(text::kBadComponent, policy::utf8_lossy(path)));
    }

    const char* hardlink = archive_entry_hardlink(e);
    const auto type = archive_entry_filetype(e);
    if (hardlink || type == AE_IFLNK) {
      const char* target = hardlink ? hardlink : archive_entry_symlink(e);
      if (auto bad = check_link_target(path, target ? target : "")) return *bad;
      // Only symbolic links are recorded, under their normalised full path.
      if (!hardlink) links.insert(joined(cs, cs.size()));
    } else if ((type != AE_IFREG && type != AE_IFDIR) || archive_entry_sparse_count(e) > 0) {
      return reject(code::kPackageFormat, msg(text::kBadEntryType, type_name(e), policy::utf8_lossy(path)));
    }
    // Type flags hidden by libarchive are checked after the entry's own checks, and also at end of
    // archive for a trailing global header.
    if (auto bad = refused_type()) return *bad;

    if (is_info_plist(cs)) {
      std::string data;
      char buf[kReadBlock];
      // Reads at most kMaxPlistBytes + 1 bytes, so one byte past the limit proves it too big
      // without reading it all. Other entries' data is never read; a later Info.plist entry
      // replaces an earlier one.
      while (data.size() <= kMaxPlistBytes) {
        const auto want = std::min(sizeof buf, kMaxPlistBytes + 1 - data.size());
        const la_ssize_t n = archive_read_data(a.get(), buf, want);
        if (n < 0) return reject(code::kPackageFormat, msg(text::kPlistReadError, archive_text(a.get())));
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
      }
      if (data.size() > kMaxPlistBytes) return reject(code::kPackageStructure, text::kPlistTooBig);
      plist = std::move(data);
    }
  }
  if (!plist) return reject(code::kPackageStructure, text::kNoPlist);
  return plist_info(*plist);
}

Checked<PackageInfo> plist_info(std::string_view bytes) {
  auto unreadable = [](std::string_view why) { return reject(code::kPlistFormat, msg(text::kPlistUnreadable, why)); };
  auto missing = [] { return reject(code::kPlistFormat, text::kPlistMissingKeys); };
  // The libplist calls take a 32-bit length.
  if (bytes.size() > UINT32_MAX) return unreadable("too large");

  // A byte-order mark and ASCII whitespace are skipped only to pick the form: "bplist" at byte 0
  // means binary, a first '<' means XML, anything else goes to the OpenStep reader, which strips
  // the mark itself.
  std::size_t lead = bytes.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
  while (lead < bytes.size() && (bytes[lead] == ' ' || bytes[lead] == '\t' || bytes[lead] == '\r' || bytes[lead] == '\n'))
    ++lead;
  const bool binary = bytes.substr(0, 6) == "bplist";
  if (binary || (lead < bytes.size() && bytes[lead] == '<')) {
    plist_t root = nullptr;
    if (binary)
      plist_from_bin(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
    else
      plist_from_xml(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
    if (!root) return unreadable(binary ? "damaged binary property list" : "malformed XML property list");
    std::unique_ptr<void, void (*)(plist_t)> guard(root, plist_free);
    if (plist_get_node_type(root) != PLIST_DICT) return reject(code::kPlistFormat, text::kPlistNotDict);
    // A missing key or a non-string node gives nullopt, reported as missing keys; a string node
    // with a null pointer gives an empty string.
    auto string_of = [&](const char* key) -> std::optional<std::string> {
      plist_t node = plist_dict_get_item(root, key);
      if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
      std::uint64_t len = 0;
      const char* p = plist_get_string_ptr(node, &len);
      return p ? std::string(p, len) : std::string();
    };
    auto version = string_of("CFBundleShortVersionString");
    auto id = string_of("CFBundleIdentifier");
    if (!version || !id) return missing();
    return PackageInfo{std::move(*version), std::move(*id)};
  }

  // The text must parse to a dictionary whose two keys hold strings; with duplicate keys the last
  // one counts.
  auto parsed = openstep::parse(bytes);
  if (!parsed) return unreadable(parsed.error());
  const auto* dict = std::get_if<openstep::Dict>(&parsed.value().v);
  if (!dict) return reject(code::kPlistFormat, text::kPlistNotDict);
  const auto* version = dict->find("CFBundleShortVersionString");
  const auto* id = dict->find("CFBundleIdentifier");
  if (!version || !id || !std::holds_alternative<std::string>(version->v) || !std::holds_alternative<std::string>(id->v))
    return missing();
  return PackageInfo{std::get<std::string>(version->v), std::get<std::string>(id->v)};
}

std::optional<std::string> bundle_version(const fs::path& bundle) {
  // Info.plist files are small; a huge one is not a bundle we made.
  const auto data = read_small_file(bundle / "Contents" / "Info.plist", 64u << 20);
  if (!data) return std::nullopt;
  auto info = plist_info(*data);
  if (!info) return std::nullopt;
  return info.value().version;
}

bool bundle_is(const fs::path& bundle, std::string_view version) {
  std::error_code ec;
  // Needs both a readable Info.plist with that version and a Contents/MacOS directory; the
  // error_code keeps is_directory from throwing.
  return bundle_version(bundle) == version && fs::is_directory(bundle / "Contents" / "MacOS", ec);
}

Status write_rejection(const fs::path& data_dir, std::string_view current, std::string_view offered,
                       std::string_view at, const Rejection& rejection) {
  std::string detail;
  std::size_t count = 0;
  const std::string message = policy::utf8_lossy(rejection.message);
  // Keeps the first 300 code points after lossy conversion, so a long message is shortened without
  // splitting a multi-byte character.
  for (std::size_t i = 0; i < message.size() && count < 300; ++count) {
    const std::size_t start = i;
    next_scalar(message, i);
    detail.append(message, start, i - start);
  }
  std::string body;
  // nlohmann::json throws on dump when a string holds invalid UTF-8, and at, offered and current
  // go in unconverted; the exception becomes an error.
  try {
    nlohmann::json j = nlohmann::json::object();
    j["at"] = std::string(at);
    j["code"] = std::string(rejection.code);
    j["detail"] = detail;
    j["feedVersion"] = std::string(offered);
    j["from"] = std::string(current);
    j["v"] = 1;
    body = j.dump();
  } catch (const std::exception& ex) {
    return Err{ex.what()};
  }

  const fs::path tmp = data_dir / (std::string(kRejectionFile) + ".tmp");
  // Writing a temporary and renaming it over the record means readers see the old or the new whole
  // file; O_NOFOLLOW fails the open when the temporary name is a symbolic link.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Err{process::os_error_text(errno)};
  FdCloser closer{fd};
  // A leftover temporary file keeps its old mode through O_TRUNC.
  if (::fchmod(fd, 0600) != 0) return Err{process::os_error_text(errno)};
  if (auto st = files::write_all_synced(fd, body); !st) return st;
  closer.fd = -1;
  if (::close(fd) != 0) return Err{process::os_error_text(errno)};
  if (::rename(tmp.c_str(), (data_dir / kRejectionFile).c_str()) != 0) return Err{process::os_error_text(errno)};
  return {};
}

// ---- backup and install outcome ----

void discard(const Backup& backup) { remove_tree(backup.dir); }

Result<std::optional<Backup>> prepare_backup(const std::optional<fs::path>& bundle,
                                             const std::function<void(std::string_view)>& step) {
  // No bundle path, or a parent folder where the probe directory cannot be made, gives an empty
  // optional meaning no backup, not an error.
  if (!bundle) return std::optional<Backup>{};
  const fs::path parent = bundle->parent_path();
  if (parent.empty()) return Err{text::kNoParent};

  const fs::path probe = parent / fmt::format("{}{}", kWriteProbePrefix, ::getpid());
  if (::mkdir(probe.c_str(), 0700) != 0) {
    // A probe left by an earlier process with our id says nothing about the folder.
    if (errno != EEXIST || ::access(parent.c_str(), W_OK) != 0) return std::optional<Backup>{};
  }
  ::rmdir(probe.c_str());

  Backup b;
  b.dir = parent / kBackupDirName;
  std::error_code ec;
  // Any earlier backup folder is removed and made anew, so one backup exists at a time.
  remove_tree(b.dir);
  if (::mkdir(b.dir.c_str(), 0755) != 0) return Err{msg(text::kBackupDirFailed, process::os_error_text(errno))};
  const fs::path name = bundle->filename();
  if (name.empty()) {
    discard(b);
    return Err{text::kNoFileName};
  }
  b.copy = b.dir / name;
  b.app_path = *bundle;
  // The copy carries the bundle's name only once it is whole: a copy cut short (the shell killed
  // during it) is never taken for a backup by a restore.
  const fs::path partial = b.dir / (name.string() + std::string(kPartialSuffix));
  if (step) step("backup-copying");

  // cp with clone-on-write where the filesystem has it; a plain recursive copy that keeps links
  // and modes when cp is missing or fails. cp dies with us (setpriv's parent-death signal) rather
  // than writing on into a folder the next start cleans up.
  bool copied = false;
  process::Command cp;
  cp.program = "/bin/cp";
  cp.args = {"-R", "--reflink=auto", bundle->string(), partial.string()};
  if (::access(kSetpriv, X_OK) == 0) {
    // With setpriv present the command becomes setpriv --pdeathsig KILL -- /bin/cp -R
    // --reflink=auto <bundle> <partial>.
    cp.args.insert(cp.args.begin(), {"--pdeathsig", "KILL", "--", cp.program});
    cp.program = kSetpriv;
  }
  cp.in = cp.out = cp.err = process::Stdio::Inherit;
  if (auto child = process::spawn(cp)) {
    const auto st = child.value().wait();
    copied = st && st->code == 0;
  }
  if (!copied) {
    // Removes what cp may have left, then copies with copy_symlinks so links stay links instead of
    // being followed.
    remove_tree(partial);
    ec.clear();
    fs::copy(*bundle, partial, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    copied = !ec;
  }
  if (!copied) {
    discard(b);
    return Err{text::kCopyFailed};
  }
  // The copy counts only if its Info.plist yields a version.
  if (!bundle_version(partial)) {
    discard(b);
    return Err{text::kBackupNoVersion};
  }
  if (step) step("backup-copied");
  if (::rename(partial.c_str(), b.copy.c_str()) != 0) {
    discard(b);
    return Err{text::kCopyFailed};
  }
  return std::optional<Backup>{std::move(b)};
}

// The result is judged by the bundle's Info.plist version, not the installer's status alone:
// success that leaves another version behind is treated as failure.
Outcome finish_install(const Installer& install, std::span<const std::uint8_t> package,
                       const std::optional<fs::path>& bundle, const std::optional<Backup>& backup,
                       std::string_view current, std::string_view offered) {
  std::string error;
  const Status st = install(package);
  if (st) {
    if (!bundle || bundle_is(*bundle, offered)) {
      if (backup) discard(*backup);
      return {Outcome::Installed, {}, std::nullopt};
    }
    error = msg(text::kWrongVersionAfter, offered);
  } else {
    error = st.error();
  }
  if (!bundle) {
    if (backup) discard(*backup);
    return {Outcome::OldIntact, error, std::nullopt};
  }
  // The old version still in place means nothing needs restoring, so the backup is dropped.
  if (bundle_is(*bundle, current)) {
    if (backup) discard(*backup);
    return {Outcome::OldIntact, error, std::nullopt};
  }
  if (!backup) return {Outcome::RestoreFailed, error, std::nullopt};

  std::optional<std::string> restore_error;
  std::error_code ec;
  // symlink_status also sees a dangling link; whatever stands at the bundle path moves into the
  // backup folder as failed-<pid>, so discard removes it with the backup.
  if (fs::exists(fs::symlink_status(backup->app_path, ec))) {
    const fs::path failed = backup->dir / fmt::format("failed-{}", ::getpid());
    remove_tree(failed);
    if (::rename(backup->app_path.c_str(), failed.c_str()) != 0)
      restore_error = msg(text::kMoveAsideFailed, process::os_error_text(errno));
  }
  // Runs only when the move aside succeeded or nothing stood at the bundle path.
  if (!restore_error && ::rename(backup->copy.c_str(), backup->app_path.c_str()) != 0)
    restore_error = msg(text::kPutBackFailed, policy::utf8_lossy(backup->app_path.string()), process::os_error_text(errno));
  if (!restore_error) {
    discard(*backup);
    return {Outcome::Restored, error, std::nullopt};
  }
  // On failure the backup is kept and its copy's path returned, so it can still be put back by
  // hand.
  return {Outcome::RestoreFailed, msg(text::kRestoreAlsoFailed, error, *restore_error), backup->copy};
}

}  // namespace qv::update_guard
