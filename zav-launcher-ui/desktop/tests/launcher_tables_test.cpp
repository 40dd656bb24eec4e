// The loop's pure tables: the tick schedule, the tray menu, the progress
// percentage and the indicators' de-duplication.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

#include "zav-launcher-ui/desktop/tray_menu.h"
#include "zav-launcher-ui/state/progress_indicators.h"
#include "zav-launcher-ui/timers/minute_tick.h"

namespace zav_launcher_ui {
namespace {

// Tries each tick with both flags in all four combinations. The launcher check depends on the tick
// alone, the background update on its flag and the tick, and the feed refresh on the website flag
// alone.
TEST(TickScheduleTest, TicksOneTo31) {
  for (std::uint64_t tick = 1; tick <= 31; ++tick) {
    const bool fifteenth = tick == 15 || tick == 30;
    for (bool background : {false, true}) {
      for (bool website : {false, true}) {
        const TickPlan plan = plan_tick(tick, background, website);
        EXPECT_EQ(plan.launcher_update_check, fifteenth) << tick;
        EXPECT_EQ(plan.background_update, background && (tick == 1 || fifteenth)) << tick;
        EXPECT_EQ(plan.feed_refresh, website) << tick;
      }
    }
  }
  // 45 lies outside the loop and shows that the rule repeats every 15 ticks instead of naming only
  // 15 and 30.
  EXPECT_TRUE(plan_tick(45, true, false).background_update);
  EXPECT_FALSE(plan_tick(16, true, false).background_update);
}

TEST(TrayMenuTest, ItemsAndCommands) {
  const auto items = tray_menu_items();
  // Stops the test on a wrong size, since the lines below index up to items[4].
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0].id, "open");
  EXPECT_EQ(items[0].label, "Open Tarvenholt Launcher");
  EXPECT_EQ(items[1].id, "play");
  EXPECT_EQ(items[1].label, "Play");
  EXPECT_EQ(items[2].id, "check");
  EXPECT_EQ(items[2].label, "Check for updates");
  EXPECT_TRUE(items[3].id.empty());  // separator
  EXPECT_EQ(items[4].id, "quit");
  EXPECT_EQ(items[4].label, "Quit");

  EXPECT_EQ(tray_command("open"), TrayCommand::kOpen);
  EXPECT_EQ(tray_command("play"), TrayCommand::kPlay);
  EXPECT_EQ(tray_command("check"), TrayCommand::kCheck);
  EXPECT_EQ(tray_command("quit"), TrayCommand::kQuit);
  // Ids match exactly: the label Quit, open with a trailing space and the separator's empty id all
  // map to kIgnore.
  for (const char* other : {"", "Quit", "show", "open ", "separator"}) {
    EXPECT_EQ(tray_command(other), TrayCommand::kIgnore) << other;
  }
}

TEST(ProgressPercentTest, Table) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* line;
    std::optional<std::uint64_t> percent;
  };
  // Percentages round down, so 2 of 3 is 66, and more bytes than the total stay at 100. A total
  // that is zero or absent, or a byte count that is negative, fractional or a string, gives none.
  // The two rows near the 64-bit maximum would go wrong if bytes were multiplied by 100 in 64
  // bits.
  const Case cases[] = {
      {R"({"phase":"download","bytes":150,"total_bytes":100})", 100},
      {R"({"phase":"download","bytes":41,"total_bytes":100})", 41},
      {R"({"phase":"download","bytes":0,"total_bytes":0})", std::nullopt},
      {R"({"phase":"download","bytes":10})", std::nullopt},
      {R"({"phase":"download","bytes":1,"total_bytes":3})", 33},
      {R"({"phase":"download","bytes":2,"total_bytes":3})", 66},
      {R"({"phase":"download","bytes":18446744073709551614,"total_bytes":18446744073709551615})",
       99},
      {R"({"phase":"download","bytes":18446744073709551615,"total_bytes":18446744073709551615})",
       100},
      {R"({"phase":"download","bytes":-1,"total_bytes":10})", std::nullopt},
      {R"({"phase":"download","bytes":1.5,"total_bytes":10})", std::nullopt},
      {R"({"phase":"download","bytes":"5","total_bytes":10})", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(progress_percent(nlohmann::json::parse(c.line)), c.percent) << c.line;
  }
  // kMax is odd, so kMax / 2 drops a half and lies just under 50 percent.
  EXPECT_EQ(percent_of(kMax / 2, kMax), 49u);
  // kMax / 100 drops a remainder of 15: a hundred times it is kMax - 15, still below 1 percent,
  // while one more gives kMax + 85 and reaches it.
  EXPECT_EQ(percent_of(kMax / 100 + 1, kMax), 1u);
  EXPECT_EQ(percent_of(kMax / 100, kMax), 0u);
}

TEST(ProgressIndicatorsTest, AppliesOnlyChanges) {
  // Carries what was last applied from call to call, so the order of the expectations below
  // matters.
  ShownProgress shown;
  using U = IndicatorUpdate;
  // Nothing applied yet: even "no progress" is applied once.
  EXPECT_EQ(plan_indicator_update(shown, std::nullopt, false, true),
            (U{.taskbar = true, .tooltip = true, .percent = std::nullopt}));
  EXPECT_EQ(plan_indicator_update(shown, std::nullopt, false, true), std::nullopt);
  EXPECT_EQ(plan_indicator_update(shown, 41, false, true), (U{true, true, 41}));
  EXPECT_EQ(plan_indicator_update(shown, 41, false, true), std::nullopt);
  EXPECT_EQ(plan_indicator_update(shown, std::nullopt, false, false), (U{true, false, {}}));

  // Hidden: the taskbar is left alone, the tooltip still follows.
  EXPECT_EQ(plan_indicator_update(shown, 60, true, true), (U{false, true, 60}));
  EXPECT_EQ(plan_indicator_update(shown, std::nullopt, true, true), (U{false, true, {}}));
  // After the reset the next call counts as a first one, so no progress goes to the tooltip again
  // although it was just given that value.
  shown.reset();  // the window is shown again
  EXPECT_EQ(plan_indicator_update(shown, std::nullopt, false, true), (U{true, true, {}}));

  EXPECT_EQ(tray_tooltip(std::nullopt), "Tarvenholt Launcher");
  EXPECT_EQ(tray_tooltip(41), "Tarvenholt Launcher - updating 41%");
}

}  // namespace
}  // namespace zav_launcher_ui

#include "zav-launcher-platform/notification_identity.h"
#include "zav-launcher-ui/desktop/launcher_icon.h"

namespace zav_launcher_ui {
namespace {

TEST(LauncherIconTest, HoldsEveryPngSizeTheDesktopAsksFor) {
  // These nine and the 256 pixel image below make ten sizes.
  for (unsigned size : {16u, 20u, 24u, 32u, 40u, 48u, 64u, 96u, 128u}) {
    EXPECT_TRUE(zav_launcher_platform::find_icon_png(launcher_icon(), size)) << size;
  }
  EXPECT_TRUE(zav_launcher_platform::find_icon_png(launcher_icon(), 0));  // 256 is written as 0
}

}  // namespace
}  // namespace zav_launcher_ui
