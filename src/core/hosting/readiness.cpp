#include "core/hosting/readiness.h"

#include <fmt/format.h>

#include <system_error>
#include <thread>

#include "core/base/files.h"
#include "core/base/texts.h"
#include "core/hosting/answers.h"
#include "core/hosting/http.h"

namespace qv::gateway {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Result<Ready> wait_ready(process::Child& child, const fs::path& data_dir, const Tail& tail,
                         std::chrono::milliseconds limit, const std::function<void()>& on_upgrade,
                         const std::function<bool()>& cancelled) {
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  const std::chrono::milliseconds extended = std::max<std::chrono::milliseconds>(limit, 600s);
  bool upgrade_seen = false;
  clock::duration last_seen{};
  const fs::path console = data_dir / "console.json";
  const fs::path marker = data_dir / "backups" / ".upgrade-in-progress.json";

  clock::duration deadline = limit;  // the one in force; the upgrade marker moves it
  std::string console_problem;       // why console.json could not be used, if it could not
  // Wakes the wait as soon as console.json is written or renamed into place; the 120 ms poll stays
  // as the fallback.
  files::FileWatch watch(data_dir, "console.json");

  for (;;) {
    if (cancelled && cancelled()) return Err{texts::gateway::kWaitCancelled};
    auto st = child.try_wait();
    if (st.ok() && st.value()) {
      (void)wait_drained(tail, kDrainLimit);  // the last lines belong in the message
      const auto& s = *st.value();
      const std::string code = s.code ? std::to_string(*s.code) : std::string(texts::gateway::kSignal);
      return Err{fmt::format(fmt::runtime(texts::gateway::kExitedEarly), code, tail_text(tail))};
    }

    // Only a regular file of a sensible size; the gateway replaces a bad one by renaming its own
    // over it, so a bad one is only reported if the wait runs out.
    auto text = files::read_capped(console, kMaxConsoleFileBytes);
    if (!text.ok() && text.kind != files::Capped::Kind::OsError) console_problem = text.text;
    if (text.ok()) {
      console_problem.clear();
      auto loc = policy::parse_console_json(text.text);
      if (loc && child.pid() > 0 && loc->pid == static_cast<std::uint32_t>(child.pid())) {
        // The request ends with the wait at the latest, however slowly "/" answers.
        const auto until = std::min(clock::now() + kRequestLimit, start + deadline + 10ms);
        auto r = http_get_until(loc->port, "/", std::nullopt, std::nullopt, until);
        if (r.too_large) {
          return Err{fmt::format(fmt::runtime(texts::gateway::kRootUnusable), r.result.error(), tail_text(tail))};
        }
        if (r.result && r.result.value().status == 200) {
          auto token = files::read_capped(data_dir / "token", kMaxTokenFileBytes);
          if (!token.ok()) return Err{fmt::format(fmt::runtime(texts::gateway::kNoToken), token.text)};
          const std::string_view t = trim(token.text);
          // The token goes into the console address and a header line as it is.
          if (!policy::usable_token(t)) {
            return Err{fmt::format(fmt::runtime(texts::gateway::kTokenUnusable), policy::kMaxTokenBytes)};
          }
          return Ready{loc->port, std::string(t)};
        }
      }
    }

    std::error_code ec;
    const auto elapsed = clock::now() - start;
    if (fs::is_regular_file(marker, ec)) {
      if (!upgrade_seen && on_upgrade) on_upgrade();
      upgrade_seen = true;
      last_seen = elapsed;
      deadline = extended;
    } else {
      deadline = upgrade_seen ? last_seen + limit : clock::duration(limit);
    }

    if (elapsed > deadline) {
      child.kill();
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
      std::string output = tail_text(tail);
      if (!console_problem.empty()) {
        output = fmt::format(fmt::runtime(texts::gateway::kConsoleUnusable), console_problem) +
                 (output.empty() ? "" : "\n") + output;
      }
      return Err{fmt::format(fmt::runtime(texts::gateway::kNotReady), secs, output)};
    }
    watch.wait(120ms);
  }
}

std::optional<std::string> reread_token(const fs::path& data_dir) {
  auto text = files::read_capped(data_dir / "token", kMaxTokenFileBytes);
  if (!text.ok()) return std::nullopt;
  auto t = trim(text.text);
  if (!policy::usable_token(t)) return std::nullopt;
  return std::string(t);
}

bool lock_enabled(std::uint16_t port) {
  auto r = http_get_as(port, "/api/lock/status");
  return r && r.value().status == 200 && policy::lock_enabled_in(r.value().body);
}

}  // namespace qv::gateway
