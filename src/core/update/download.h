#pragma once
// The update flow's network steps: the updater settings of the compiled-in configuration, the
// client built from them, and the capped download under its watchdog.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/base/result.h"
#include "core/update/client.h"

namespace qv::update_flow {

// The `pubkey` member of the `updater` entry of a plugin configuration (a JSON object text), when
// it is a string.
std::optional<std::string> configured_pubkey(std::string_view plugins_json);
std::optional<std::string> configured_pubkey();  // of the compiled-in configuration

// The first element of the `updater` entry's `endpoints` array, when it is a string, exactly as
// configured (placeholders not replaced).
std::optional<std::string> upd_source(std::string_view plugins_json);
std::optional<std::string> upd_source();

// The client of the compiled-in configuration: its endpoints and key, the build's extra
// certificate file, a 30 s limit per manifest request.
Result<update_client::Client> build_client();

enum class GuardKind { TooBig, Stalled, TotalTimeout };
std::string_view name(GuardKind kind);

struct DownloadError {
  struct Guard {
    GuardKind kind;
  };
  struct Failed {
    std::string text;
  };
  std::variant<Guard, Failed> error;

  std::string log_text() const;
};

inline constexpr std::uint64_t kMaxPackageBytes = 314'572'800;  // 300 MiB; exactly this passes
inline constexpr std::chrono::seconds kPackageTimeout{3600};
// How much longer than the watchdog's total the transfer itself may take: the watchdog must be the
// one that stops a slow download, so that the user is told it was too slow, not that it failed.
inline constexpr std::chrono::seconds kTransferMargin{60};

struct WatchLimits {
  std::uint64_t max_bytes = kMaxPackageBytes;
  std::chrono::milliseconds total = kPackageTimeout;
  std::chrono::milliseconds stall = std::chrono::seconds(60);
  std::chrono::milliseconds turn = std::chrono::milliseconds(200);
};

using DownloadResult = std::variant<update_client::Bytes, DownloadError>;

// Bytes received so far and the announced length (0 when none), reported on the caller's thread
// at every watchdog turn.
using ProgressFn = std::function<void(std::uint64_t received, std::uint64_t declared)>;

// Sets the record's time-out to `total` plus `kTransferMargin` (3660 s for the shell), downloads and
// verifies the package on a task of its own and watches it every turn: more than `max_bytes`
// received or announced, no byte for longer than `stall`, or longer than `total` in all stop it.
// Tests shorten the limits; the shell never does.
DownloadResult download_capped(const update_client::Client& client, update_client::Update& update,
                               const WatchLimits& limits = {}, const ProgressFn& progress = {});

}  // namespace qv::update_flow
