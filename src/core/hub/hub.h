#pragma once
// The activity hub: reads the gateway's overview once per turn of the resident thread and drives
// the badge, the keep-awake inhibitor and notifications through a Sink. No thread of its own.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/hub/notify.h"
#include "core/base/result.h"

namespace qv::hub {

// The three counts behind the badge: approvals waiting (A), unread results (U), mail waiting (P).
struct Counts {
  std::uint64_t approvals = 0, unread = 0, mail = 0;
  // A + U + P, saturating: the badge.
  std::uint64_t total() const;
  bool operator==(const Counts&) const = default;
};

// What the hub acts on; every operation is called from the hub's own thread only.
class Sink {
 public:
  virtual ~Sink() = default;
  // 0 removes the badge.
  virtual Status set_badge(std::uint64_t count) = 0;
  virtual Status set_awake(bool on) = 0;
  // Queued: held for a server that has not answered yet, so not yet submitted.
  virtual Result<notify::Delivery> post(const notify::Notice& notice) = 0;
  virtual void clear(const std::string& id) = 0;
  virtual void log(std::string_view line) = 0;
  // The counts behind the badge, whenever they change (the status-area tooltip shows them); a sink
  // without a place for them ignores it.
  virtual void set_counts(const Counts& counts) { (void)counts; }
};

// The ready console: its loopback port and token.
struct Target {
  std::uint16_t port = 0;
  std::string token;
};

class Hub {
 public:
  explicit Hub(std::shared_ptr<Sink> sink);

  // One turn: with no target, badge to 0 and keep-awake off; with one, read the overview and apply it.
  void tick(const std::optional<Target>& target);
  // Applies one parsed overview (called by tick).
  void apply(const notify::Digest& d);

  // Raised when the last poll failed with "HTTP 401"; the owner reads it and sets it back.
  bool token_reread_wanted() const { return token_reread_; }
  void set_token_reread_wanted(bool v) { token_reread_ = v; }

 private:
  enum class Awake { NotApplied, Off, On };

  void failed(std::string_view label, const std::string& error);
  void succeeded(std::string_view label);
  void report(const Counts& c);
  void log_once(std::optional<std::string>& last, std::string line);

  std::shared_ptr<Sink> sink_;
  std::optional<std::uint64_t> last_badge_;
  std::optional<Counts> last_counts_;
  std::optional<std::string> last_failure_;
  std::optional<std::string> last_badge_line_, last_awake_line_;
  notify::Dedup seen_;
  std::unordered_set<std::string> posted_;
  std::unordered_set<std::string> warned_;
  bool digest_warning_given_ = false;
  bool token_reread_ = false;
  Awake awake_ = Awake::NotApplied;
};

}  // namespace qv::hub
