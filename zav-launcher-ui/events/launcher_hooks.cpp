/*
 * Builds the hook table in one object: the feed refresh is assigned directly and three installers
 * add their own entries, a later one replacing any entry set before it.
 */
#include "zav-launcher-ui/events/launcher_hooks.h"

#include "zav-launcher-ui/actions/close_and_restart.h"
#include "zav-launcher-ui/actions/feed_glue.h"
#include "zav-launcher-ui/events/event_handling.h"
#include "zav-launcher-ui/runs/folder_checks.h"

namespace zav_launcher_ui {

LauncherHooks default_hooks() {
  LauncherHooks hooks;
  hooks.start_feed_refresh = start_feed_refresh;
  install_folder_check_hook(hooks);
  install_close_and_restart_hooks(hooks);
  install_window_hooks(hooks);
  return hooks;
}

}  // namespace zav_launcher_ui
