// Digest cost of a hostile overview: 8 MiB naming 100,000 distinct approvals, each also delegated by
// a distinct person, read, told from the previous (empty) memory and turned into notices. Prints
// the median of a few rounds beside the time the JSON parse alone takes in the same run.
//   notify_bench [items] [rounds]      (default 100000, 5)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/hub/notify.h"

using Clock = std::chrono::steady_clock;

namespace {

std::string overview(int n) {
  std::string approvals, delegated;
  for (int i = 0; i < n; ++i) {
    const auto id = fmt::format("approval-{:08}-{:05x}", i, (0x9e3779b97f4a7c15ULL * static_cast<unsigned>(i + 1)) >> 44);
    approvals += fmt::format("{}\"{}\"", i ? "," : "", id);
    delegated += fmt::format("{}{{\"id\":\"{}\",\"from\":\"委托人-{:06}\"}}", i ? "," : "", id, i);
  }
  return fmt::format(R"({{"counts":{{"running":0}},"pendingApprovals":{},"notify":{{"approvals":[{}],"delegated":[{}]}}}})",
                     n, approvals, delegated);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::string body = overview(n);
  std::vector<double> digest_s, parse_s;
  std::size_t notices = 0;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    auto j = nlohmann::json::parse(body);
    parse_s.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    t0 = Clock::now();
    auto d = qv::notify::read_digest(body);
    if (!d) return 1;
    qv::notify::Dedup seen;
    notices = qv::notify::notices(*d, qv::notify::new_items(*d, seen)).size();
    digest_s.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  std::printf("overview: %.1f MiB, %d approvals, %d delegations, %zu notice(s)\n",
              static_cast<double>(body.size()) / (1024.0 * 1024.0), n, n, notices);
  std::printf("digest (read + new items + notices): %.3f s   json parse alone: %.3f s   (median of %d)\n",
              median(digest_s), median(parse_s), rounds);
  return 0;
}
