#include <cstdio>
#include <cstdlib>

#include "app/app.h"
#include "core/hosting/guardian.h"
#include "platform/platform.h"

int main() {
  // Before any thread: the guardian is a plain fork of this process.
  qv::guardian::start();
  const int code = qv::run(qv::platform::run_gtk);
  // Background threads (supervisor, output pumps) may still be running; end the process here
  // rather than racing them through static destructors.
  std::fflush(nullptr);
  std::_Exit(code);
}
