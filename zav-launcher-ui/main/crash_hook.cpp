/*
 * Ignores its context and returns, leaving the installed terminate handler in place.
 */
#include "zav-launcher-ui/main/crash_hook.h"

namespace zav_launcher_ui {

void install_crash_hook_if_configured(const FatalHookContext&) {}

}  // namespace zav_launcher_ui
