#include "zav-launcher-ui/actions/close_and_restart.h"
#include "zav-launcher-ui/actions/feed_glue.h"
#include "zav-launcher-ui/events/event_handling.h"
#include "zav-launcher-ui/state/launcher_state.h"

namespace zav_launcher_ui {

LauncherHooks default_hooks() {
  LauncherHooks hooks;
  hooks.start_feed_refresh = start_feed_refresh;
  install_close_and_restart_hooks(hooks);
  install_window_hooks(hooks);
  return hooks;
}

void publish_context(LauncherState& state, bool wake) {
  if (state.hooks.publish_report_context) state.hooks.publish_report_context(state, wake);
}

}  // namespace zav_launcher_ui
