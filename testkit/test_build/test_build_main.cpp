// Test-only: the launcher whose window is the test builds' module (a control
// socket for the test). ZAV_TEST_SIGNER_ROOT_SHA1 and
// ZAV_TEST_SIGNER_PROFILE_OID pin a test signing root for its self-update.

#include <cstdlib>

#include "zav-launcher-ui/main/launcher_main.h"
#include "zav-launcher-ui/main/window_module.h"
#include "zav-launcher-ui/signer/signer_pin.h"

int main(int argc, char** argv) {
  const char* root = std::getenv("ZAV_TEST_SIGNER_ROOT_SHA1");
  const char* profile = std::getenv("ZAV_TEST_SIGNER_PROFILE_OID");
  if (root != nullptr && profile != nullptr)
    zav_launcher_ui::replace_build_signer_pins(root, profile);
  return zav_launcher_ui::launcher_main(
      argc, argv, zav_launcher_ui::embedded_window_entry(ZAV_LAUNCHER_BUILD_SEQ));
}
