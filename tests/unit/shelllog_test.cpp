/*
 * Exercises the data-directory lookup and the shell log writer against real files in a temporary
 * folder. data_dir is driven both by an injected environment lookup and by the process
 * environment; ShellLog is built on a data directory and writes under its logs folder. The log
 * tests read the file back, strip the leading seconds timestamp and compare entry texts, covering
 * lazy creation, masking of registered secrets, rotation into one older generation, silent loss of
 * a line when the folder is unusable, and many threads writing through copies of one writer.
 */
#include "core/base/shelllog.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

namespace qv {
namespace {

namespace fs = std::filesystem;

// mkdtemp fills in the X's in place, so the template is passed as a writable buffer.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "qv-shelllog-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // Owner permissions are added back first so remove_all can enter and delete every folder
    // inside.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The text of each entry, without its timestamp.
std::vector<std::string> texts_of(const fs::path& file) {
  std::vector<std::string> out;
  // When a line has no space, find gives npos and npos + 1 wraps to 0, so the whole line is kept.
  for (const auto& l : lines_of(slurp(file))) out.push_back(l.substr(l.find(' ') + 1));
  return out;
}

// The map is captured by copy; a missing name gives nullopt, while an empty value is still
// returned as present.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Relative or empty QV_DATA_DIR resolves against the working directory and dot segments are
// folded; non-Unicode QV_DATA_DIR and relative XDG_DATA_HOME fall through to HOME, and an empty or
// missing HOME to the account's home.
TEST(DataDir, Table) {
  const fs::path cwd = fs::current_path();
  const struct passwd* pw = ::getpwuid(::getuid());
  // The account cases need a home in the password database.
  ASSERT_TRUE(pw && pw->pw_dir && *pw->pw_dir);
  const fs::path account = fs::path(pw->pw_dir) / ".local/share/Quorvel";
  struct Case {
    std::map<std::string, std::string> env;
    fs::path out;
  };
  const std::vector<Case> cases = {
      {{{"QV_DATA_DIR", "/tmp/x"}, {"HOME", "/home/u"}}, "/tmp/x"},
      {{{"QV_DATA_DIR", "/tmp/x/../y/./z"}}, "/tmp/y/z"},
      {{{"QV_DATA_DIR", ""}, {"HOME", "/home/u"}}, cwd},
      {{{"QV_DATA_DIR", "rel/dir"}}, cwd / "rel/dir"},
      {{{"QV_DATA_DIR", "/bad\xFF"}, {"HOME", "/home/u"}}, "/home/u/.local/share/Quorvel"},  // not Unicode
      {{{"XDG_DATA_HOME", "/xdg"}, {"HOME", "/home/u"}}, "/xdg/Quorvel"},
      {{{"XDG_DATA_HOME", "xdg"}, {"HOME", "/home/u"}}, "/home/u/.local/share/Quorvel"},
      {{{"HOME", "/home/u"}}, "/home/u/.local/share/Quorvel"},
      // Without HOME every user of the data directory falls back to the account's home alike.
      {{{"HOME", ""}}, account},
      {{}, account},
  };
  for (const auto& c : cases) EXPECT_EQ(data_dir(env_of(c.env)), c.out) << c.out;
}

// Each call reads the environment again, so a change between calls shows in the next result.
TEST(DataDir, ProcessEnvironmentIsReadOnEveryCall) {
  ::setenv("QV_DATA_DIR", "/tmp/x", 1);
  EXPECT_EQ(data_dir(), "/tmp/x");
  EXPECT_EQ(ShellLog(data_dir()).dir(), "/tmp/x/logs");
  ::setenv("QV_DATA_DIR", "/tmp/y", 1);
  EXPECT_EQ(data_dir(), "/tmp/y");
  ::unsetenv("QV_DATA_DIR");
  EXPECT_NE(data_dir(), "/tmp/y");
}

// Constructing the writer alone must create no folders; the first write makes them.
TEST(ShellLog, CreatesNothingUntilTheFirstWriteThenOneLinePerEntry) {
  TempDir tmp;
  const ShellLog log(tmp.path() / "a" / "b");
  EXPECT_FALSE(fs::exists(tmp.path() / "a"));

  // Seconds since the epoch before and after bracket the timestamp the writer stamps.
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  log.write("setup: 第一行");
  log.write("two\nlines");
  log.write("");
  const auto after = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();

  const auto text = slurp(tmp.path() / "a/b/logs/shell.log");
  const auto lines = lines_of(text);
  // Three entries give four lines: the embedded line feed starts a line without a timestamp, and
  // the empty message still yields the timestamp and one space.
  ASSERT_EQ(lines.size(), 4u) << text;
  const long long secs = std::stoll(lines[0]);
  EXPECT_GE(secs, before);
  EXPECT_LE(secs, after);
  EXPECT_EQ(lines[0], std::to_string(secs) + " setup: 第一行");
  EXPECT_EQ(lines[1], std::to_string(secs) + " two");
  EXPECT_EQ(lines[2], "lines");  // a message's own line feeds are kept
  EXPECT_EQ(lines[3], std::to_string(secs) + " ");
  EXPECT_EQ(text.back(), '\n');
}

// Secrets under eight bytes are dropped, repeats are harmless, and copies share one set: the
// copy's secret masks the original's line and the reverse.
TEST(ShellLog, MasksSecretsOfEightBytesOrMoreInEveryCopy) {
  TempDir tmp;
  const ShellLog log(tmp.path());
  const ShellLog copy = log;
  copy.add_secret("1234567");       // too short: ignored
  copy.add_secret("tok-8byt");      // exactly 8
  copy.add_secret("tok-8byt");      // again: no effect
  log.add_secret("abcdefghijkl");   // registered before the shorter overlapping one
  log.add_secret("efghijkl");
  // The two adjacent secrets each become ***, giving six asterisks; the seven-byte text stays.
  log.write("a tok-8byt b tok-8byttok-8byt 1234567");
  // The longer secret, added first, masks the whole twelve bytes rather than leaving "abcd" before
  // a masked tail.
  copy.write("abcdefghijkl efghijkl");
  ShellLog(tmp.path()).write("tok-8byt");  // a fresh writer has no secrets

  EXPECT_EQ(texts_of(tmp.path() / "logs/shell.log"),
            (std::vector<std::string>{"a *** b ****** 1234567", "*** ***", "tok-8byt"}));
}

// A file of exactly kRotateAbove bytes is appended to without rotating; one byte more makes the
// next write move it over shell.log.1, replacing that generation, and start a fresh file.
TEST(ShellLog, RotatesOnlyAboveOneMebibyteKeepingOneGeneration) {
  TempDir tmp;
  const ShellLog log(tmp.path());
  const auto file = tmp.path() / "logs/shell.log", old = tmp.path() / "logs/shell.log.1";
  fs::create_directories(log.dir());

  std::ofstream(file, std::ios::binary) << std::string(ShellLog::kRotateAbove, 'a');
  log.write("still here");
  EXPECT_FALSE(fs::exists(old));
  EXPECT_GT(fs::file_size(file), ShellLog::kRotateAbove);

  std::ofstream(old, std::ios::binary) << "older generation";
  std::ofstream(file, std::ios::binary) << std::string(ShellLog::kRotateAbove + 1, 'b');
  log.write("fresh");
  EXPECT_EQ(texts_of(file), std::vector<std::string>{"fresh"});
  EXPECT_EQ(slurp(old), std::string(ShellLog::kRotateAbove + 1, 'b'));
}

// Each failure drops only that entry: a file named logs, a data directory beneath a file, and a
// shell.log that is a folder; none is replaced, and no rotation is attempted.
TEST(ShellLog, AnUnusableLogsFolderCostsOnlyTheLine) {
  TempDir tmp;
  std::ofstream(tmp.path() / "logs") << "a file in the way";
  ShellLog(tmp.path()).write("lost");
  EXPECT_EQ(slurp(tmp.path() / "logs"), "a file in the way");

  // A data directory below a file, and a shell.log that cannot be opened for writing.
  ShellLog(tmp.path() / "logs" / "sub").write("lost too");
  fs::create_directories(tmp.path() / "d/logs/shell.log");
  ShellLog(tmp.path() / "d").write("lost three");
  EXPECT_TRUE(fs::is_directory(tmp.path() / "d/logs/shell.log"));
  EXPECT_FALSE(fs::exists(tmp.path() / "d/logs/shell.log.1"));
}

TEST(ShellLog, TemporaryWriterLandsInTheSameFile) {
  TempDir tmp;
  ShellLog(tmp.path()).write("before start-up");
  const ShellLog log(tmp.path());
  log.add_secret("secret-token");
  log.write("after start-up secret-token");
  EXPECT_EQ(texts_of(tmp.path() / "logs/shell.log"),
            (std::vector<std::string>{"before start-up", "after start-up ***"}));
}

// Eight threads write 2000 lines each; every line is parsed and rebuilt, so a torn, merged or
// unmasked line fails, and the run of t + 1 x's ties the tail to its thread.
TEST(ShellLog, ConcurrentWritersNeverTearOrMergeLines) {
  TempDir tmp;
  const ShellLog log(tmp.path());
  log.add_secret("masked-secret");
  constexpr int kThreads = 8, kLines = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      const ShellLog mine = log;  // copies share the file and the secrets
      for (int i = 0; i < kLines; ++i) mine.write(fmt::format("t{} n{} masked-secret {}", t, i, std::string(t + 1, 'x')));
    });
  for (auto& th : threads) th.join();

  std::set<std::string> seen;
  for (const auto& text : texts_of(tmp.path() / "logs/shell.log")) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(text.c_str(), "t%d n%d", &t, &i), 2) << text;
    ASSERT_EQ(text, fmt::format("t{} n{} *** {}", t, i, std::string(t + 1, 'x')));
    ASSERT_TRUE(seen.insert(text).second) << "duplicate " << text;
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
  // Sixteen thousand short lines stay under the rotation size, so everything is in one file.
  EXPECT_FALSE(fs::exists(tmp.path() / "logs/shell.log.1"));
}

}  // namespace
}  // namespace qv
