// The executable: everything happens in launcher_main; the window is the
// module it carries.

#include "zav-launcher-ui/main/launcher_main.h"
#include "zav-launcher-ui/main/window_module.h"

int main(int argc, char** argv) {
  return zav_launcher_ui::launcher_main(
      argc, argv, zav_launcher_ui::embedded_window_entry(ZAV_LAUNCHER_BUILD_SEQ));
}
