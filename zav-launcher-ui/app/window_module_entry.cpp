// The window module's one export.

#include "zav-launcher-ui/app/run_ui.h"
#include "zav-launcher-ui/main/window_module.h"

// C linkage keeps the symbol unmangled for lookup by name; the returned table is static, so
// callers must not free it.
extern "C" __attribute__((visibility("default"))) const zav_launcher_ui::WindowModule*
zav_launcher_window_module() {
  static const zav_launcher_ui::WindowModule table{&zav_launcher_ui::run_ui,
                                                   &zav_launcher_ui::show_start_error};
  return &table;
}
