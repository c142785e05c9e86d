// The login item as an XDG autostart entry: what an entry on disk means, and writing and removing
// ours for executables whose paths need quoting.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "platform/gtk/gtk.xdg.h"
#include "support/fake_gateways/harness.h"

using namespace qvtest;
using qv::platform::LoginError;
using qv::platform::xdg::Autostart;
namespace xdg = qv::platform::xdg;
using qv::platform::LoginStatus;

namespace {

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exe = tmp / "my apps" / "Quorvel.app" / "Contents" / "MacOS" / "quorvel";
    write(exe, "#!/bin/sh\n");
    entry = {tmp / "config" / "autostart" / "io.bellwyn.quorvel.desktop", exe, "io.bellwyn.quorvel", "Quorvel"};
  }
  TempDir tmp;
  fs::path exe;
  Autostart entry;
};

}  // namespace

// Each case rewrites the entry file and expects one status: Enabled only when the [Desktop Entry]
// group has Type=Application, an Exec whose command is exactly this executable, and no switch-off
// key; NotRegistered when there is no file or ours is switched off; NotFound for anything else.
TEST_F(AutostartTest, WhatAnEntryOnDiskMeans) {
  const std::string ours = xdg::desktop_exec_value(exe.string()).value();
  const std::string head = "[Desktop Entry]\nType=Application\nName=Quorvel\n";
  // For example, a value containing "my apps" becomes "my\sapps"; once key-file escapes are undone
  // it must read the same as ours.
  std::string spaced;  // the same value with "\s" for each space
  for (char c : ours) spaced += c == ' ' ? std::string("\\s") : std::string(1, c);
  struct Case {
    const char* name;
    std::optional<std::string> text;  // nullopt: no file
    LoginStatus status;
  };
  const std::vector<Case> cases = {
      {"absent", std::nullopt, LoginStatus::NotRegistered},
      {"ours", head + "Exec=" + ours + "\n", LoginStatus::Enabled},
      {"ours with a field code and comments", "# made by hand\n" + head + "Exec=" + ours + " %U\n",
       LoginStatus::Enabled},
      {"ours, spaces around the key", head + "Exec = " + ours + "\n", LoginStatus::Enabled},
      {"ours, another group after it", head + "Exec=" + ours + "\n[Desktop Action new]\nExec=/bin/false\n",
       LoginStatus::Enabled},
      {"switched off with Hidden", head + "Exec=" + ours + "\nHidden=true\n", LoginStatus::NotRegistered},
      {"switched off by the desktop's key", head + "Exec=" + ours + "\nX-GNOME-Autostart-enabled=false\n",
       LoginStatus::NotRegistered},
      {"Hidden=false is on", head + "Exec=" + ours + "\nHidden=false\nX-GNOME-Autostart-enabled=true\n",
       LoginStatus::Enabled},
      {"another program", head + "Exec=/usr/bin/true\n", LoginStatus::NotFound},
      {"another copy", head + "Exec=/opt/quorvel/Quorvel.app/Contents/MacOS/quorvel\n", LoginStatus::NotFound},
      {"our path in another group only", "[Other]\nExec=" + ours + "\n[Desktop Entry]\nType=Application\n",
       LoginStatus::NotFound},
      {"no group", "Exec=" + ours + "\n", LoginStatus::NotFound},
      {"not an application", "[Desktop Entry]\nType=Link\nExec=" + ours + "\n", LoginStatus::NotFound},
      {"an Exec the rules refuse", head + "Exec=\"" + exe.string() + "\n", LoginStatus::NotFound},
      {"empty file", "", LoginStatus::NotFound},
      // As key files are read: escapes undone, localized keys apart, booleans by their words.
      {"ours with its spaces escaped", head + "Exec=" + spaced + "\n", LoginStatus::Enabled},
      {"ours only in a localized Exec", head + "Exec[de]=" + ours + "\n", LoginStatus::NotFound},
      {"an Exec with an escape key files do not know", head + "Exec=" + ours + "\\q\n", LoginStatus::NotFound},
      {"a Hidden that is no boolean", head + "Exec=" + ours + "\nHidden=maybe\n", LoginStatus::Enabled},
      {"the key twice: the last one counts", head + "Exec=/usr/bin/true\nExec=" + ours + "\n", LoginStatus::Enabled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing first keeps a case from seeing the previous case's file, so a nullopt case really
    // has no entry on disk.
    fs::remove(entry.file);
    if (c.text) write(entry.file, *c.text);
    EXPECT_EQ(xdg::autostart_status(entry), c.status);
  }

  // With mode 0 the file exists but cannot be read, and that must count as NotFound, not
  // NotRegistered; root is skipped because it can read the file anyway.
  if (::geteuid() != 0) {  // root reads anything
    write(entry.file, head + "Exec=" + ours + "\n");
    ::chmod(entry.file.c_str(), 0);
    EXPECT_EQ(xdg::autostart_status(entry), LoginStatus::NotFound);
  }
  fs::remove(entry.file);
  // A folder in the entry's place is also NotFound rather than an error.
  fs::create_directories(entry.file);  // a folder where the entry belongs
  EXPECT_EQ(xdg::autostart_status(entry), LoginStatus::NotFound);
}

// For each awkward folder name the entry is switched on, checked, and switched off again, so every
// name goes through writing, parsing and removal.
TEST_F(AutostartTest, OnWritesAnEntryThatStartsThisExecutableAndOffRemovesIt) {
  // Paths that need every kind of quoting: spaces, "$", "%", quotes, a backslash, a backquote.
  for (const std::string dir : {"plain", "with space", "cost $HOME 100%", "say \"hi\" \\ `x`"}) {
    SCOPED_TRACE(dir);
    entry.exe = tmp / dir / "Quorvel.app" / "Contents" / "MacOS" / "quorvel";
    write(entry.exe, "#!/bin/sh\n");
    auto on = xdg::write_autostart(entry, true);
    ASSERT_TRUE(on.ok()) << on.error().detail;
    EXPECT_EQ(on.value(), LoginStatus::Enabled);
    // Nothing but the entry is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(entry.file.parent_path()), fs::directory_iterator{}), 1);
    const auto text = read_text(entry.file);
    EXPECT_NE(text.find("Type=Application\n"), std::string::npos);
    EXPECT_NE(text.find("Icon=io.bellwyn.quorvel\n"), std::string::npos);
    // The Exec value, unescaped as a key-file string, names exactly this executable.
    const auto start = text.find("\nExec=") + 6;
    std::string value;
    const std::string raw = text.substr(start, text.find('\n', start) - start);
    for (std::size_t i = 0; i < raw.size(); ++i) value += (raw[i] == '\\' && i + 1 < raw.size()) ? raw[++i] : raw[i];
    EXPECT_EQ(xdg::desktop_exec_argv(value), std::vector<std::string>{entry.exe.string()});

    // Switching off deletes the file, and a second off with no file must still report
    // NotRegistered.
    auto off = xdg::write_autostart(entry, false);
    ASSERT_TRUE(off.ok()) << off.error().detail;
    EXPECT_EQ(off.value(), LoginStatus::NotRegistered);
    EXPECT_FALSE(fs::exists(entry.file));
    // Off again, with nothing there, is still off.
    EXPECT_EQ(xdg::write_autostart(entry, false).value(), LoginStatus::NotRegistered);
  }

  // On replaces an entry that starts another program or was switched off.
  write(entry.file, "[Desktop Entry]\nType=Application\nExec=/usr/bin/true\nHidden=true\n");
  // An existing entry that names /usr/bin/true and is hidden is overwritten, not left in place, so
  // the result is Enabled.
  EXPECT_EQ(xdg::write_autostart(entry, true).value(), LoginStatus::Enabled);
}

TEST_F(AutostartTest, WhatCannotBeWrittenIsAnErrorAndLeavesNothingBehind) {
  // A line break cannot be expressed in an Exec value. The error must name the executable, and
  // nothing may be created, not even the autostart folder.
  entry.exe = tmp / "line\nbreak" / "quorvel";
  auto r = xdg::write_autostart(entry, true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, LoginError::Code::Unnameable);
  EXPECT_EQ(r.error().path, entry.exe.string());
  EXPECT_FALSE(fs::exists(entry.file.parent_path()));

  // The autostart folder's place is taken by a file.
  entry.exe = exe;
  // A plain file where the autostart folder belongs makes the write fail. The error names the
  // entry file with a non-empty detail, and the blocking file keeps its "x".
  write(entry.file.parent_path(), "x");
  r = xdg::write_autostart(entry, true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, LoginError::Code::WriteFailed);
  EXPECT_EQ(r.error().path, entry.file.string());
  EXPECT_FALSE(r.error().detail.empty());
  EXPECT_EQ(read_text(entry.file.parent_path()), "x");
}

// Toggles from two threads at once (the menu and a second instance's request) each succeed.
TEST_F(AutostartTest, OverlappingWritesBothSucceed) {
  // Two threads each switch on 200 times with no pause. Any failed write is counted, and
  // afterwards only the entry file may remain in the folder.
  std::atomic<int> failures{0};
  auto toggle = [&] {
    for (int i = 0; i < 200; ++i)
      if (!xdg::write_autostart(entry, true).ok()) ++failures;
  };
  std::thread a(toggle), b(toggle);
  a.join();
  b.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(std::distance(fs::directory_iterator(entry.file.parent_path()), fs::directory_iterator{}), 1);
}

TEST(DesktopExec, ValuesFollowTheDesktopEntryRules) {
  // Path to Exec value. A path with a space, "$", a quote or a backslash is put in quotes, and
  // "$", the quote and the backslash are backslash-escaped inside them. Every backslash is then
  // doubled again for the key file. So /x/$y gives "/x/\$y" and then "/x/\\$y". A "%" needs no
  // quotes; it is doubled as "%%".
  const std::vector<std::pair<std::string, std::string>> values = {
      {"/opt/q/quorvel", "/opt/q/quorvel"},
      {"/home/a b/quorvel", "\"/home/a b/quorvel\""},
      {"/x/$y", "\"/x/\\\\$y\""},
      {"/x/100%", "/x/100%%"},
      {"/x/a\"b", "\"/x/a\\\\\"b\""},
      {"/x/a\\b", "\"/x/a\\\\\\\\b\""},
  };
  for (const auto& [path, exec] : values) EXPECT_EQ(xdg::desktop_exec_value(path).value(), exec) << path;
  // A carriage return, or a lone 0xff byte (never valid UTF-8), has no Exec value.
  EXPECT_FALSE(xdg::desktop_exec_value("/x/\r").has_value());
  EXPECT_FALSE(xdg::desktop_exec_value("/x/\xff").has_value());

  // Parsing refuses an unclosed quote, an unquoted "$" or ";", and an unescaped backquote inside
  // quotes.
  for (const std::string refused : {"\"open", "a$b", "a;b", "\"a`b\""}) {
    EXPECT_FALSE(xdg::desktop_exec_argv(refused).has_value()) << refused;
  }
  // A quoted argument keeps its space, and the %U field code is dropped from the result.
  EXPECT_EQ(xdg::desktop_exec_argv("\"/a b/q\" --x %U"), (std::vector<std::string>{"/a b/q", "--x"}));
}
