/*
 * Pins the whole serialized snapshot of a nearly untouched launcher state, so a renamed, added or
 * dropped member fails here.
 */
#include "zav-launcher-ui/launcher/snapshot.h"

#include <gtest/gtest.h>

#include "zav-launcher-ui/launcher/tests/launcher_harness.h"

namespace zav_launcher_ui {
namespace {

using nlohmann::json;
using testing::LauncherHarness;

TEST(BuildSnapshot, FreshLauncherGolden) {
  LauncherHarness h;
  // Comes out inside prefs as start_with_windows, although the state keeps it outside Prefs.
  h.state.autostart = true;
  // The default is true, so false in the text shows that the preference is really read.
  h.state.prefs.close_to_tray = false;
  // nlohmann::json sorts object keys, so a new member belongs at its alphabetical place. The build
  // and version match kBuildSeq and kLauncherVersion; raising either changes this text.
  EXPECT_EQ(build_snapshot(h.state).dump(),
            R"({"active":null,"busy_action":null,"channel":null,"configured":false,)"
            R"("crash_reports":false,"crash_reports_available":false,"default_root":null,)"
            R"("error":null,"game_running":false,"installed":false,"launcher":{"build":8,)"
            R"("checking":false,"error":null,"ready":null,"required":false,"restarting":false,)"
            R"("unavailable":false,"up_to_date":false,"version":"0.6.0-alpha"},)"
            R"("paused_action":null,"play_after_update":false,"prefs":{"background_updates":true,)"
            R"("close_to_tray":false,"max_kibps":0,"notifications":true,"start_with_windows":true},)"
            R"("ready":false,"root":"","tray":false,"trusted":true,"versions":[]})");
}

}  // namespace
}  // namespace zav_launcher_ui
