#pragma once
// The smallest Info.plist an update package's bundle needs: its version and this build's identifier.
#include <fmt/format.h>

#include <string>

#include "qv_config.h"

namespace qvtest {

inline std::string plist(const std::string& version) {
  return fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>CFBundleShortVersionString</key><string>{}</string>
<key>CFBundleIdentifier</key><string>{}</string></dict></plist>
)",
                     version, qv::config::identifier);
}

}  // namespace qvtest
