// The launcher's self-update through its real window: a running build 8
// finds build 9 on its launcher channel (nginx with the test CA, signed with
// the test signing tool, published with minisign), stages it, restarts into
// it, and build 9's page reports ready.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "testkit/cpp/child_process.h"
#include "testkit/cpp/desktop_session.h"
#include "testkit/cpp/launcher_window_driver.h"
#include "testkit/cpp/packaged_launcher.h"
#include "testkit/cpp/publisher.h"
#include "testkit/cpp/scoped_env.h"
#include "testkit/cpp/signing.h"
#include "testkit/cpp/temp_dir.h"
#include "testkit/cpp/worker_run.h"
#include "testkit/release_host/release_host.h"
#include "zav-launcher/fsx/file_hash.h"
#include "zav-launcher/selfupdate/store.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path test_build(int seq) {
  return fs::path(ZAV_BIN_DIR) / ("zav-launcher-test-" + std::to_string(seq));
}

std::string identity_of(const fs::path& exe) {
  const auto run = zav_testkit::run_launcher({"--self-check"}, {.executable = exe});
  return run.out;
}

TEST(SelfUpdateWindow, ARunningLauncherStagesTheNewBuildRestartsIntoItAndItsPageConfirms) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP()
      << "an instrumented launcher build is larger than the 64 MiB a launcher release may be";
#endif
  zav_testkit::DesktopSession desktop;
  zav_testkit::TempDir work("zav-swap-window");

  // Build 9, stripped (a seventh of the bytes), signed and published.
  zav_testkit::TestSigning signing;
  const fs::path stripped = work / "build9";
  ASSERT_EQ(zav_testkit::run_command({"strip", "-o", stripped.string(), test_build(9).string()}),
            0);
  const fs::path signed9 = work / "signed9";
  signing.sign(stripped, signed9);
  zav_testkit::Publisher publisher;
  publisher.publish_launcher("live", 9, signed9);
  zav_testkit::ReleaseHost host(publisher.host());

  // Build 8 as the publisher ships it.
  const fs::path app = work / "app";
  fs::create_directories(app);
  const fs::path exe = app / "Tarvenholt Launcher.exe";
  fs::copy_file(test_build(8), exe);
  std::ofstream(app / "distribution.json")
      << zav_testkit::distribution_document({host.base_url(), "live", publisher.public_key()});

  const fs::path home = work / "home";
  fs::create_directories(home / "runtime");
  const zav_testkit::ScopedEnv env_home("HOME", home.string());
  const zav_testkit::ScopedEnv env_data("LOCALAPPDATA", (home / "data").string());
  const zav_testkit::ScopedEnv env_runtime("XDG_RUNTIME_DIR", (home / "runtime").string());
  const zav_testkit::ScopedEnv env_config("XDG_CONFIG_HOME", (home / "config").string());
  const zav_testkit::ScopedEnv env_share("XDG_DATA_HOME", (home / "share").string());
  const zav_testkit::ScopedEnv env_ca("SSL_CERT_FILE", host.ca_file().string());
  // The test timestamping root.
  const zav_testkit::ScopedEnv env_trust("SSL_CERT_DIR", signing.trust_dir().string());
  const zav_testkit::ScopedEnv env_root("ZAV_TEST_SIGNER_ROOT_SHA1", signing.root_thumbprint());
  const zav_testkit::ScopedEnv env_oid("ZAV_TEST_SIGNER_PROFILE_OID", signing.profile_oid());
  const fs::path control = work / "control";
  const zav_testkit::ScopedEnv env_control("ZAV_TEST_CONTROL_SOCKET", control.string());

  zav_testkit::ChildProcess first({exe.string()}, (work / "first.log").string());
  // The page's ready starts the check; staging, the restart, the swap and the
  // new build's ready follow on their own.
  const fs::path marker = fs::path(exe.string() + ".healthy-9");
  EXPECT_TRUE(zav_testkit::wait_for([&] { return fs::exists(marker); }))
      << zav_testkit::read_text((work / "first.log").string());
  EXPECT_EQ(first.wait(), 0);

  const std::string identity = identity_of(exe);
  EXPECT_NE(identity.find("\"build_seq\":9"), std::string::npos) << identity;

  // Build 9 now runs the window; it answers on the same control socket once
  // its predecessor has gone, and closes without a notification area.
  zav_testkit::LauncherWindowDriver driver(control, zav_testkit::kEventDeadline);
  const nlohmann::json snapshot = driver.wait_event([](const nlohmann::json& e) {
    return e.value("type", "") == "snapshot" && e["state"]["launcher"]["build"] == 9;
  });
  EXPECT_FALSE(snapshot.is_null());
  EXPECT_EQ(driver.command("close"), "ok");
}

// The executable counts a new build's trial before it reads anything of its
// own: build 9, at its third start without a marker, puts build 8 back and
// starts it with the lock before loading its distribution, and build 8 marks
// 9 bad from the record it left (its window then finds no display).
TEST(SelfUpdateEntry, TheThirdStartOfAnUnconfirmedBuildPutsThePreviousOneBackFirst) {
  zav_testkit::TempDir work("zav-swap-entry");
  const fs::path app = work / "app";
  fs::create_directories(app);
  const fs::path exe = app / "Tarvenholt Launcher.exe";
  const auto paths = zav_launcher::launcher_update_paths(exe);
  fs::copy_file(test_build(9), exe);
  fs::copy_file(test_build(8), paths.old);
  const auto digest9 = zav_launcher::sha256_file_hex(test_build(9));
  ASSERT_TRUE(zav_launcher::save_pending(
      paths.update_json, zav_launcher::Pending{9, "0.9.0", digest9->sha256, digest9->bytes, 1, 2}));
  zav_testkit::Publisher publisher;
  std::ofstream(app / "distribution.json") << zav_testkit::distribution_document(
      {"https://127.0.0.1:9/", "live", publisher.public_key()});
  const fs::path home = work / "home";
  fs::create_directories(home / "runtime");

  zav_testkit::LaunchOptions options;
  options.executable = exe;
  options.env = {{"HOME", home.string()},
                 {"LOCALAPPDATA", (home / "data").string()},
                 {"XDG_RUNTIME_DIR", (home / "runtime").string()},
                 {"XDG_CONFIG_HOME", (home / "config").string()},
                 {"DISPLAY", std::nullopt},
                 {"WAYLAND_DISPLAY", std::nullopt},
                 {"ZAV_TEST_CONTROL_SOCKET", std::nullopt}};
  EXPECT_EQ(zav_testkit::run_launcher({}, options).exit_code, 0);

  const fs::path store = home / "data" / "Brindlemoor" / "launcher-update-launcher-live.json";
  EXPECT_TRUE(zav_testkit::wait_for([&] {
    auto loaded = zav_launcher::load_store(store);
    return !fs::exists(paths.update_json) && loaded && loaded->bad == std::vector<std::uint64_t>{9};
  }));
  EXPECT_EQ(zav_launcher::sha256_file_hex(exe)->sha256,
            zav_launcher::sha256_file_hex(test_build(8))->sha256);
  EXPECT_FALSE(fs::exists(paths.old));
}

}  // namespace
