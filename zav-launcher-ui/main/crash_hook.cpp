#include "zav-launcher-ui/main/crash_hook.h"

#include "zav-launcher-ui/crash/fatal_hook.h"

namespace zav_launcher_ui {

void install_crash_hook_if_configured(const FatalHookContext& context) {
  install_crash_hook(context.settings_file, context.channel);
}

}  // namespace zav_launcher_ui
