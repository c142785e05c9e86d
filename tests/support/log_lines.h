#pragma once
// The lines a component under test logs, collected from any thread.
#include <algorithm>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/service_lines.h"
#include "platform/desktop.h"

namespace qvtest {

struct LogLines {
  std::mutex mu;
  std::vector<std::string> v;
  qv::platform::LogFn fn() {
    return [this](std::string_view l) {
      std::lock_guard g(mu);
      v.emplace_back(l);
    };
  }
  // A desktop service's events, as the shell words them.
  qv::platform::ReportFn report() { return qv::report_to(fn()); }
  std::size_t size() {
    std::lock_guard g(mu);
    return v.size();
  }
  std::size_t count(const std::string& s) {
    std::lock_guard g(mu);
    return static_cast<std::size_t>(std::count(v.begin(), v.end(), s));
  }
  std::size_t count_starting(const std::string& prefix) {
    std::lock_guard g(mu);
    return static_cast<std::size_t>(
        std::count_if(v.begin(), v.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
  }
  bool any_starting(const std::string& prefix) { return count_starting(prefix) > 0; }
};

}  // namespace qvtest
