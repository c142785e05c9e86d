#include "core/update/recovery.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "core/base/files.h"
#include "core/base/utf8.h"
#include "core/base/process.h"
#include "core/base/remove_tree.h"
#include "core/base/texts.h"
#include "core/update/extract.h"
#include "core/update/package_guard.h"
#include "core/update/install.h"

namespace qv::update_recovery {

namespace fs = std::filesystem;
namespace text = qv::texts::update_recovery;

namespace {

inline constexpr std::size_t kMaxReceiptBytes = 64 * 1024;
inline constexpr std::string_view kExecutable = "quorvel";

template <class... A>
std::string msg(const char* f, A&&... args) {
  return fmt::format(fmt::runtime(f), std::forward<A>(args)...);
}

std::string shown(const fs::path& p) { return policy::utf8_lossy(p.string()); }

bool present(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

struct ReceiptView {
  enum Kind { Absent, Unreadable, Ok };
  Kind kind = Absent;
  std::string from, to;
};

ReceiptView read_receipt(const fs::path& data_dir) {
  ReceiptView r;
  const auto got = files::read_capped(data_dir / updater::kReceiptFile, kMaxReceiptBytes);
  if (!got.ok()) {
    const bool absent = got.kind == files::Capped::Kind::OsError && got.os_error == ENOENT;
    r.kind = absent ? ReceiptView::Absent : ReceiptView::Unreadable;
    return r;
  }
  const auto j = nlohmann::json::parse(got.text, nullptr, false);
  r.kind = ReceiptView::Unreadable;
  if (!j.is_object() || !j.contains("to") || !j["to"].is_string()) return r;
  r.kind = ReceiptView::Ok;
  r.to = j["to"].get<std::string>();
  if (j.contains("from") && j["from"].is_string()) r.from = j["from"].get<std::string>();
  return r;
}

// Puts `copy` at `bundle`: an exchange when something (broken) is there, so that the broken
// entry ends up where the copy was and goes with that folder; a rename otherwise.
int put_back(const fs::path& copy, const fs::path& bundle) {
  if (!present(bundle)) return ::rename(copy.c_str(), bundle.c_str()) == 0 ? 0 : errno;
  const int err = updater::exchange_paths(copy, bundle);
  if (err == 0 || !updater::exchange_unsupported(err)) return err;
  const fs::path failed = copy.parent_path() / fmt::format("failed-{}", ::getpid());
  remove_tree(failed);
  if (::rename(bundle.c_str(), failed.c_str()) != 0) return errno;
  return ::rename(copy.c_str(), bundle.c_str()) == 0 ? 0 : errno;
}

}  // namespace

bool launchable(const fs::path& bundle) {
  if (!update_guard::bundle_version(bundle)) return false;
  const fs::path exe = bundle / "Contents" / "MacOS" / kExecutable;
  struct stat st {};
  return ::stat(exe.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(exe.c_str(), X_OK) == 0;
}

Report recover(const std::optional<fs::path>& bundle, const fs::path& data_dir) {
  Report r;
  auto log = [&](std::string line) { r.lines.push_back(std::move(line)); };

  // A receipt write cut short; the receipt itself is only ever replaced whole.
  const fs::path receipt_tmp = data_dir / (std::string(updater::kReceiptFile) + ".tmp");
  if (present(receipt_tmp) && ::unlink(receipt_tmp.c_str()) == 0) log(msg(text::kLogRemoved, shown(receipt_tmp)));

  if (!bundle) return r;
  const fs::path app = *bundle;
  const fs::path parent = app.parent_path();
  if (parent.empty() || app.filename().empty()) return r;
  // Started from one of the install's own folders (a copy the user ran by hand): that copy and its
  // neighbours are not ours to judge.
  auto ours = [](const fs::path& dir) {
    return dir.filename() == updater::kWorkDirName || dir.filename() == update_guard::kBackupDirName;
  };
  if (ours(parent) || ours(parent.parent_path())) return r;

  const fs::path work = parent / updater::kWorkDirName;
  const fs::path backup = parent / update_guard::kBackupDirName;
  const fs::path copy = backup / app.filename();
  const ReceiptView receipt = read_receipt(data_dir);
  // A work folder that is not ours alone may hold anything: it is never a source of a bundle, and
  // goes when we may remove it (the root helper's own, beside a bundle the user cannot write, stays
  // for the helper).
  auto trusted = [&](const fs::path& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || updater::trusted_work_dir(st, ::geteuid())) return true;
    remove_tree(dir);
    if (!present(dir)) log(msg(text::kLogUntrusted, shown(dir)));
    return false;
  };
  const bool work_ok = trusted(work);
  const bool backup_ok = trusted(backup);

  if (!launchable(app)) {
    // Cut short between the two renames of the fallback route, or in the middle of a restore.
    std::vector<fs::path> candidates;
    std::error_code ec;
    if (work_ok)
      for (const auto& e : fs::directory_iterator(work, ec))
        if (launchable(e.path() / updater::kAsideName)) candidates.push_back(e.path() / updater::kAsideName);
    if (backup_ok && launchable(copy)) candidates.push_back(copy);
    bool restored = false;
    for (const auto& c : candidates) {
      if (const int err = put_back(c, app); err != 0) {
        log(msg(text::kLogRestoreFailed, shown(c), shown(app), process::os_error_text(err)));
        continue;
      }
      log(msg(text::kLogRestored, shown(app), shown(c)));
      restored = true;
      break;
    }
    if (!restored) {
      // Whatever lies beside the bundle may be the only good copy left.
      log(msg(text::kLogNoGoodCopy, shown(app), shown(work), shown(backup)));
      return r;
    }
  }

  const auto installed = update_guard::bundle_version(app);
  r.installed = installed;
  const std::string installed_text = installed.value_or(text::kNoVersion);

  if (work_ok && present(work)) {
    remove_tree(work);
    log(msg(text::kLogRemoved, shown(work)));
  }
  if (backup_ok && present(backup)) {
    const auto kept_version = launchable(copy) ? update_guard::bundle_version(copy) : std::nullopt;
    const bool ended_installed = receipt.kind == ReceiptView::Ok && installed == receipt.to;
    if (kept_version && kept_version != installed && !ended_installed) {
      // Perhaps the backup a failed restore told the user about: only its partial pieces go.
      std::error_code ec;
      std::vector<fs::path> pieces;
      for (const auto& e : fs::directory_iterator(backup, ec))
        if (e.path().filename() != app.filename()) pieces.push_back(e.path());
      for (const auto& p : pieces) remove_tree(p);
      log(msg(text::kLogBackupKept, shown(copy), *kept_version, installed_text));
    } else {
      remove_tree(backup);
      log(msg(text::kLogRemoved, shown(backup)));
    }
  }
  {
    std::error_code ec;
    std::vector<fs::path> probes;
    for (const auto& e : fs::directory_iterator(parent, ec))
      if (e.path().filename().string().starts_with(update_guard::kWriteProbePrefix)) probes.push_back(e.path());
    for (const auto& p : probes)
      if (::rmdir(p.c_str()) == 0) log(msg(text::kLogRemoved, shown(p)));
  }

  if (receipt.kind == ReceiptView::Unreadable) {
    log(msg(text::kLogReceiptUnreadable, shown(data_dir / updater::kReceiptFile)));
  } else if (receipt.kind == ReceiptView::Ok && installed && installed == receipt.from && installed != receipt.to) {
    // The version the update started from is what is installed: it did not end installed. (A
    // receipt whose versions are both gone tells of an update that did happen, before someone
    // put another version there by hand; it stays.)
    updater::remove_receipt(data_dir);
    log(msg(text::kLogReceiptRemoved, receipt.from, receipt.to, installed_text));
  }
  return r;
}

}  // namespace qv::update_recovery
