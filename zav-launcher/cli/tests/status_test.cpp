// status on installed roots: a release published and signed by the testkit
// publisher, laid out in the root as an update leaves it.

#include "zav-launcher/cli/status.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <string>

#include "testkit/cpp/child_process.h"
#include "testkit/cpp/open_root.h"
#include "testkit/cpp/publisher.h"
#include "testkit/cpp/temp_dir.h"
#include "testkit/cpp/worker_run.h"
#include "zav-launcher/state/state_store.h"
#include "zav-release/documents.h"
#include "zav-release/object_store.h"

namespace zav_launcher {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using zav_testkit::read_text;
using zav_testkit::write_text;

// Fixed times 600000 seconds apart let tests choose a clock relative to them, so results from
// report() don't depend on when the suite runs.
constexpr std::uint64_t kIssued = 1700000000;
constexpr std::uint64_t kExpires = 1700600000;

class StatusTest : public ::testing::Test {
 protected:
  // Builds one coherent root in stages: publish, copy the signed documents, write the same file
  // contents that were published, then save a state whose hashes and sequence agree with those
  // documents. A test that alters one part therefore sees only the effect of that part.
  void SetUp() override {
    publisher_.publish(
        "live", 4, "r1", {{"bin/Game.exe", "MZ game"}, {"data/a.pak", "pak"}},
        {"--issued", std::to_string(kIssued), "--expires", std::to_string(kExpires)});
    const fs::path host = publisher_.host();
    fs::create_directories(root() / "trust");
    write_text((root() / "trust/minisign.pub").string(), publisher_.public_key());
    fs::create_directories(root() / "meta/r1");
    for (const char* name : {"manifest.json", "manifest.json.minisig"}) {
      fs::copy_file(host / "releases/r1" / name, root() / "meta/r1" / name);
    }
    for (const char* name : {"_channel.json", "_channel.json.minisig"}) {
      // The cached pointer has a fixed name in place of the channel's, so the source is picked by
      // suffix: "_channel.json.minisig" comes from "live.json.minisig" and "_channel.json" from
      // "live.json".
      const std::string suffix = std::string(name).ends_with(".minisig") ? ".minisig" : "";
      fs::copy_file(host / "channels" / ("live.json" + suffix), root() / "meta" / name);
    }
    fs::create_directories(root() / "versions/r1/bin");
    fs::create_directories(root() / "versions/r1/data");
    write_text((root() / "versions/r1/bin/Game.exe").string(), "MZ game");
    ::chmod((root() / "versions/r1/bin/Game.exe").c_str(), 0755);  // as sealing leaves the entry
    write_text((root() / "versions/r1/data/a.pak").string(), "pak");

    manifest_sha_ =
        zav_release::sha256_hex(read_text((host / "releases/r1/manifest.json").string()));
    channel_sha_ = zav_release::sha256_hex(read_text((host / "channels/live.json").string()));
    state_.channel = "live";
    state_.base_url = "https://127.0.0.1:9/";
    // The key text starts with a comment line; this skips past its newline and keeps the 56
    // characters of the key itself, without the line end.
    state_.public_key = publisher_.public_key().substr(publisher_.public_key().find('\n') + 1, 56);
    state_.client_args = {"127.0.0.1", "1"};
    state_.registry_key = "Software\\Brindlemoor\\Cindergate";
    state_.accepted = AcceptedState{4, channel_sha_};
    state_.active = "r1";
    state_.versions["r1"] = VersionEntry{manifest_sha_, VersionStatus::kGood};
    save();
  }

  // Tests that edit state_ must call this again, because status is given the root on disk and not
  // this object. A failed assertion returns from save() only, and the test body goes on.
  void save() {
    ASSERT_TRUE(save_state(zav_testkit::open_root_or_fail(root()), state_, std::nullopt));
  }
  const fs::path& root() const { return dir_.path(); }

  // Runs status in this process at the given time. EXPECT_TRUE doesn't stop the test, and the
  // error text is read only when the call failed. Every test going through here also checks that
  // status succeeded.
  json report(std::uint64_t now) {
    ResultObject result;
    auto done = status_at(root(), now, result);
    EXPECT_TRUE(done) << done.error().message;
    return result.members();
  }

  zav_testkit::Publisher publisher_;
  zav_testkit::TempDir dir_{"zav-root"};
  State state_;
  std::string manifest_sha_;
  std::string channel_sha_;
};

TEST_F(StatusTest, ReportsStateQuickCheckAndPointer) {
  // The whole object is compared, so an additional key fails the test just as a wrong value does.
  // fallback and trust_origin are null because SetUp never sets them.
  const json expected = {
      {"outcome", "ok"},
      {"channel", "live"},
      {"active", "r1"},
      {"fallback", nullptr},
      {"versions", {{"r1", {{"manifest_sha256", manifest_sha_}, {"status", "good"}}}}},
      {"accepted", {{"seq", 4}, {"sha256", channel_sha_}}},
      {"trust_origin", nullptr},
      {"bad_manifests", json::array()},
      {"quick_check", {{"ok", true}, {"missing", 0}, {"changed", 0}, {"extra", 0}, {"reparse", 0}}},
      {"pointer",
       {{"seq", 4},
        {"release", "r1"},
        {"issued_unix", kIssued},
        {"expires_unix", kExpires},
        {"age_secs", 1000},
        {"expired", false}}},
  };
  EXPECT_EQ(report(kIssued + 1000), expected);
}

TEST_F(StatusTest, PointerExpiresOnlyPastItsSkew) {
  // Expiry has 300 seconds of grace, the last one included: kExpires + 300 still passes, while
  // kExpires + 301 is expired with an age of 600301 seconds.
  EXPECT_EQ(report(kExpires + 300)["pointer"]["expired"], false);
  const json late = report(kExpires + 301)["pointer"];
  EXPECT_EQ(late["expired"], true);
  EXPECT_EQ(late["age_secs"], kExpires + 301 - kIssued);
  EXPECT_EQ(report(kIssued - 50)["pointer"]["age_secs"], 0);  // clock behind the publisher's
  // A clock at zero lies far before both times and must not count as expired.
  EXPECT_EQ(report(0)["pointer"]["expired"], false);
}

TEST_F(StatusTest, QuickCheckCountsEachKindOfDifference) {
  fs::remove(root() / "versions/r1/data/a.pak");
  write_text((root() / "versions/r1/notes.txt").string(), "player's");
  EXPECT_EQ(report(kIssued)["quick_check"],
            (json{{"ok", false}, {"missing", 1}, {"changed", 0}, {"extra", 1}, {"reparse", 0}}));

  fs::remove(root() / "versions/r1/notes.txt");
  // With a.pak back at 10 bytes instead of the published 3, missing returns to 0 and changed
  // becomes 1.
  write_text((root() / "versions/r1/data/a.pak").string(), "longer pak");
  // A link is reported as such and as an entry the manifest does not list.
  fs::create_symlink("/etc", root() / "versions/r1/link");
  // The link adds one to both extra and reparse; what lies under its target adds nothing.
  EXPECT_EQ(report(kIssued)["quick_check"],
            (json{{"ok", false}, {"missing", 0}, {"changed", 1}, {"extra", 1}, {"reparse", 1}}));
}

TEST_F(StatusTest, ProblemsOfTheCachesNeverFailTheCommand) {
  // Damages both caches at once: the manifest loses its signature, and a trailing space leaves the
  // pointer valid JSON whose bytes no longer match its signature.
  fs::remove(root() / "meta/r1/manifest.json.minisig");
  write_text((root() / "meta/_channel.json").string(),
             read_text((root() / "meta/_channel.json").string()) + " ");
  const json r = report(kIssued);
  EXPECT_EQ(r["outcome"], "ok");
  EXPECT_EQ(r["quick_check"]["ok"], false);
  EXPECT_TRUE(
      r["quick_check"]["error"].get<std::string>().starts_with("meta/r1/manifest.json.minisig: "))
      << r["quick_check"];
  // A bad manifest is explained inside quick_check, whereas an unusable pointer is left out of the
  // report.
  EXPECT_FALSE(r.contains("pointer"));

  fs::remove_all(root() / "versions/r1");
  fs::remove(root() / "meta/r1/manifest.json");
  EXPECT_EQ(report(kIssued)["quick_check"]["ok"], false);
}

TEST_F(StatusTest, NoActiveReleaseHasNoQuickCheckButAPointer) {
  state_.active.reset();
  save();
  const json r = report(kIssued);
  EXPECT_FALSE(r.contains("quick_check"));
  EXPECT_EQ(r["active"], nullptr);
  // The pointer comes from the cached channel document, so it doesn't need an active release.
  EXPECT_EQ(r["pointer"]["seq"], 4);
}

// Runs the real worker without setting its clock, so the expected lines are built from the result
// object instead of fixed values. Keys come out in alphabetical order, one line each, followed by
// the result line.
TEST_F(StatusTest, WorkerPrintsEachKeyThenTheResultAndChangesNothing) {
  struct stat before {};
  ASSERT_EQ(stat((root() / "state.json").c_str(), &before), 0);
  const auto run = zav_testkit::run_launcher({"--worker", "status", "--root", root().string()});
  ASSERT_EQ(run.exit_code, 0) << run.out;
  const auto lines = run.lines();
  const json result = run.result_json();
  ASSERT_TRUE(result.is_object());
  std::vector<std::string> expected;
  for (const std::string key : {"accepted", "active", "bad_manifests", "channel", "fallback",
                                "outcome", "pointer", "quick_check", "trust_origin", "versions"}) {
    expected.push_back("zav-launcher: " + key + ": " +
                       result[key].dump(-1, ' ', false, json::error_handler_t::strict));
  }
  ASSERT_EQ(lines.size(), expected.size() + 1);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.end() - 1), expected);
  EXPECT_FALSE(fs::exists(root() / "launcher.lock"));
  EXPECT_FALSE(fs::exists(root() / "logs"));
  struct stat after {};
  ASSERT_EQ(stat((root() / "state.json").c_str(), &after), 0);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
}

// The steps share one directory and build on each other: first only a lock and a truncated scratch
// file, then a player's file, then a log.
TEST(StatusRootTest, WhatCountsAsNotInstalled) {
  zav_testkit::TempDir dir("zav-root");
  write_text((dir.path() / "launcher.lock").string(), "");
  write_text((dir.path() / "state.json.tmp").string(), "{");
  auto run =
      zav_testkit::run_launcher({"--worker", "status", "--root", dir.path().string(), "--json"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.result_json()["outcome"], "not-installed");

  // Beside a file of the player's, a lock and a scratch file are no mark of
  // an installation; the launcher's own log line is.
  write_text((dir.path() / "save.dat").string(), "player's");
  run = zav_testkit::run_launcher({"--worker", "status", "--root", dir.path().string(), "--json"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.result_json()["outcome"], "not-installed");

  fs::create_directories(dir.path() / "logs");
  write_text((dir.path() / "logs/launcher.log").string(),
             "1765000000 installed channel live from https://cdn.example/\n");
  run = zav_testkit::run_launcher({"--worker", "status", "--root", dir.path().string(), "--json"});
  // With a log but no state.json the root counts as damaged, and state-corrupt maps to exit code
  // 3.
  EXPECT_EQ(run.exit_code, 3);
  EXPECT_EQ(run.result_json()["class"], "state-corrupt");
  EXPECT_EQ(run.result_json()["outcome"], "error");
  EXPECT_FALSE(run.result_json().contains("active"));
}

}  // namespace
}  // namespace zav_launcher
