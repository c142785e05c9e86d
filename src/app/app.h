#pragma once

namespace qv {

// The whole life of the process on the main thread; returns the exit status.
int run();

}  // namespace qv
