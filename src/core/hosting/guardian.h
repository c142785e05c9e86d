#pragma once
// What the shell leaves behind if it dies without cleaning up. Every gateway carries a tag in its
// environment (inherited by everything it starts, even helpers that leave its process group or
// session); a small guardian process, forked before the shell starts any thread, waits for the
// shell's end of a pipe to close and then ends every process that carries the tag.
#include <chrono>
#include <string>
#include <sys/types.h>

namespace qv::guardian {

// The environment variable that carries the tag.
inline constexpr const char* kTagVariable = "QV_GATEWAY_TAG";

// Forks the guardian and sets this process's tag. Call once, before any thread exists.
// Without it (tests), the tag is empty and gateways carry none.
void start();

// This process's tag ("" when no guardian was started), for the gateways' launch inputs.
const std::string& tag();

// Ends every process whose environment has `kTagVariable`=`tag`: gives them `grace` to leave by
// themselves, then kills the stragglers (repeatedly, until none is left or a few rounds passed).
// Returns how many had to be killed.
int end_tagged(const std::string& tag, std::chrono::milliseconds grace);

// The tag in a live process's environment, if it has one.
std::string tag_of(pid_t pid);

}  // namespace qv::guardian
