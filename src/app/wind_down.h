#pragma once
// The one way the running shell winds down: the quit sequence, the event loop's end and the
// update before its install all come through here.
#include <cstdint>

#include "app/shared.h"

namespace qv {

enum class WindDownReason {
  Quit,    // the quit sequence, after its question
  Exit,    // the event loop ends (its last hook, or a start-up that failed)
  Update,  // an install replaces the bundle next: nothing of the shell may touch it meanwhile
};

// Nothing starts again (the supervisor and the resident thread see `quitting`, the console owner
// refuses new starts), the application sink goes quiet, and the gateway gets its graceful window.
// A call while another one is stopping returns only after that stop has finished.
void wind_down(Shared& sh, WindDownReason why);

// Running plus queued tasks of the ready gateway, as its overview tells; any failure counts as
// none. The quit and the update ask about these.
std::uint64_t running_tasks(const Console& console);

}  // namespace qv
