#include <cstdio>
#include <cstdlib>

#include "app/app.h"
#include "platform/platform.h"

int main() {
  const int code = qv::run(qv::platform::run_gtk);
  // Background threads (supervisor, output pumps) may still be running; end the process here
  // rather than racing them through static destructors.
  std::fflush(nullptr);
  std::_Exit(code);
}
