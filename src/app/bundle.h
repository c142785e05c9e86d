#pragma once
// Whether this copy runs from an application bundle: the installed layout. A development run has
// no native notifications and no login item; the backend offers both either way.
#include <filesystem>

#include "platform/desktop.h"

namespace qv {

// True when `exe` lies in "<name>.app/Contents/MacOS" (the installed layout keeps the bundle shape
// on every platform).
bool in_app_bundle(const std::filesystem::path& exe);
// The same for the running executable as the desktop reports it; false when it cannot be read.
bool runs_bundled(platform::Desktop& desktop);

}  // namespace qv
