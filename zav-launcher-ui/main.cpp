// The executable: everything happens in launcher_main.

#include "zav-launcher-ui/app/run_ui.h"
#include "zav-launcher-ui/main/launcher_main.h"

int main(int argc, char** argv) {
  return zav_launcher_ui::launcher_main(
      argc, argv, {ZAV_LAUNCHER_BUILD_SEQ, &zav_launcher_ui::run_ui, &zav_launcher_ui::show_start_error});
}
