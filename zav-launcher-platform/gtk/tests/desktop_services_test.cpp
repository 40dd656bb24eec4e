// Tray, notifications and taskbar progress against real session-bus peers.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "testkit/cpp/desktop_session.h"
#include "testkit/cpp/fake_desktop_services.h"
#include "testkit/cpp/scoped_env.h"
#include "testkit/cpp/temp_dir.h"
#include "zav-launcher-platform/desktop_notifications.h"
#include "zav-launcher-platform/taskbar.h"
#include "zav-launcher-platform/tray.h"

namespace zav_launcher_platform {
namespace {

zav_testkit::DesktopSession& desktop() {
  static zav_testkit::DesktopSession session;
  return session;
}

bool spin_until(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  return true;
}

class DesktopServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }
};

TEST_F(DesktopServicesTest, NotificationCarriesTheIdentityAndItsClickComesBack) {
  zav_testkit::FakeDesktopServices services(/*notifications=*/true, /*tray_host=*/false);
  int clicks = 0;
  ASSERT_TRUE(show_desktop_notification("Update complete", "Tarvenholt is ready to play.",
                                        std::filesystem::path("/tmp/launcher-notify.png"),
                                        [&] { ++clicks; }));
  ASSERT_TRUE(services.wait([&] { return services.notifications().size() == 1; }));
  const auto seen = services.notifications()[0];
  EXPECT_EQ(seen.summary, "Update complete");
  EXPECT_EQ(seen.body, "Tarvenholt is ready to play.");
  EXPECT_EQ(seen.desktop_entry, "Tarvenholt.Launcher");
  EXPECT_EQ(seen.icon, "/tmp/launcher-notify.png");
  ASSERT_GE(seen.actions.size(), 2u);
  EXPECT_EQ(seen.actions[0], "default");
  services.click(seen);
  EXPECT_TRUE(spin_until([&] { return clicks == 1; }));
}

TEST_F(DesktopServicesTest, TaskbarProgressIsTheLauncherEntrySignal) {
  zav_testkit::FakeDesktopServices services(false, false);
  ASSERT_TRUE(set_taskbar_progress(41));
  ASSERT_TRUE(set_taskbar_progress(std::nullopt));
  ASSERT_TRUE(services.wait([&] { return services.progress().size() == 2; }));
  const auto seen = services.progress();
  EXPECT_EQ(seen[0].app, "application://Tarvenholt.Launcher.desktop");
  EXPECT_DOUBLE_EQ(seen[0].progress, 0.41);
  EXPECT_TRUE(seen[0].visible);
  EXPECT_FALSE(seen[1].visible);
}

// The unique name of the process's session-bus connection: a connection let
// go and made again has a new one.
std::string session_bus_name() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  EXPECT_NE(bus, nullptr);
  if (!bus) return std::string();
  std::string name = g_dbus_connection_get_unique_name(bus);
  g_object_unref(bus);
  return name;
}

// One session-bus connection serves the process: a connection let go and
// made again races GDBus's teardown of the old one on its own thread. (Each
// case in a process of its own, as CTest runs them: the first service to
// reach the bus keeps it.)
TEST_F(DesktopServicesTest, TheServicesKeepOneSessionBusConnection) {
  ASSERT_TRUE(set_taskbar_progress(10));
  const std::string first = session_bus_name();
  ASSERT_TRUE(set_taskbar_progress(std::nullopt));
  EXPECT_EQ(session_bus_name(), first);
}

TEST_F(DesktopServicesTest, ATrayWithoutANotificationAreaKeepsTheSessionBusConnection) {
  ASSERT_FALSE(Tray::build(TrayOptions{}));
  const std::string first = session_bus_name();
  ASSERT_FALSE(Tray::build(TrayOptions{}));
  EXPECT_EQ(session_bus_name(), first);
}

TEST_F(DesktopServicesTest, TrayNeedsAHostAndItsItemsReport) {
  const TrayItem items[] = {{"open", "Open Tarvenholt Launcher"}, {"", ""}, {"quit", "Quit"}};
  std::vector<std::string> chosen;
  zav_testkit::TempDir dir;
  const std::byte png[] = {std::byte{0x89}, std::byte{'P'}};
  auto options = [&] {
    return TrayOptions{.items = items,
                       .tooltip = "Tarvenholt Launcher",
                       .middle_click_item = "open",
                       .icon_folder = dir.path(),
                       .icon_png = png,
                       .on_item = [&](std::string_view id) { chosen.emplace_back(id); }};
  };
  {
    const auto none = Tray::build(options());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "the desktop has no notification area");
  }
  zav_testkit::FakeDesktopServices services(false, /*tray_host=*/true);
  auto tray = Tray::build(options());
  ASSERT_TRUE(tray) << tray.error();
  EXPECT_TRUE(spin_until([&] { return !services.tray_items().empty(); }));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "tarvenholt-launcher-tray.png"));
  EXPECT_TRUE((*tray)->activate("quit"));
  EXPECT_FALSE((*tray)->activate("separator"));
  EXPECT_EQ(chosen, std::vector<std::string>{"quit"});
  (*tray)->set_tooltip("Tarvenholt Launcher - updating 5%");
}

// In a process of its own: GLib keeps the first session-bus connection for
// the life of the process, so after another test the bus address would no
// longer be read.
TEST(DesktopServicesNoBusTest, FailuresAreTexts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const zav_testkit::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS",
                                            "unix:path=/nonexistent/zav-no-bus");
        if (set_taskbar_progress(10)) {
          std::fputs("taskbar progress was set without a bus\n", stderr);
          std::_Exit(1);
        }
        if (Tray::build(TrayOptions{})) {
          std::fputs("a tray was built without a bus\n", stderr);
          std::_Exit(1);
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zav_launcher_platform
