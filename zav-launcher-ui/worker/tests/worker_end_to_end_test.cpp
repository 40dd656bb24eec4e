// The real worker executable, started by start_worker, read by the real reader
// and supervisor, against the testkit release host.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>

#include "testkit/cpp/launcher_harness.h"
#include "testkit/cpp/publisher.h"
#include "testkit/cpp/scoped_env.h"
#include "testkit/release_host/release_host.h"
#include "zav-launcher-ui/desktop/system_ports.h"

namespace zav_launcher_ui {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Strings = std::vector<std::string>;

// The separators are a backslash and an n, two characters each, so the published script holds no
// real line break.
constexpr const char* kOfflineRun =
    "trace init 1 0\\ntrace create-scene 0 1\\ntrace present-scene 1 2\\ntrace destroy 0 30\\nexit "
    "0\\n";

// Publishes a release, serves it from a test host and points a launcher harness at a packaged copy
// of the worker, so page actions start the real process. Members are destroyed last to first: the
// harness, whose state holds plain pointers to the two ports, goes before them, and the temp
// folder goes last.
class WorkerEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    publish("r1", 1);
    host.emplace(publisher.host());
    // Set before a worker starts, since a child process normally takes over the environment as it
    // is then; the host must exist first to name its file.
    ca_file.emplace("SSL_CERT_FILE", host->ca_file().string());

    // A packaged copy: the executable beside its distribution file.
    const fs::path bin = dir.path() / "app";
    fs::create_directories(bin);
    fs::copy_file(fs::path(ZAV_BIN_DIR) / "zav-launcher", bin / "zav-launcher");
    // One value feeds both the file beside the worker and the launcher's state, so the two sides
    // agree on the publisher.
    const DistributionInfo dist{
        host->base_url(), "live", publisher.public_key(), {"127.0.0.1", "1"}, std::nullopt};
    zav_testkit::write_text((bin / "distribution.json").string(),
                            json{{"base_url", dist.base_url},
                                 {"channel", dist.channel},
                                 {"public_key", dist.public_key},
                                 {"client_args", dist.client_args},
                                 {"website_url", nullptr}}
                                .dump());
    h.state.exe_path = bin / "zav-launcher";
    h.state.distribution = dist;
    h.state.root = (dir.path() / "game").string();
    h.state.ports.processes = &processes;
    h.state.ports.threads = &threads;
  }

  // The data path carries the release id, so two releases differ in that path; its 3 * 1048576 =
  // 3145728 bytes give a download something to count.
  void publish(const std::string& id, std::uint64_t seq) {
    publisher.publish(
        "live", seq, id,
        {{"Cindergate.exe",
          zav_testkit::read_text((fs::path(ZAV_BIN_DIR) / "zav_fake_client").string())},
         {"fake-client.script", std::string(kOfflineRun)},
         {"data/" + id + ".txt", std::string(3 * 1048576, 'd')}});
  }

  // Runs one page action and everything it chains to its end; the page's
  // "result" event must carry the core's result line as read.
  json run(Action action) {
    // Drops the events of earlier actions, so counts made after the call cover this action alone.
    h.page.clear();
    h.send(action);
    std::optional<json> result_line;
    // 0 stands for no run, meaning the send started none. The check is an EXPECT because a failed
    // ASSERT returns without a value, which this function cannot do.
    const std::uint64_t first = h.state.run.current ? h.state.run.current->id : 0;
    EXPECT_NE(first, 0u) << h.page.last_snapshot().dump();
    // Keep the first run's result as the reader saw it, before its end.
    while (h.state.run.current && h.state.run.current->id == first) {
      // Events are delivered by hand so the result can be copied between a line and the run's end;
      // other kinds of event are taken and dropped. The loop ends when the first run is gone or a
      // chained one has replaced it.
      for (auto& event : h.proxy->take()) {
        if (auto* l = std::get_if<user_events::WorkerLine>(&event)) {
          h.line(l->run, l->line);
          if (h.state.run.current && h.state.run.current->result)
            result_line = h.state.run.current->result;
        }
        if (auto* d = std::get_if<user_events::WorkerDone>(&event)) h.done(d->run, d->outcome);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(h.pump());
    EXPECT_TRUE(result_line.has_value());
    return result_line.value_or(json());
  }

  zav_testkit::TempDir dir{"zav-ui-e2e"};
  zav_testkit::Publisher publisher;
  std::optional<zav_testkit::ReleaseHost> host;
  std::optional<zav_testkit::ScopedEnv> ca_file;
  zav_testkit::ScopedEnv config_home{"XDG_CONFIG_HOME", (dir.path() / "config").string()};
  PosixProcessPort processes{[](const fs::path&) { return false; }};
  StdThreadPort threads;
  zav_testkit::LauncherHarness h;
};

TEST_F(WorkerEndToEnd, InstallStatusUpdatePlay) {
  const json installed = run(Action::Install);
  EXPECT_EQ(installed["command"], "install");
  EXPECT_EQ(installed["exit"], 0);
  auto results = h.page.of_type("result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0], (json{{"type", "result"},
                              {"action", "install"},
                              {"exit", 0},
                              {"fields", installed},
                              {"play", false}}));
  EXPECT_FALSE(h.page.of_type("progress").empty());
  // The chained status run found the installation.
  ASSERT_TRUE(h.state.run.last_status);
  EXPECT_EQ((*h.state.run.last_status)["outcome"], "ok");
  json snapshot = h.page.last_snapshot();
  EXPECT_EQ(snapshot["installed"], true);
  EXPECT_EQ(snapshot["active"], "r1");
  EXPECT_EQ(snapshot["busy_action"], nullptr);
  EXPECT_EQ(snapshot["error"], nullptr);

  const json status = run(Action::Status);
  // A status run asked for by the page returns the record the state keeps and, unlike the other
  // actions here, sends no result event.
  EXPECT_EQ(status, *h.state.run.last_status);
  EXPECT_TRUE(h.page.of_type("result").empty());

  publish("r2", 2);
  const json updated = run(Action::Update);
  EXPECT_EQ(updated["command"], "update");
  EXPECT_EQ(updated["outcome"], "activated");
  results = h.page.of_type("result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["fields"], updated);
  EXPECT_EQ(h.page.last_snapshot()["active"], "r2");
  bool download_progress = false;
  for (const auto& p : h.page.of_type("progress")) download_progress |= p["phase"] == "download";
  EXPECT_TRUE(download_progress);
  EXPECT_EQ(h.state.run.progress_percent, std::nullopt);

  // Play brings the installation up to date first, then plays.
  h.page.clear();
  // Play starts with an update and chains the game after it, so the whole chain is pumped at once
  // and both results are read from the page.
  h.send(Action::Play);
  ASSERT_TRUE(h.pump(std::chrono::seconds(120)));
  results = h.page.of_type("result");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["action"], "update");
  EXPECT_EQ(results[0]["play"], true);
  EXPECT_EQ(results[1]["action"], "play");
  EXPECT_EQ(results[1]["exit"], 0) << results[1].dump();
  EXPECT_EQ(results[1]["fields"]["command"], "play");
  EXPECT_EQ(h.page.last_snapshot()["error"], nullptr);
  // The update inside Play is not followed by a status run: the count is 2 after install, 3 after
  // status, 5 after update and 8 after play.
  EXPECT_EQ(h.state.run.counter,
            8u);  // install, status, status, update, status, update, play, status
}

}  // namespace
}  // namespace zav_launcher_ui
