#include "zav-launcher/report/event.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <string>

#include "testkit/cpp/child_process.h"
#include "testkit/cpp/scoped_env.h"
#include "testkit/cpp/temp_dir.h"
#include "zav-launcher/report/consent.h"
#include "zav-launcher/report/os_description.h"
#include "zav-launcher/report/spool.h"

namespace zav_launcher {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using zav_testkit::read_text;
using zav_testkit::write_text;

const std::string kEventId = "0123456789abcdef0123456789abcdef";

TEST(LauncherEventTest, GoldenBytes) {
  const EventCommon common{kEventId, "zav-launcher@1.4.0.0123456789ab", "live",
                           json{{"os_build", "Windows 11 Pro 23H2 (build 22631.2861)"},
                                {"launcher_version", "zav-launcher@1.4.0.0123456789ab"}}};
  const std::vector<StackFrame> frames = {
      {"zav_launcher::update", "zav-launcher", "0x0", "C:\\Users\\<user>\\src\\u.cpp", 40, true},
      {std::nullopt, "zav-launcher", "0x0", std::nullopt, std::nullopt, false},
  };
  const json event = launcher_event(
      common, "fatal", "panic", "failed at C:\\Users\\bob\\x token=abc",
      {{"location", "C:\\Users\\bob\\m.cpp:7"}, {"kind", "override"}}, frames, 1765700000);
  EXPECT_EQ(
      event_json_text(event),
      R"J({"breadcrumbs":[],)J"
      R"J("context":{"launcher_version":"zav-launcher@1.4.0.0123456789ab","os_build":"Windows 11 Pro 23H2 (build 22631.2861)"},)J"
      R"J("environment":"live",)J"
      R"J("exception":{"frames":[)J"
      R"J({"file":"C:\\Users\\<user>\\src\\u.cpp","function":"zav_launcher::update","in_app":true,"line":40,"module":"zav-launcher","offset":"0x0"},)J"
      R"J({"in_app":false,"module":"zav-launcher","offset":"0x0"}],)J"
      R"J("type":"panic","value":"failed at C:\\Users\\<user>\\x token=[scrubbed]"},)J"
      R"J("install_id":"0123456789abcdef0123456789abcdef","level":"fatal",)J"
      R"J("message":"failed at C:\\Users\\<user>\\x token=[scrubbed]","occurred_at":1765700000,)J"
      R"J("release":"zav-launcher@1.4.0.0123456789ab","source":"launcher",)J"
      R"J("tags":{"kind":"override","location":"C:\\Users\\<user>\\m.cpp:7","os":"windows"}})J");
}

TEST(LauncherEventTest, NullsCutsAndTheCurrentTime) {
  const EventCommon common{kEventId, std::nullopt, std::nullopt, json::object()};
  const std::uint64_t before = zav_launcher_platform::unix_now();
  const json event = launcher_event(common, "error", "operation", std::string(1100, 'm'), {}, {});
  EXPECT_TRUE(event["release"].is_null());
  EXPECT_TRUE(event["environment"].is_null());
  EXPECT_EQ(event["message"], std::string(1024, 'm'));
  EXPECT_EQ(event["exception"]["value"], std::string(1024, 'm'));
  EXPECT_EQ(event["exception"]["frames"], json::array());
  EXPECT_EQ(event["breadcrumbs"], json::array());
  EXPECT_EQ(event["context"], json::object());
  EXPECT_EQ(event["tags"], (json{{"kind", "operation"}, {"os", "windows"}}));
  EXPECT_GE(event["occurred_at"].get<std::uint64_t>(), before);

  const json base = base_event(common, "client", "warning", "", 0);
  EXPECT_EQ(base.size(), 7u);
  EXPECT_EQ(base["message"], "");
}

class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reporter_ = new_crash_reporter(dir_ / "crash-reporting.json", dir_ / "crash-spool",
                                   IngestTarget{"https://example.test/api/errors/v1/events", {}},
                                   "live", "zav-launcher@1.0.0.abc");
  }

  void seed_registry(const std::string& values) {
    fs::create_directories(dir_ / "config" / "zav-platform");
    write_text(dir_ / "config" / "zav-platform" / "HKEY_LOCAL_MACHINE.json",
               R"({"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion":)" + values + "}");
  }
  std::vector<fs::path> spooled() const { return list_spool(dir_ / "crash-spool"); }

  zav_testkit::TempDir dir_{"zav-event"};
  zav_testkit::ScopedEnv config_home_{"XDG_CONFIG_HOME", (dir_ / "config").string()};
  CrashReporter reporter_;
};

TEST_F(ReportTest, OsDescriptionFromTheRegistry) {
  struct Case {
    std::string values;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {R"({"ProductName":"Windows 11 Pro","DisplayVersion":"23H2","CurrentBuild":"22631","UBR":2861})",
       "Windows 11 Pro 23H2 (build 22631.2861)"},
      {R"({"productname":"Windows 10 Home","CurrentBuild":"19045","UBR":1})",
       "Windows 10 Home  (build 19045.1)"},
      {R"({"CurrentBuild":"19045","UBR":"1","DisplayVersion":7})", "Windows  (build 19045)"},
      {R"({"CurrentBuild":"190\u000045x","UBR":4294967296})", "Windows  (build 190)"},
      {R"({"ProductName":"Windows 11 Pro","UBR":2861})", std::nullopt},
      {R"({"CurrentBuild":22631})", std::nullopt},
  };
  for (const Case& c : cases) {
    seed_registry(c.values);
    EXPECT_EQ(compute_os_description(), c.expected) << c.values;
  }
}

TEST_F(ReportTest, OsDescriptionFromTheSystemWithoutTheKey) {
  write_text(dir_ / "os-release",
             "PRETTY_NAME=\"x\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID='12'\n");
  const auto description = compute_os_description(dir_ / "os-release");
  ASSERT_TRUE(description);
  EXPECT_EQ(description->rfind("Debian GNU/Linux 12 (build ", 0), 0u) << *description;
  EXPECT_EQ(description->back(), ')');
  EXPECT_EQ(compute_os_description(dir_ / "missing")->rfind("Linux  (build ", 0), 0u);
  EXPECT_EQ(os_description(), os_description());
}

TEST_F(ReportTest, ContextKeys) {
  json context = event_tags(reporter_, std::nullopt, std::nullopt);
  EXPECT_EQ(context["launcher_version"], "zav-launcher@1.0.0.abc");
  EXPECT_EQ(context["channel"], "live");
  EXPECT_EQ(context.contains("os_build"), os_description().has_value());
  EXPECT_FALSE(context.contains("free_disk_bytes"));
  EXPECT_FALSE(context.contains("client_version"));

  reporter_.channel.reset();
  context = event_tags(reporter_, dir_.path(), "1.2.3");
  EXPECT_FALSE(context.contains("channel"));
  EXPECT_EQ(context["client_version"], "1.2.3");
  const std::string free = context["free_disk_bytes"].get<std::string>();
  EXPECT_FALSE(free.empty());
  EXPECT_EQ(free.find_first_not_of("0123456789"), std::string::npos);
}

TEST_F(ReportTest, LauncherErrorsAreSpooledOnlyWithConsent) {
  report_launcher_error(reporter_, "operation", "update failed",
                        {{"action", "update"}, {"class", "worker"}});
  EXPECT_TRUE(spooled().empty());

  ASSERT_TRUE(save_consent(Consent{false, kEventId, 1}, reporter_.consent_path));
  report_launcher_error(reporter_, "operation", "update failed", {});
  EXPECT_TRUE(spooled().empty());

  ASSERT_TRUE(save_consent(Consent{true, kEventId, 1}, reporter_.consent_path));
  report_launcher_error(reporter_, "operation", "update failed password=x",
                        {{"action", "update"}, {"class", "C:\\Users\\bob\\w"}});
  const auto files = spooled();
  ASSERT_EQ(files.size(), 1u);
  const json event = json::parse(read_text(files[0]));
  EXPECT_EQ(event["level"], "error");
  EXPECT_EQ(event["message"], "update failed password=[scrubbed]");
  EXPECT_EQ(event["install_id"], kEventId);
  EXPECT_EQ(event["release"], "zav-launcher@1.0.0.abc");
  EXPECT_EQ(event["environment"], "live");
  EXPECT_EQ(event["tags"], (json{{"action", "update"},
                                 {"class", "C:\\Users\\<user>\\w"},
                                 {"kind", "operation"},
                                 {"os", "windows"}}));
  EXPECT_EQ(event["context"]["channel"], "live");
  EXPECT_FALSE(event["context"].contains("free_disk_bytes"));
  EXPECT_EQ(event["exception"]["frames"], json::array());
}

}  // namespace
}  // namespace zav_launcher
