#pragma once
// The loopback HTTP client the shell asks the gateway with: one GET, bounded in time and size.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/hosting/answers.h"

namespace qv::gateway {

using HttpResult = Result<policy::HttpResponse>;

// Every request ends within this time, however the gateway trickles its answer.
inline constexpr std::chrono::milliseconds kRequestLimit{5000};
// Longest answer (status line, headers and body) taken; a longer one is an error.
inline constexpr std::size_t kMaxAnswerBytes = 8 * 1024 * 1024;

// A token or client name that could not travel as one header value (see policy::usable_token) is
// refused before anything is sent.
HttpResult http_get_as(std::uint16_t port, std::string_view path,
                       const std::optional<std::string>& token = std::nullopt,
                       const std::optional<std::string>& client = std::nullopt);

struct Answer {
  HttpResult result;
  bool too_large = false;  // longer than kMaxAnswerBytes
};

// One request that ends by `deadline` whatever the other side does.
Answer http_get_until(std::uint16_t port, std::string_view path, const std::optional<std::string>& token,
                      const std::optional<std::string>& client, std::chrono::steady_clock::time_point deadline);

}  // namespace qv::gateway
