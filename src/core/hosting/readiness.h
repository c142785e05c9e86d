#pragma once
// Readiness: waiting until a started gateway answers, its token, and the ready gateway.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/base/process.h"
#include "core/base/result.h"
#include "core/hosting/output.h"

namespace qv::gateway {

// The gateway's small files.
inline constexpr std::size_t kMaxConsoleFileBytes = 64 * 1024;
inline constexpr std::size_t kMaxTokenFileBytes = 4 * 1024;

// The ready gateway.
struct Running {
  std::string token;
  std::filesystem::path data_dir;
  process::Child child;
  std::uint16_t port = 0;
  std::string tag = {};  // Runtime::tag of its start
};

struct Ready {
  std::uint16_t port = 0;
  std::string token;
};

// `cancelled` (when given) is asked on every poll; when it says so, the wait ends with an error
// and the child is left to the caller.
Result<Ready> wait_ready(process::Child& child, const std::filesystem::path& data_dir, const Tail& tail,
                         std::chrono::milliseconds limit, const std::function<void()>& on_upgrade,
                         const std::function<bool()>& cancelled = {});

std::optional<std::string> reread_token(const std::filesystem::path& data_dir);

bool lock_enabled(std::uint16_t port);

}  // namespace qv::gateway
