// The root helper as built for the tests: the product's code with the public key of
// tests/support/keys/helper-test.pub compiled in (its secret key signs the test packages).
#include "core/update/helper.h"
#include "core/update/manifest.h"
#include "qv_config.h"

namespace {
constexpr const char* kTestKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNEVDM0Q3QzFBQTI5OTQwClJXUkFtYUlhZkQzc0JGRE5ZbGsvdzkwcXky"
    "NXk0K0E1MVpSUDVndzJvS05VcHJ0NmxDL2MyUmdiCg==";
}

int main(int argc, char** argv) {
  return qv::update_helper::main(argc, argv, {kTestKey, qv::config::identifier, qv::update_client::build_arch()});
}
