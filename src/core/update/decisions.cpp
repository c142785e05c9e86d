/*
 * Implements the update flow's window-free rules: environment switches for background checks, a
 * mutex-guarded set of versions skipped in this run, and the cleaning of release notes before they
 * are placed into the prompt text.
 */
#include "core/update/decisions.h"

#include <fmt/format.h>

#include <vector>

#include "core/base/texts.h"

namespace qv::updater {

namespace T = texts::update_flow;

bool disabled(const EnvLookup& env) {
  // Any one of the three switches turning on is enough to disable background checks.
  for (const char* name : {"QV_UPDATE_DISABLE", "QV_DEV_ROOT", "QV_DESKTOP_SELFTEST"})
    if (env_flag_on(env(name))) return true;
  return false;
}

std::chrono::seconds first_delay(const EnvLookup& env) {
  // Values outside 1 to 3600, and text that is not a number, fall back to the default delay.
  const auto n = env_whole_number(env("QV_UPDATE_CHECK_DELAY_SECS"), 1, 3600);
  return n ? std::chrono::seconds(*n) : kDefaultDelay;
}

bool UpdateState::should_prompt(const std::string& version, bool manual) const {
  // A manual check returns before taking the lock; the skipped set does not matter for it.
  if (manual) return true;
  std::lock_guard g(mu_);
  return !skipped_.contains(version);
}

void UpdateState::skip(const std::string& version) {
  std::lock_guard g(mu_);
  skipped_.insert(version);
}

namespace {

constexpr std::string_view kSpace = " \t\n\v\f\r";

// Text that is all whitespace gives an empty view.
std::string_view rtrim(std::string_view s) {
  const auto e = s.find_last_not_of(kSpace);
  return e == std::string_view::npos ? std::string_view{} : s.substr(0, e + 1);
}

// Byte length of the first `n` code points of UTF-8 text (all of it when shorter).
std::size_t prefix_bytes(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < n; ++count) {
    // Steps past one lead byte, then past its continuation bytes (10xxxxxx). A two-byte "é" counts
    // as one code point.
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return i;
}

std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (const char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

std::string clean_notes(std::string_view notes) {
  // A CR LF pair is one line end (notes written on Windows would otherwise double every line);
  // a lone CR is one too.
  std::string unified;
  unified.reserve(notes.size());
  for (std::size_t i = 0; i < notes.size(); ++i) {
    if (notes[i] != '\r') {
      unified += notes[i];
    } else {
      unified += '\n';
      if (i + 1 < notes.size() && notes[i + 1] == '\n') ++i;
    }
  }
  std::vector<std::string_view> kept;
  std::string_view rest = unified;
  bool last_empty = false;
  for (;;) {
    const auto nl = rest.find('\n');
    const auto line = rtrim(rest.substr(0, nl));
    // A blank line is kept only after a non-blank one. "a", four blank lines, "b" becomes "a", one
    // blank line, "b".
    if (!line.empty() || !last_empty) kept.push_back(line);
    last_empty = line.empty();
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  std::string joined;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) joined += '\n';
    joined += kept[i];
  }
  std::string out(trim(joined));
  if (code_points(out) > kNotesLimit) {
    // Cuts on a code-point boundary, then drops trailing whitespace so the ellipsis follows text.
    out = std::string(rtrim(std::string_view(out).substr(0, prefix_bytes(out, kNotesLimit))));
    out += T::kEllipsis;
  }
  return out;
}

std::string update_prompt(std::string_view current, std::string_view offered, const std::optional<std::string>& notes) {
  // A run-time format, so a slot-count mismatch in the text fails when the prompt is built.
  // offered fills the first slot and current the second.
  auto text = fmt::format(fmt::runtime(T::kPromptBase), offered, current);
  if (notes) {
    const auto cleaned = clean_notes(*notes);
    // Notes that clean to nothing add no notes section.
    if (!cleaned.empty()) text += T::kPromptNotes + cleaned;
  }
  return text;
}

std::string running_prompt(std::uint64_t n) {
  return fmt::format(fmt::runtime(T::kRunningPrompt), n, kGatewayGraceSeconds);
}

}  // namespace qv::updater
