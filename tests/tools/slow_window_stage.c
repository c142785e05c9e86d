// A window stage that takes a second to load and has no entry: the first stage starts the gateway
// meanwhile, and must stop it once the entry turns out missing.
#include <unistd.h>

__attribute__((constructor)) static void load_slowly(void) { sleep(1); }
