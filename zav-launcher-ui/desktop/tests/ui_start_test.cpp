/*
 * Checks the rules for the launcher's start: when it goes to the tray, which arguments it accepts,
 * which ones filter_ui_args keeps and how a distribution error reads.
 */
#include "zav-launcher-ui/desktop/ui_start.h"

#include <gtest/gtest.h>

namespace zav_launcher_ui {
namespace {

using Args = std::vector<std::string>;

TEST(UiStartTest, TrayModeAndArguments) {
  struct Case {
    Args args;
    const char* variable;
    bool tray;
    bool accepted;
  };
  // Tray mode and acceptance are judged apart: --tray with --x asks for the tray yet is refused.
  // The variable counts only when it is exactly 1, so a space beside it spoils it.
  const Case cases[] = {
      {{}, nullptr, false, true},
      {{"--tray"}, nullptr, true, true},
      {{"--tray", "--tray"}, nullptr, true, true},
      {{"--tray", "--x"}, nullptr, true, false},
      {{"--Tray"}, nullptr, false, false},
      {{"--tray=1"}, nullptr, false, false},
      {{}, "1", true, true},
      {{}, "yes", false, true},
      {{}, " 1", false, true},
      {{}, "1 ", false, true},
      {{}, "", false, true},
      {{}, "0", false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tray_start(c.args, c.variable), c.tray) << ::testing::PrintToString(c.args);
    const auto checked = check_ui_args(c.args);
    EXPECT_EQ(checked.has_value(), c.accepted) << ::testing::PrintToString(c.args);
    if (!checked) {
      EXPECT_EQ(checked.error(), "unexpected launcher arguments");
    }
  }
  // Both --tray arguments go, not just the first, and the rest keep their order.
  EXPECT_EQ(filter_ui_args({"--tray", "a", "--tray", "b"}), (Args{"a", "b"}));
}

TEST(UiStartTest, DistributionError) {
  // With false the prefix is put in front; with true the detail comes back unchanged.
  EXPECT_EQ(distribution_error_text(false, "distribution configuration: missing"),
            "No distribution configured. distribution configuration: missing");
  EXPECT_EQ(distribution_error_text(true, "distribution channel is invalid"),
            "distribution channel is invalid");
}

}  // namespace
}  // namespace zav_launcher_ui
