/*
 * Reads the updater settings from the embedded plugin JSON and runs a package download under a
 * watchdog. download_capped starts the transfer on a jthread that writes byte counts into a shared
 * atomic Progress and its result into a TaskOutcome. The calling thread polls Progress every turn
 * and stops the task once the size cap, the total time or the stall limit is passed. Both structs
 * are held by shared_ptr so the task's lambda keeps them alive, and the task is always joined
 * before the outcome is read.
 */
#include "core/update/download.h"

#include <atomic>
#include <memory>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/texts.h"
#include "qv_config.h"

namespace qv::update_flow {

namespace {

namespace T = texts::update_client;
using json = nlohmann::json;

// The `updater` entry, or null when the text is no JSON object or has none.
json updater_entry(std::string_view plugins_json) {
  // Parses without throwing; malformed text yields a discarded value, which is not an object.
  const auto doc = json::parse(plugins_json, nullptr, false);
  if (!doc.is_object()) return nullptr;
  const auto it = doc.find("updater");
  return it == doc.end() ? json(nullptr) : *it;
}

// Shared between the download task and the watchdog.
struct Progress {
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::uint64_t> declared{0};
  std::atomic<bool> finished{false};
};

// Written by the task, read by the watchdog only after joining it.
struct TaskOutcome {
  std::optional<Result<update_client::Bytes>> result;
  std::optional<std::string> abnormal;  // the task itself failed
};

}  // namespace

std::optional<std::string> configured_pubkey(std::string_view plugins_json) {
  const auto updater = updater_entry(plugins_json);
  // A missing entry and a wrong type both give nullopt, not an error.
  if (!updater.is_object()) return std::nullopt;
  const auto key = updater.find("pubkey");
  if (key == updater.end() || !key->is_string()) return std::nullopt;
  return key->get<std::string>();
}

std::optional<std::string> configured_pubkey() { return configured_pubkey(config::plugins_json); }

std::optional<std::string> upd_source(std::string_view plugins_json) {
  const auto updater = updater_entry(plugins_json);
  if (!updater.is_object()) return std::nullopt;
  const auto endpoints = updater.find("endpoints");
  // Only the first endpoint is looked at, and it counts only when it is a string.
  if (endpoints == updater.end() || !endpoints->is_array() || endpoints->empty() || !endpoints->front().is_string())
    return std::nullopt;
  return endpoints->front().get<std::string>();
}

std::optional<std::string> upd_source() { return upd_source(config::plugins_json); }

Result<update_client::Client> build_client() {
  update_client::Config cfg;
  const auto updater = updater_entry(config::plugins_json);
  if (updater.is_object()) {
    if (const auto it = updater.find("endpoints"); it != updater.end() && it->is_array())
      for (const auto& e : *it)
        if (e.is_string()) cfg.endpoints.push_back(e.get<std::string>());
  }
  // A missing key leaves an empty pubkey, so the failure appears only at signature verification.
  cfg.pubkey = configured_pubkey().value_or("");
  cfg.extra_ca_file = std::string(config::updater_ca_file);
  cfg.timeout = std::chrono::seconds(30);
  return update_client::build(std::move(cfg));
}

std::string_view name(GuardKind kind) {
  switch (kind) {
    case GuardKind::TooBig: return "TooBig";
    case GuardKind::Stalled: return "Stalled";
    case GuardKind::TotalTimeout: return "TotalTimeout";
  }
  return "?";
}

std::string DownloadError::log_text() const {
  if (const auto* g = std::get_if<Guard>(&error)) return fmt::format(T::kGuardStopped, name(g->kind));
  return std::get<Failed>(error).text;
}

DownloadResult download_capped(const update_client::Client& client, update_client::Update& update,
                               const WatchLimits& limits, const ProgressFn& report) {
  using clock = std::chrono::steady_clock;
  // libcurl's own limit is set past the watchdog's, so the watchdog normally ends a slow transfer
  // and the guard reason is kept. A total of 90.4 s becomes 91 s plus kTransferMargin.
  update.timeout = std::chrono::ceil<std::chrono::seconds>(limits.total) + kTransferMargin;
  const auto progress = std::make_shared<Progress>();
  const auto outcome = std::make_shared<TaskOutcome>();
  const auto cap = limits.max_bytes;

  std::jthread task;
  try {
    // update is copied into the lambda. client is captured by reference, which holds only because
    // the task is joined before this function returns.
    task = std::jthread([&client, update, progress, outcome, cap](std::stop_token stop) {
      try {
        update_client::DownloadOptions options;
        // The task also stops itself at the cap, so memory stays bounded however fast bytes come.
        options.on_chunk = [&](std::size_t length, std::uint64_t declared) {
          // The atomic += returns the new total, so the comparison below sees this chunk included.
          const auto received = progress->received += length;
          if (declared != 0) progress->declared = declared;
          // Stops as soon as either the bytes received or the announced length passes the cap.
          return received <= cap && declared <= cap;
        };
        options.on_finish = [&] { progress->finished = true; };
        options.stop = stop;
        options.reserve_up_to = cap;
        outcome->result = update_client::download(client, update, options);
      } catch (const std::exception& e) {
        outcome->abnormal = e.what();
      } catch (...) {
        outcome->abnormal = "unknown failure";
      }
      // Also on failure: the watchdog must not wait for a stall that will never end.
      progress->finished = true;
    });
  } catch (const std::system_error& e) {
    // jthread's constructor throws system_error when no thread can be started.
    return DownloadError{DownloadError::Failed{fmt::format(T::kTaskAbnormal, e.what())}};
  }

  const auto start = clock::now();
  auto last_progress = start;
  std::uint64_t last_count = 0;
  std::optional<GuardKind> stop;
  for (;;) {
    if (progress->finished) break;
    const std::uint64_t received = progress->received, declared = progress->declared;
    if (report) report(received, declared);
    if (received > cap || declared > cap) {
      stop = GuardKind::TooBig;
      break;
    }
    const auto now = clock::now();
    // last_count is updated only after the sleep, so any bytes that arrived during a turn count as
    // progress.
    if (received != last_count) last_progress = now;
    if (now - start > limits.total) {
      stop = GuardKind::TotalTimeout;
      break;
    }
    if (now - last_progress > limits.stall) {
      stop = GuardKind::Stalled;
      break;
    }
    std::this_thread::sleep_for(limits.turn);
    last_count = received;
  }
  if (stop) {
    task.request_stop();
    // The join waits until the task has finished, so nothing the task touches is still in use
    // after the return.
    task.join();  // the transfer notices within about a second; its result is discarded
    return DownloadError{DownloadError::Guard{*stop}};
  }

  task.join();
  if (outcome->abnormal) return DownloadError{DownloadError::Failed{fmt::format(T::kTaskAbnormal, *outcome->abnormal)}};
  // The cap is checked again because the task can finish between polls. A download stopped at the
  // cap is then reported as TooBig, not as a failed request.
  if (progress->received > cap || progress->declared > cap) return DownloadError{DownloadError::Guard{GuardKind::TooBig}};
  // result is set whenever abnormal is not, since only an exception skips the assignment.
  auto& result = *outcome->result;
  if (!result) return DownloadError{DownloadError::Failed{result.error()}};
  return std::move(result).value();
}

}  // namespace qv::update_flow
