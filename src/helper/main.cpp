// The root helper of the administrator update route; see core/update/helper.h.
#include "core/update/helper.h"
#include "core/update/manifest.h"
#include "qv_config.h"

int main(int argc, char** argv) {
  return qv::update_helper::main(argc, argv,
                                 {qv::config::updater_pubkey, qv::config::identifier, qv::update_client::build_arch()});
}
