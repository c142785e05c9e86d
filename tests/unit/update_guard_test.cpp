/*
 * Checks the package guard. verify_update looks at a downloaded package's size first, then the
 * offered and current versions, the signature's trusted comment and its file name, and last the
 * gzip tar archive and its Info.plist. It returns either the package's version and identifier or a
 * Rejection with a code and a message. Expected messages are built with msg from the same text
 * templates the guard formats. Packages come from a shared fixture corpus and are signed with
 * minisign; the guard reads only the trusted comment, so one signature lets every corpus file
 * reach the archive rules. read_trusted, plist_info, write_rejection and the bundle helpers are
 * tested directly.
 */
#include "core/update/package_guard.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <set>

#include "core/base/texts.h"
#include "qv_config.h"
#include "support/update_fixture.h"

namespace qv::update_guard {
namespace {

namespace fs = std::filesystem;
namespace t = qv::texts::update_guard;
using qvtest::UpdateCorpus;

// The templates arrive as const char*, so fmt::runtime is needed to format them with the given
// arguments.
template <class... A>
std::string msg(const char* f, A&&... args) {
  return fmt::format(fmt::runtime(f), std::forward<A>(args)...);
}

const std::string kId(config::identifier);
const std::string kArch(build_arch());
// The package file name the trusted comment must carry for version 1.4.0.
const std::string kName = expected_package_name("1.4.0");

// The error_code overloads make a missing or unreadable folder give an empty set instead of
// throwing.
std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); it.increment(ec))
    out.insert(fs::relative(it->path(), dir).string());
  return out;
}

class Guard : public ::testing::Test {
 protected:
  // Signed once per suite; every test that uses verify() shares this signature, which was made for
  // good-xml.tar.gz.
  static void SetUpTestSuite() {
    auto& c = UpdateCorpus::get();
    sig_ = c.sign(c.file("good-xml.tar.gz"), "timestamp:1700000000\tfile:" + kName);
    ASSERT_FALSE(sig_.empty());
  }
  // The current version is fixed at 0.4.1, so an offered 1.4.0 is newer and any refusal comes from
  // the later rules.
  static Checked<PackageInfo> verify(const std::string& file, const std::string& offered = "1.4.0") {
    const auto bytes = UpdateCorpus::get().bytes(file);
    return verify_update(bytes, sig_, offered, "0.4.1");
  }
  static inline std::string sig_;
};

TEST_F(Guard, ProjectLayoutSignedByMinisignIsAccepted) {
  auto& c = UpdateCorpus::get();
  EXPECT_EQ(expected_package_name("1.4.0"), "Quorvel_1.4.0_" + kArch + ".app.tar.gz");
  for (const char* file : {"good-xml.tar.gz", "good-bplist.tar.gz", "good-openstep.tar.gz", "good-gnu.tar.gz",
                           "plist-1mib.tar.gz"}) {
    for (bool legacy : {false, true}) {
      // c.verify runs minisign's own check first, so a guard refusal here cannot come from a bad
      // signature.
      const std::string sig = c.sign(c.file(file), "timestamp:1700000000\tfile:" + kName, legacy);
      ASSERT_TRUE(c.verify(c.file(file), sig)) << file;
      const auto r = verify_update(c.bytes(file), sig, "1.4.0", "0.4.1");
      ASSERT_TRUE(r.ok()) << file << ": " << r.rejection().message;
      // The identifier must equal the configured one.
      EXPECT_EQ(r.value(), (PackageInfo{"1.4.0", kId})) << file;
    }
  }
}

TEST_F(Guard, CorpusIsRefusedWithCodeAndMessage) {
  const std::string app = "Quorvel.app";
  struct Case {
    std::string file;
    std::string_view code;
    std::string message;
    bool prefix = false;  // the rest is the archive reader's own text
  };
  const auto ps = code::kPackageStructure, pf = code::kPackageFormat, pl = code::kPlistFormat;
  // Each file is checked with the shared good-xml signature, whose cryptography the guard does not
  // check, so the refusal shown is the first rule each archive breaks.
  const std::vector<Case> cases = {
      {"traversal.tar.gz", ps, msg(t::kBadComponent, app + "/../evil")},
      {"traversal-deep.tar.gz", ps, msg(t::kBadComponent, app + "/Contents/../../evil")},
      {"absolute.tar.gz", ps, msg(t::kOutsideBundle, app, "/" + app + "/Contents/evil")},
      {"leading-dot.tar.gz", ps, msg(t::kOutsideBundle, app, "./" + app + "/Contents/Info.plist")},
      {"readme-beside.tar.gz", ps, msg(t::kOutsideBundle, app, "README")},
      {"symlink-absolute.tar.gz", ps, msg(t::kLinkOutside, app + "/Contents/Frameworks/X.framework/Versions/Out", "/tmp")},
      {"symlink-dotdot.tar.gz", ps,
       msg(t::kLinkOutside, app + "/Contents/Frameworks/X.framework/Versions/Out", "../../../../tmp")},
      {"hardlink-absolute.tar.gz", ps, msg(t::kLinkOutside, app + "/Contents/passwd", "/etc/passwd")},
      {"hardlink-dotdot.tar.gz", ps, msg(t::kLinkOutside, app + "/Contents/passwd", app + "/../../etc/passwd")},
      {"symlink-out-then-through.tar.gz", ps, msg(t::kLinkOutside, app + "/Contents/Out", "/tmp")},
      // A link inside the bundle is fine, but nothing may be written through one.
      {"symlink-dir-then-through.tar.gz", ps, msg(t::kBadComponent, app + "/Contents/Res/planted")},
      {"bundle-is-symlink.tar.gz", ps, msg(t::kLinkOutside, app, "elsewhere")},
      {"chardev.tar.gz", pf, msg(t::kBadEntryType, "character device", app + "/Contents/tty")},
      {"blockdev.tar.gz", pf, msg(t::kBadEntryType, "block device", app + "/Contents/sda")},
      {"fifo.tar.gz", pf, msg(t::kBadEntryType, "FIFO", app + "/Contents/pipe")},
      {"sparse-small.tar.gz", pf, msg(t::kBadEntryType, "sparse file", app + "/Contents/holes")},
      {"too-many-entries.tar.gz", ps, msg(t::kTooManyEntries, 200000)},
      {"declared-sparse.tar.gz", ps, t::kDeclaredTooBig},
      {"declared-header.tar.gz", ps, t::kDeclaredTooBig},
      {"no-plist.tar.gz", ps, t::kNoPlist},
      {"plist-1mib-plus-1.tar.gz", ps, t::kPlistTooBig},
      {"plist-not-dict.tar.gz", pl, t::kPlistNotDict},
      {"plist-missing-keys.tar.gz", pl, t::kPlistMissingKeys},
      {"plist-garbage.tar.gz", pl, msg(t::kPlistUnreadable, "malformed XML property list")},
      {"version-mismatch.tar.gz", code::kPackageVersionMismatch, msg(t::kVersionMismatch, "9.9.9", "1.4.0")},
      {"bundle-id-mismatch.tar.gz", code::kBundleIdMismatch, msg(t::kBundleIdMismatch, "org.example.other", kId)},
      {"contiguous.tar.gz", pf, msg(t::kBadEntryType, "contiguous file", app + "/Contents/MacOS/contig")},
      {"pax-global-first.tar.gz", pf, msg(t::kBadEntryType, "pax global header", "././@PaxHeader")},
      {"pax-global-last.tar.gz", pf, msg(t::kBadEntryType, "pax global header", "pax_global_header")},
      // Input that is not a gzip tar, or not one at all, fails as a read.
      {"plain.tar", pf, msg(t::kReadError, "not a single gzip stream")},
      {"double-gzip.tar.gz", pf, msg(t::kReadError, "not a single gzip stream")},
      {"zip.zip", pf, msg(t::kReadError, ""), true},
      {"gzip-garbage.tar.gz", pf, msg(t::kReadError, ""), true},
      {"truncated.tar.gz", pf, msg(t::kReadError, ""), true},
  };
  // The guard only reads: nothing appears in the temporary folder or beside the packages.
  qvtest::TempDir tmpdir, data;
  // The value is copied into saved because setenv may invalidate the pointer that getenv returned.
  const char* old_tmpdir = std::getenv("TMPDIR");
  const std::string saved = old_tmpdir ? old_tmpdir : "";
  ::setenv("TMPDIR", tmpdir.path().c_str(), 1);
  // A listing of the corpus folder taken before any check runs.
  const auto before = listing(UpdateCorpus::get().dir());
  for (const auto& c : cases) {
    const auto r = verify(c.file);
    ASSERT_FALSE(r.ok()) << c.file;
    // Every refusal is written into the same data folder, so after the loop the record holds the
    // last case's refusal.
    ASSERT_TRUE(write_rejection(data.path(), "0.4.1", "1.4.0", "2025-03-01T10:00:00.000Z", r.rejection()));
    EXPECT_EQ(r.rejection().code, c.code) << c.file << ": " << r.rejection().message;
    if (c.prefix) {
      EXPECT_EQ(r.rejection().message.rfind(c.message, 0), 0u) << c.file << ": " << r.rejection().message;
      // The archive reader's text must follow the template, so the message has to be longer than
      // the prefix.
      EXPECT_GT(r.rejection().message.size(), c.message.size()) << c.file;
    } else {
      EXPECT_EQ(r.rejection().message, c.message) << c.file;
    }
  }
  EXPECT_TRUE(listing(tmpdir.path()).empty());
  EXPECT_EQ(listing(UpdateCorpus::get().dir()), before);
  // Only the latest refusal is on disk.
  EXPECT_EQ(listing(data.path()), (std::set<std::string>{"update-rejected.json"}));
  // The last case is truncated.tar.gz, a read error, which is why the record shows package-format
  // followed by the read-error prefix.
  EXPECT_NE(qvtest::read_text(data / "update-rejected.json").find(R"("code":"package-format","detail":")" +
                                                                 msg(t::kReadError, "")),
            std::string::npos);
  // The earlier TMPDIR is put back, or removed if there was none.
  if (old_tmpdir)
    ::setenv("TMPDIR", saved.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
}

TEST_F(Guard, RulesBeforeTheArchiveApplyInOrder) {
  const auto good = UpdateCorpus::get().bytes("good-xml.tar.gz");
  // Expects a refusal with exactly this code and this message.
  auto check = [&](std::span<const std::uint8_t> pkg, const std::string& sig, const std::string& offered,
                   const std::string& current, std::string_view code, const std::string& message) {
    const auto r = verify_update(pkg, sig, offered, current);
    ASSERT_FALSE(r.ok()) << message;
    EXPECT_EQ(r.rejection().code, code);
    EXPECT_EQ(r.rejection().message, message);
  };
  // Size first: untouched zero pages stand in for 300 MiB. Exactly the limit passes on to the
  // version rule; one byte more is too big whatever else is wrong.
  const std::size_t limit = kMaxPackageBytes;
  // limit + 1 = 314,572,801 bytes are mapped, so one read-only mapping serves both checks below.
  void* big = ::mmap(nullptr, limit + 1, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(big, MAP_FAILED);
  const std::span<const std::uint8_t> huge(static_cast<const std::uint8_t*>(big), limit + 1);
  // An empty signature and the versions "x" and "y" would each fail a later rule, so the TooBig
  // code proves that size comes first; the message shows 314572801 against 314572800.
  check(huge, "", "x", "y", code::kTooBig, msg(t::kTooBig, limit + 1, 314572800));
  // huge.first(limit) is exactly the cap, so the next rule runs and refuses the offered version,
  // which the message shows in quotes.
  check(huge.first(limit), "", "x", "y", code::kBadVersion, msg(t::kBadOffered, "\"x\""));
  ::munmap(big, limit + 1);

  // The offered version is checked before the current one, and a leading v is not accepted.
  check(good, sig_, "v1.4.0", "0.4.1", code::kBadVersion, msg(t::kBadOffered, "\"v1.4.0\""));
  check(good, sig_, "1.4.0", "0.4", code::kBadVersion, msg(t::kBadCurrent, "\"0.4\""));
  // The tab and the quote appear escaped as \t and \" inside the quoted value.
  check(good, sig_, "1.4.0\t\"", "0.4.1", code::kBadVersion, msg(t::kBadOffered, "\"1.4.0\\t\\\"\""));
  // An equal version, an older one and a pre-release of the installed version all count as not
  // newer.
  check(good, sig_, "0.4.1", "0.4.1", code::kNotNewer, msg(t::kNotNewer, "0.4.1", "0.4.1"));
  check(good, sig_, "0.4.0", "0.4.1", code::kNotNewer, msg(t::kNotNewer, "0.4.0", "0.4.1"));
  check(good, sig_, "0.4.1-rc.1", "0.4.1", code::kNotNewer, msg(t::kNotNewer, "0.4.1-rc.1", "0.4.1"));
  // Signature text before the archive: a broken archive with a broken signature is a signature refusal.
  const std::vector<std::uint8_t> junk = {1, 2, 3};
  check(junk, "not base64!", "1.4.0", "0.4.1", code::kSignatureFormat, t::kSigBase64);
}

TEST_F(Guard, TrustedCommentNamesThisVersionsFile) {
  auto& c = UpdateCorpus::get();
  const auto good = c.bytes("good-xml.tar.gz");
  // A valid signature made for another version's package.
  const std::string other = expected_package_name("1.3.0");
  // The signature is valid, as c.verify confirms, but it names the 1.3.0 package file.
  const std::string sig_other = c.sign(c.file("good-xml.tar.gz"), "timestamp:1700000000\tfile:" + other);
  ASSERT_TRUE(c.verify(c.file("good-xml.tar.gz"), sig_other));
  auto r = verify_update(good, sig_other, "1.4.0", "0.4.1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.rejection().code, code::kNameMismatch);
  // The comment's file value is shown wrapped as Some("name"), next to the expected name.
  EXPECT_EQ(r.rejection().message, msg(t::kNameMismatch, "Some(\"" + other + "\")", kName));

  // A trusted comment with a timestamp but no file field is reported as None.
  const std::string sig_none = c.sign(c.file("good-xml.tar.gz"), "timestamp:1700000000");
  r = verify_update(good, sig_none, "1.4.0", "0.4.1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.rejection().message, msg(t::kNameMismatch, "None", kName));

  // The comparison is byte for byte: a space after the colon is part of the value.
  const std::string sig_space = c.sign(c.file("good-xml.tar.gz"), "file: " + kName);
  r = verify_update(good, sig_space, "1.4.0", "0.4.1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.rejection().message, msg(t::kNameMismatch, "Some(\" " + kName + "\")", kName));
}

TEST_F(Guard, VersionComparisonIsTextual) {
  // Info.plist says 1.4.0; the feed offers 1.4.0+build.7, a newer version by the tie-break.
  auto& c = UpdateCorpus::get();
  const std::string offered = "1.4.0+build.7";
  // The signature names the package file for the offered version, so the name rule passes and the
  // refusal comes from comparing the Info.plist version with the offered text.
  const std::string sig = c.sign(c.file("good-bplist.tar.gz"), "file:" + expected_package_name(offered));
  const auto r = verify_update(c.bytes("good-bplist.tar.gz"), sig, offered, "0.4.1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.rejection().code, code::kPackageVersionMismatch);
  EXPECT_EQ(r.rejection().message, msg(t::kVersionMismatch, "1.4.0", offered));
}

TEST_F(Guard, TamperedPackageIsTheDownloadsToRefuse) {
  // The guard does not check the signature's cryptography: a package changed after signing (here a
  // byte of the gzip header's time stamp, so the archive still reads) passes its rules, and only
  // the minisign verification of the download refuses it.
  auto& c = UpdateCorpus::get();
  auto bytes = c.bytes("good-xml.tar.gz");
  const std::string sig = c.sign(c.file("good-xml.tar.gz"), "file:" + kName);
  // Index 5 falls inside the gzip header's four-byte time stamp, which occupies bytes 4 to 7.
  bytes[5] ^= 0x01;
  qvtest::TempDir d;
  const fs::path tampered = d / "tampered.tar.gz";
  qvtest::write_file(tampered, std::string(bytes.begin(), bytes.end()));
  EXPECT_FALSE(c.verify(tampered, sig));
  // The guard still accepts the bytes that only minisign's check rejected.
  EXPECT_TRUE(verify_update(bytes, sig, "1.4.0", "0.4.1").ok());
}

TEST(Trusted, ReaderRules) {
  // read_trusted takes the Base64 text of a whole .minisig file, so each case encodes its decoded
  // form here.
  auto sig = [](const std::string& decoded) { return qvtest::base64(decoded); };
  // Two lines come before the trusted comment, which must be the third line.
  const std::string head = "untrusted comment: x\nRWQsig\n";
  auto ok = [&](const std::string& text) {
    auto r = read_trusted(text);
    EXPECT_TRUE(r.ok()) << text;
    return r.ok() ? r.value() : Trusted{};
  };
  // Tab-separated key:value fields fill in timestamp and file.
  EXPECT_EQ(ok(sig(head + "trusted comment: timestamp:17\tfile:a.tar.gz\nRWQglobal\n")), (Trusted{"17", "a.tar.gz"}));
  // CR before LF dropped; later pieces replace earlier ones; other keys and colon-less pieces ignored.
  EXPECT_EQ(ok(sig("a\r\nb\r\ntrusted comment: file:x\tfile:y\tnote\tk:v:w\r\n")), (Trusted{std::nullopt, "y"}));
  // Only the first colon splits; nothing is trimmed; a missing final newline is fine.
  EXPECT_EQ(ok(sig(head + "trusted comment: file:a:b\ttimestamp: 5 ")), (Trusted{" 5 ", "a:b"}));
  // Whitespace anywhere in the Base64 text is dropped first, Unicode spaces included.
  std::string wrapped = sig(head + "trusted comment: file:z\n");
  wrapped.insert(8, "\n ");
  wrapped.insert(4, "\xE3\x80\x80");  // U+3000
  EXPECT_EQ(ok(" " + wrapped + "\r\n"), (Trusted{std::nullopt, "z"}));

  struct Bad {
    std::string text;
    const char* message;
  };
  // A valid encoding; the next two cases drop its padding and add one more '='.
  const std::string enc = sig(head + "trusted comment: file:z\n");
  const std::vector<Bad> bad = {
      {"***", t::kSigBase64},
      {enc.substr(0, enc.find('=')), t::kSigBase64},  // padding left out
      {enc + "=", t::kSigBase64},
      {sig("a\nb\ntrusted comment: \xff\n"), t::kSigUtf8},
      {sig("a\nb\n"), t::kSigNoTrusted},
      {sig("a\ntrusted comment: file:z\n"), t::kSigNoTrusted},      // second line, not third
      {sig("a\nb\ntrusted comment:\n"), t::kSigNoTrusted},          // 16 bytes
      {sig("a\nb\nTrusted comment: file:z\n"), t::kSigNoTrusted},
  };
  // Failures are labelled by index because the case texts are Base64.
  for (std::size_t i = 0; i < bad.size(); ++i) {
    const auto r = read_trusted(bad[i].text);
    ASSERT_FALSE(r.ok()) << i;
    EXPECT_EQ(r.rejection().code, code::kSignatureFormat);
    EXPECT_EQ(r.rejection().message, bad[i].message) << i;
  }
  // Exactly the 17-byte prefix and nothing after it is a trusted comment without fields.
  EXPECT_EQ(ok(sig("a\nb\ntrusted comment: ")), Trusted{});
}

TEST(PlistInfo, ThreeFormsAndTheirRefusals) {
  const std::string id = "io.example.app";
  // An XML plist; the version string may carry a pre-release suffix.
  const std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\"><dict>"
      "<key>CFBundleShortVersionString</key><string>2.0.0-beta.1</string>"
      "<key>CFBundleIdentifier</key><string>" + id + "</string></dict></plist>\n";
  auto info = plist_info(xml);
  ASSERT_TRUE(info.ok()) << info.rejection().message;
  EXPECT_EQ(info.value(), (PackageInfo{"2.0.0-beta.1", id}));

  // OpenStep text with a UTF-8 byte order mark, a comment, a quoted key and a \U escape.
  info = plist_info("\xEF\xBB\xBF/* x */ { CFBundleIdentifier = io.example.app; \"CFBundleShortVersionString\" = "
                    "\"1.0\\U00e9\"; CFBundleShortVersionString = \"2.1\"; }");
  ASSERT_TRUE(info.ok()) << info.rejection().message;
  EXPECT_EQ(info.value(), (PackageInfo{"2.1", id}));  // a later duplicate key wins
  // Without braces, the top-level entries still form a dictionary, and the unquoted 3 is read as
  // the string "3".
  info = plist_info("CFBundleIdentifier = a.b; CFBundleShortVersionString = 3;");
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info.value(), (PackageInfo{"3", "a.b"}));

  struct Bad {
    std::string bytes;
    std::string message;
  };
  // Each unreadable case names the parser's reason, and the OpenStep syntax errors also carry a
  // line number.
  const std::vector<Bad> bad = {
      {"", msg(t::kPlistUnreadable, "line 1: empty property list")},
      {"{ a = b; ", msg(t::kPlistUnreadable, "line 1: unterminated dictionary")},
      {"{ a = b }", msg(t::kPlistUnreadable, "line 1: expected ';' after a dictionary value")},
      {"{\n a = \"x\xff\"; }", msg(t::kPlistUnreadable, "not UTF-8 text")},
      {"bplist00garbage", msg(t::kPlistUnreadable, "damaged binary property list")},
      {"<plist><dict>", msg(t::kPlistUnreadable, "malformed XML property list")},
      {"( a, b )", t::kPlistNotDict},
      {"<plist><array><string>a</string></array></plist>", t::kPlistNotDict},
      {"{ CFBundleIdentifier = a; }", t::kPlistMissingKeys},
      {"{ CFBundleIdentifier = a; CFBundleShortVersionString = ( 1 ); }", t::kPlistMissingKeys},
      {"<plist><dict><key>CFBundleIdentifier</key><string>a</string><key>CFBundleShortVersionString</key>"
       "<integer>1</integer></dict></plist>",
       t::kPlistMissingKeys},
  };
  // Every case gets the plist-format code; a version that is an array or an integer counts as
  // missing, as only a string qualifies.
  for (const auto& b : bad) {
    const auto r = plist_info(b.bytes);
    ASSERT_FALSE(r.ok()) << b.bytes;
    EXPECT_EQ(r.rejection().code, code::kPlistFormat);
    EXPECT_EQ(r.rejection().message, b.message) << b.bytes;
  }
}

// The record is one line of JSON with its keys in sorted order, file mode 0600, and a detail cut
// to 300 characters.
TEST(Rejection, RecordIsCompactPrivateAndCut) {
  qvtest::TempDir d;
  // A leftover temporary file from a failed write, readable by others, is replaced.
  qvtest::write_file(d / "update-rejected.json.tmp", "stale");
  ::chmod((d / "update-rejected.json.tmp").c_str(), 0644);
  std::string long_text;
  // 350 copies of a three-byte UTF-8 character make 1050 bytes, and the quote and newline appended
  // after them fall beyond the cut as well.
  for (int i = 0; i < 350; ++i) long_text += "包";
  ASSERT_TRUE(write_rejection(d.path(), "0.4.1", "1.4.0", "2025-03-01T10:00:00.000Z",
                              Rejection{code::kNotNewer, long_text + "\"\n"}));
  std::string cut;
  // The cut counts characters, so the expected text is 300 whole characters with none split.
  for (int i = 0; i < 300; ++i) cut += "包";
  EXPECT_EQ(qvtest::read_text(d / "update-rejected.json"),
            R"({"at":"2025-03-01T10:00:00.000Z","code":"not-newer","detail":")" + cut +
                R"(","feedVersion":"1.4.0","from":"0.4.1","v":1})");
  struct stat st {};
  ASSERT_EQ(::stat((d / "update-rejected.json").c_str(), &st), 0);
  // Only the owner may read or write the record, even though the leftover file was 0644.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The stale .tmp file is gone and only the record remains.
  EXPECT_EQ(listing(d.path()), (std::set<std::string>{"update-rejected.json"}));

  // Each refusal replaces the record; escapes only where JSON needs them.
  ASSERT_TRUE(write_rejection(d.path(), "0.4.1", "1.5.0", "x", Rejection{code::kTooBig, "a\"b\\c\td/é"}));
  // Quote, backslash and tab are escaped, while the slash and é pass through as they are.
  EXPECT_EQ(qvtest::read_text(d / "update-rejected.json"),
            R"({"at":"x","code":"too-big","detail":"a\"b\\c\td/é","feedVersion":"1.5.0","from":"0.4.1","v":1})");

  // The data directory is not created.
  const auto st2 = write_rejection(d / "missing", "0.4.1", "1.4.0", "x", Rejection{code::kTooBig, "m"});
  // A missing data folder is a failure, and the folder is not created.
  EXPECT_FALSE(st2.ok());
  EXPECT_FALSE(fs::exists(d / "missing"));
}

TEST(Bundle, VersionAndShape) {
  qvtest::TempDir d;
  const fs::path app = d / "Quorvel.app";
  // There is no Info.plist yet, so there is no version.
  EXPECT_EQ(bundle_version(app), std::nullopt);
  qvtest::write_file(app / "Contents/Info.plist", "{ CFBundleShortVersionString = 0.4.1; CFBundleIdentifier = x; }");
  EXPECT_EQ(bundle_version(app), "0.4.1");
  // bundle_is needs both the MacOS folder and the exact version text, so 0.4.1+b does not match
  // 0.4.1.
  EXPECT_FALSE(bundle_is(app, "0.4.1"));  // no Contents/MacOS yet
  fs::create_directories(app / "Contents/MacOS");
  EXPECT_TRUE(bundle_is(app, "0.4.1"));
  EXPECT_FALSE(bundle_is(app, "0.4.1+b"));
  qvtest::write_file(app / "Contents/Info.plist", "{ oops");
  // An unreadable plist also gives no version.
  EXPECT_EQ(bundle_version(app), std::nullopt);
}

}  // namespace
}  // namespace qv::update_guard
