// The launcher update check against nginx with the test CA, launcher builds
// signed with the test signing tool and published with the real minisign.
#include "zav-launcher/selfupdate/launcher_update.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "testkit/cpp/publisher.h"
#include "testkit/cpp/scoped_env.h"
#include "testkit/cpp/self_exec.h"
#include "testkit/cpp/signing.h"
#include "testkit/release_host/release_host.h"
#include "zav-launcher-platform/authenticode.h"
#include "zav-launcher-ui/actions/launcher_download.h"
#include "zav-launcher-ui/selfupdate/launcher_notice.h"
#include "zav-launcher-ui/signer/signer_pin.h"
#include "zav-launcher/fsx/file_hash.h"
#include "zav-launcher/selfupdate/store.h"
#include "zav-launcher/selfupdate/update_paths.h"

namespace zav_launcher_ui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zav_launcher::CoreError;
using zav_launcher::LauncherUpdateInputs;
using zav_launcher::LauncherUpdateOptions;
using zav_launcher::StagedLauncher;

fs::path unstripped_build_of(int seq) {
  return fs::path(ZAV_BIN_DIR) / ("zav_swap_launcher_" + std::to_string(seq));
}

// The builds without their debug sections: a seventh of the bytes to publish and fetch.
fs::path build_of(int seq) {
  // A function static, so the folder outlives the call: a second request for the same seq in this
  // process finds the stripped file and does not run strip again.
  static const zav_testkit::TempDir dir("zav-stripped");
  const fs::path out = dir / ("build" + std::to_string(seq));
  if (!fs::exists(out) && zav_testkit::run_command({"strip", "-o", out.string(),
                                                    unstripped_build_of(seq).string()}) != 0) {
    throw std::runtime_error("strip failed");
  }
  return out;
}

// Compares the end of the path only, so "launcher-live.json.minisig" counts the fetches of the
// signature and leaves out those of the pointer itself.
std::size_t count(const std::vector<zav_testkit::AccessEntry>& log, const std::string& suffix) {
  return static_cast<std::size_t>(
      std::ranges::count_if(log, [&](const auto& e) { return e.path.ends_with(suffix); }));
}

// The running launcher's file: the update check only writes beside it.
const std::string kRunningLauncher = "the running launcher, build 8";

// One signing root and one publisher for the whole suite: making them is the slow part.
// Each test runs in a process of its own, so the suite makes only what most
// tests need: a sanitizer build is a large file to strip, sign and copy.
class LauncherUpdate : public ::testing::Test {
 protected:
  // In a child the two statics stay null. SetUp tests for that, and TearDownTestSuite may still
  // delete them, since deleting null does nothing.
  static void SetUpTestSuite() {
    // A child killed at a fault point cleans nothing up: it makes nothing.
    if (!zav_testkit::child_role().empty()) return;
    signing_ = new zav_testkit::TestSigning();
    builds_ = new zav_testkit::TempDir("zav-builds");
    signing_->sign(build_of(9), *builds_ / "signed9");
  }
  static void TearDownTestSuite() {
    delete builds_;
    delete signing_;
  }

  void SetUp() override {
    fs::create_directories(dir_ / "app");
    exe_ = dir_ / "app" / "Tarvenholt Launcher.exe";
    zav_testkit::write_text(exe_.string(), kRunningLauncher);
    // Without a signing root, as in a child, root_ stays empty and no trust is set up; the child's
    // test body takes the root from its environment instead.
    if (signing_ != nullptr) {
      root_ = signing_->root_thumbprint();
      trust_.emplace(*signing_);  // a killed child inherits it
    }
  }

  // Started at the first call and then reused, so the rates count on that call alone. A test that
  // wants a slow host calls this before inputs(), and must reset host_ to get another one.
  zav_testkit::ReleaseHost& host(const std::string& rate = {}, const std::string& rate_after = {}) {
    if (!host_)
      host_ = std::make_unique<zav_testkit::ReleaseHost>(publisher_.host(), std::nullopt, rate,
                                                         rate_after);
    return *host_;
  }
  // Starts the host as a side effect, since the base URL and CA file come from it. build_seq is
  // the build said to be running: with 8 a published build 9 is newer, with 9 nothing is.
  LauncherUpdateInputs inputs(std::uint64_t build_seq = 8) {
    LauncherUpdateInputs in;
    in.base_url = host().base_url();
    in.channel = "launcher-live";
    in.key = *zav_release::parse_public_key_text(publisher_.public_key());
    in.store_path = dir_ / "data" / "launcher-update-launcher-live.json";
    in.download_dir = dir_ / "app" / "launcher-download";
    in.ca_cert = host().ca_file().string();
    in.paths = zav_launcher::launcher_update_paths(exe_);
    in.build_seq = build_seq;
    // The check captures a copy of the string, not the fixture, so it holds no reference into the
    // test object wherever the inputs are copied.
    const std::string root = root_;
    in.signer_check = [root](const fs::path& path) {
      return check_launcher_signer(path, SignerPins{root, zav_testkit::kTestProfileOid});
    };
    return in;
  }
  // Retries wait 10 ms each, so a failing fetch costs little time. Tests that change a limit or
  // deadline start from this value and keep the rest.
  static LauncherUpdateOptions quick() {
    LauncherUpdateOptions o;
    o.retry.backoff = {10ms, 10ms, 10ms};
    // The staged build answers its self-check however busy the machine.
    o.self_check.exit_deadline = zav_testkit::kEventDeadline;
    o.self_check.output_wait = zav_testkit::kEventDeadline;
    return o;
  }
  // The result has two layers: an error, or success with an optional that is empty when there is
  // nothing to stage. Tests therefore check the outer value before they look at the inner one.
  std::expected<std::optional<StagedLauncher>, CoreError> pass(const LauncherUpdateInputs& in,
                                                               LauncherUpdateOptions o = quick()) {
    return zav_launcher::fetch_launcher_update(in, o);
  }
  // A success, even one that staged nothing, becomes "(no error)", so a comparison with the
  // expected message fails readably instead of reading an error that is not there.
  std::string error_of(const LauncherUpdateInputs& in, LauncherUpdateOptions o = quick()) {
    auto result = pass(in, o);
    return result ? std::string("(no error)") : result.error().message;
  }
  // Reads the path that inputs() sets, and dereferences the result unchecked: call it only after a
  // pass or the test itself has saved a store there.
  zav_launcher::Store store() {
    return *zav_launcher::load_store(dir_ / "data" / "launcher-update-launcher-live.json");
  }

  // Owned by the suite: made in SetUpTestSuite, deleted in TearDownTestSuite and shared by the
  // tests in between, which add further signed builds to builds_ but do not replace the objects.
  static zav_testkit::TestSigning* signing_;
  static zav_testkit::TempDir* builds_;
  zav_testkit::TempDir dir_{"zav-selfupdate"};
  zav_testkit::Publisher publisher_;
  // Declared after publisher_, so it is destroyed first: the host serves the publisher's tree and
  // must not outlast it.
  std::unique_ptr<zav_testkit::ReleaseHost> host_;
  fs::path exe_;
  std::string root_;
  // An optional because it can only be built once signing_ exists, and a child goes without it.
  std::optional<zav_testkit::ScopedTrust> trust_;
};
zav_testkit::TestSigning* LauncherUpdate::signing_ = nullptr;
zav_testkit::TempDir* LauncherUpdate::builds_ = nullptr;

TEST_F(LauncherUpdate, StagesTheNewBuildThenFindsItStagedWithoutTheManifest) {
  publisher_.publish_launcher("live", 9, *builds_ / "signed9");
  const auto in = inputs();
  auto staged = pass(in);
  ASSERT_TRUE(staged) << staged.error().message;
  ASSERT_TRUE(*staged);
  // The first dereference opens the expected, the second the optional; the assertions above guard
  // both.
  EXPECT_EQ(**staged, (StagedLauncher{"0.9.0", 9}));

  // The staged file must be the published one byte for byte, and its partial name must be gone, as
  // the download is renamed into place once it has passed its checks.
  const auto digest = zav_launcher::sha256_file_hex(*builds_ / "signed9");
  EXPECT_EQ(zav_launcher::sha256_file_hex(in.paths.new_)->sha256, digest->sha256);
  EXPECT_FALSE(fs::exists(in.paths.new_part));
  EXPECT_EQ(zav_launcher::load_pending(in.paths),
            (zav_launcher::Pending{9, "0.9.0", digest->sha256, digest->bytes, 0, 0}));
  const auto saved = store();
  // The trust text is the key line, a space and the base URL. A change in either part makes it
  // another trust, which a later test relies on.
  EXPECT_EQ(saved.trust, in.key.line + " " + host().base_url());
  ASSERT_TRUE(saved.accepted);
  EXPECT_EQ(saved.accepted->seq, 9u);

  // Cleared so that the counts below cover the second pass alone.
  host().clear_access_log();
  auto again = pass(in);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(**again, (StagedLauncher{"0.9.0", 9}));
  const auto log = host().wait_for_log(2);
  // The second pass asks for the pointer and its signature, two requests in all; the staged file
  // and its record answer the rest, so neither manifest nor object is fetched.
  EXPECT_EQ(count(log, "manifest.json"), 0u);
  EXPECT_EQ(log.size(), 2u);

  // The download thread posts the same outcome; the notice object of a swap.
  std::vector<LauncherDownloadResult> posted;
  // Called as a plain function on the test's own thread, so the outcome is in posted when it
  // returns and the vector needs no lock.
  launcher_download_thread(
      in,
      [&](LauncherDownloadResult o) {
        posted.push_back(std::move(o));
        return true;
      },
      quick());
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0], LauncherDownloadResult(StagedLauncher{"0.9.0", 9}));
}

// The publishing guide's steps, with the publishers' own tool: build 8 on the
// launcher channel, its pointer re-signed at the next seq, then build 9 at the
// seq after that. The running build 8 stages build 9.
TEST_F(LauncherUpdate, TwoBuildsPublishedAsTheGuideSaysAndTheSecondIsStaged) {
  // Only this test publishes build 8: the tool runs it, so it is signed here.
  signing_->sign(build_of(8), *builds_ / "signed8");
  // Puts the signed build into a source folder of its own under the launcher's file name, which a
  // launcher release must carry exactly, and returns the folder for --from.
  const auto folder = [&](int build) {
    return publisher_
        .write_source(
            "launcher-" + std::to_string(build),
            {{"Tarvenholt Launcher.exe",
              zav_testkit::read_text((*builds_ / ("signed" + std::to_string(build))).string())}})
        .string();
  };
  publisher_.run_tool("publish", {"--channel", "launcher-live", "--seq", "8", "--release-id",
                                  "launcher-8", "--from", folder(8)});
  // Moves the pointer to seq 9 while it still names launcher-8. From here on the pointer's seq and
  // the build's number differ, and each further step needs a higher seq.
  publisher_.run_tool("channel",
                      {"--channel", "launcher-live", "--seq", "9", "--release-id", "launcher-8"});
  publisher_.run_tool("publish", {"--channel", "launcher-live", "--seq", "10", "--release-id",
                                  "launcher-9", "--from", folder(9)});
  auto staged = pass(inputs());
  ASSERT_TRUE(staged) << staged.error().message;
  ASSERT_TRUE(*staged);
  // The pointer stood at seq 10, yet the staged launcher is build 9: the number comes from the
  // release, not from the pointer.
  EXPECT_EQ(**staged, (StagedLauncher{"0.9.0", 9}));
}

TEST_F(LauncherUpdate, UpToDateAtTheSameBuildOrABadOneAndAStaleRecordGoes) {
  publisher_.publish_launcher("live", 9, *builds_ / "signed9");
  // The running build is 9, the same as the published one, so the pass succeeds with an empty
  // optional.
  auto in = inputs(9);
  // A staged launcher of another release is removed even when nothing is newer.
  std::ofstream(in.paths.new_) << "old stage";
  // A record for build 7 goes with the old stage. Both must be gone after the pass, or a later
  // start could take them for a pending update.
  ASSERT_TRUE(zav_launcher::save_pending(in.paths.update_json,
                                         zav_launcher::Pending{7, "0.7", std::string(64, 'a'), 9}));
  auto same = pass(in);
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);
  EXPECT_FALSE(fs::exists(in.paths.new_));
  EXPECT_FALSE(fs::exists(in.paths.update_json));

  // Written over the store of the first pass: build 9 is now listed as bad, with two strikes.
  // Build 8 would otherwise stage it as newer.
  ASSERT_TRUE(
      zav_launcher::save_store(zav_launcher::Store{"", std::nullopt, {9}, {9, 9}}, in.store_path));
  auto bad = pass(inputs(8));
  ASSERT_TRUE(bad);
  EXPECT_FALSE(*bad);
  // Two passes at two requests each give the four entries. Both are settled from the pointer and
  // the store, so the manifest is never asked for.
  EXPECT_EQ(count(host().wait_for_log(4), "manifest.json"), 0u);

  std::vector<LauncherDownloadResult> posted;
  // The third pass still sees build 9 as bad, so it also shows that the pass before kept the list
  // when it saved the store.
  launcher_download_thread(
      inputs(8),
      [&](LauncherDownloadResult o) {
        posted.push_back(std::move(o));
        return false;  // a loop that is gone drops it
      },
      quick());
  // A callback that answers false is not called again; the outcome is offered once.
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0], LauncherDownloadResult(LauncherUpToDate{}));
}

TEST_F(LauncherUpdate, ADamagedPointerIsFetchedTwiceAnUnsupportedOneOnce) {
  publisher_.publish_launcher("live", 9, *builds_ / "signed9", {"--variant", "edited-comment"});
  const auto started = std::chrono::steady_clock::now();
  const std::string damaged = error_of(inputs());
  // The 10 ms waits of quick() cannot add up to this, so the bound shows a separate pause of
  // nearly two seconds before the pointer is fetched again.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1900ms);
  EXPECT_TRUE(damaged.starts_with("signature rejected")) << damaged;
  // Four requests are two rounds of pointer and signature: a mismatch between the two is worth a
  // second look before it becomes an error.
  EXPECT_EQ(count(host().wait_for_log(4), "launcher-live.json.minisig"), 2u);

  host().clear_access_log();
  // Seq 10 names the same release, and only the pointer's format changes. The refusal is final, so
  // one round of two requests is expected.
  publisher_.channel("launcher-live", 10, "launcher-9", {"--variant", "future-format"});
  const std::string future = error_of(inputs());
  EXPECT_TRUE(future.starts_with("unsupported format 3")) << future;
  EXPECT_EQ(count(host().wait_for_log(2), "launcher-live.json.minisig"), 1u);

  std::vector<LauncherDownloadResult> posted;
  launcher_download_thread(
      inputs(),
      [&](LauncherDownloadResult o) {
        posted.push_back(std::move(o));
        return true;
      },
      quick());
  ASSERT_EQ(posted.size(), 1u);
  // An error is posted as its message text, the same string that error_of returned for a direct
  // pass.
  EXPECT_EQ(posted[0], LauncherDownloadResult(future));
}

TEST_F(LauncherUpdate, AnotherKeyOrHostDropsTheAcceptedPointerButKeepsTheLists) {
  publisher_.publish_launcher("live", 9, *builds_ / "signed9");
  // Running build 9 means nothing gets staged, so the pass exercises only the trust and store
  // handling.
  auto in = inputs(9);
  // Under another trust a higher seq was accepted; kept, it would refuse seq 9.
  ASSERT_TRUE(zav_launcher::save_store(
      zav_launcher::Store{"other key https://elsewhere/",
                          zav_launcher::StoreAccepted{50, std::string(64, 'b')},
                          {5},
                          {5}},
      in.store_path));
  auto result = pass(in);
  ASSERT_TRUE(result) << result.error().message;
  const auto saved = store();
  EXPECT_EQ(saved.trust, in.key.line + " " + host().base_url());
  // The accepted seq fell from 50 to 9, which is allowed only because the trust changed. The bad
  // and strike lists speak of builds, not of the trust, and stay as they were.
  EXPECT_EQ(saved.accepted->seq, 9u);
  EXPECT_EQ(saved.bad, std::vector<std::uint64_t>{5});
  EXPECT_EQ(saved.strikes, std::vector<std::uint64_t>{5});

  // Under the same trust the higher accepted seq holds.
  zav_launcher::Store same = saved;
  // Now the saved trust matches the inputs, so 50 is a floor: the host still offers seq 9, and 9 <
  // 50 is refused.
  same.accepted = zav_launcher::StoreAccepted{50, std::string(64, 'b')};
  ASSERT_TRUE(zav_launcher::save_store(same, in.store_path));
  EXPECT_EQ(error_of(in), "pointer seq 9 is below the accepted seq 50");
}

// The limit lowered to 256 KiB: the same rule without publishing and
// fetching 64 MiB.
TEST_F(LauncherUpdate, TheLauncherFileLimitAndReleaseShape) {
  LauncherUpdateOptions lowered = quick();
  // 262144 is 256 * 1024. Only this copy of the options is lowered; the inputs used further down
  // with quick() keep the normal limit.
  lowered.file_limit = 262144;
  const std::string limit(262144, 'x');
  // One byte over the limit: 262144 + 1 = 262145, the size named in the message.
  publisher_.publish("launcher-live", 9, "launcher-9", {{"Tarvenholt Launcher.exe", limit + 'x'}});
  EXPECT_EQ(error_of(inputs(), lowered), "launcher release is 262145 bytes; the limit is 262144");
  EXPECT_EQ(count(host().wait_for_log(4), "/objects/"), 0u);

  // Exactly at the limit the size rule lets it through, so the limit is inclusive and the refusal
  // comes from a later step, the signature check. The seq rises with each publish, because a lower
  // one would be refused first.
  publisher_.publish("launcher-live", 10, "launcher-10", {{"Tarvenholt Launcher.exe", limit}});
  // Downloaded in full, then refused as unsigned.
  EXPECT_EQ(error_of(inputs(), lowered), "launcher signature: WinVerifyTrust: 0x800B0100");
  // A download that fails its check is removed, so the next pass cannot resume or stage it.
  EXPECT_FALSE(fs::exists(inputs().paths.new_part));

  // The entry name is compared with its case: the right words in lower case do not make a launcher
  // release. The next publish has the right file but a release id without the "launcher-" prefix.
  publisher_.publish("launcher-live", 11, "launcher-11", {{"tarvenholt launcher.exe", "MZ"}});
  EXPECT_EQ(error_of(inputs()), "release launcher-11 is not a launcher release");
  publisher_.publish("launcher-live", 12, "release-12", {{"Tarvenholt Launcher.exe", "MZ"}});
  EXPECT_EQ(error_of(inputs()), "release release-12 is not a launcher release");
}

TEST_F(LauncherUpdate, PathLimitAndDownloadFolderCleaning) {
  publisher_.publish_launcher("live", 9, *builds_ / "signed9");
  const std::string sha = zav_launcher::sha256_file_hex(*builds_ / "signed9")->sha256;
  // An executable whose ".new.part" path is 259, then 258 characters long.
  for (std::size_t length : {259u, 258u}) {
    const std::string suffix = ".new.part";
    const fs::path base = dir_ / ("p" + std::to_string(length));
    // Length of base, a separator, the file name and the suffix, without the filler folder and its
    // own separator. With used at 100 and a target of 259 the filler is 158 characters, and 100 +
    // 158 + 1 = 259.
    const std::size_t used =
        base.string().size() + 1 + std::string("Tarvenholt Launcher.exe").size() + suffix.size();
    // Keeps the unsigned subtraction below from wrapping and leaves at least two characters for
    // the filler name.
    ASSERT_LT(used + 2, length);
    const fs::path folder = base / std::string(length - used - 1, 'd');
    fs::create_directories(folder);
    auto in = inputs();
    in.paths = zav_launcher::launcher_update_paths(folder / "Tarvenholt Launcher.exe");
    in.download_dir = folder / "launcher-download";
    // Each round has its own store, so what one pass saves cannot affect the other.
    in.store_path = base / "store.json";
    ASSERT_EQ(in.paths.new_part.string().size(), length);
    // Three things lie in the download folder beforehand: a subfolder, a foreign file and a
    // progress record for the wanted object that has no content to resume from.
    fs::create_directories(in.download_dir / "sub");
    std::ofstream(in.download_dir / "unrelated") << "x";
    std::ofstream(in.download_dir / (sha + ".part.json")) << "{}";
    auto result = pass(in);
    if (length == 259) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message,
                "the launcher folder path is too long for launcher updates");
      EXPECT_EQ(result.error().error_class, zav_launcher::ErrorClass::kUnsupported);
      // The length is refused before the download folder is cleaned, so the foreign file is still
      // there.
      EXPECT_TRUE(fs::exists(in.download_dir / "unrelated"));
    } else {
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_TRUE(fs::exists(in.paths.new_));
      // Cleaning removes foreign files but leaves directories alone.
      EXPECT_FALSE(fs::exists(in.download_dir / "unrelated"));
      EXPECT_TRUE(fs::is_directory(in.download_dir / "sub"));
    }
  }
}

TEST_F(LauncherUpdate, SignerAndSelfCheckRefusals) {
  // The signer is checked before the program runs: where it refuses, a small
  // stand-in spares signing, publishing and fetching a whole build.
  const fs::path stand_in = dir_ / "stand-in";
  zav_testkit::write_text(stand_in.string(), "MZ" + std::string(4096, 'p'));
  // An empty error means the text is worked out in the loop, because it names the root thumbprint
  // read from that case's signature.
  struct Case {
    std::string name;
    zav_testkit::SignOptions sign;
    fs::path program;
    std::string error;
  } cases[] = {
      {"wrong-root", {.leaf = "other-leaf", .chain = "other-chain"}, stand_in, ""},
      {"no-profile", {.leaf = "noprofile"}, stand_in, ""},
      {"untimed", {.timestamp = false}, stand_in, ""},
      // A timestamp attribute that is no token is no timestamp.
      {"junk-timestamp", {.timestamp = false, .junk = "timestamp"}, stand_in, ""},
      {"as-build-8", {}, build_of(8), "launcher self-check: build 9 reports itself as build 8"},
  };
  // Shared by all publishes of this test: every pass uses the same store, and a seq below the
  // accepted one would fail with the wrong error.
  std::uint64_t seq = 9;
  for (auto& c : cases) {
    const fs::path signed_build = dir_ / c.name;
    signing_->sign(c.program, signed_build, c.sign);
    if (c.error.empty()) {
      // The thumbprint is read back from the signed file, so the expected text fits whichever root
      // signed it; the flag at the end follows the case's timestamp option.
      const auto signer = zav_launcher_platform::read_authenticode_signer(signed_build);
      ASSERT_TRUE(signer);
      c.error = "launcher signature: signed by \"Tarvenholt Test Publisher\" under root " +
                signer->root_thumbprint + " without the Tarvenholt profile, or not timestamped (" +
                (c.sign.timestamp ? "true" : "false") + ")";
    }
    // Each case is its own release; the launcher file is always build 9's number.
    publisher_.publish("launcher-live", seq++, "launcher-9",
                       {{"Tarvenholt Launcher.exe", zav_testkit::read_text(signed_build.string())}},
                       {"--release-seq", "9"});
    EXPECT_EQ(error_of(inputs()), c.error) << c.name;
    // A refusal at either check leaves neither the partial nor the staged name behind, so the next
    // case starts from an empty place.
    EXPECT_FALSE(fs::exists(inputs().paths.new_part)) << c.name;
    EXPECT_FALSE(fs::exists(inputs().paths.new_)) << c.name;
  }
  publisher_.publish("launcher-live", seq++, "launcher-9",
                     {{"Tarvenholt Launcher.exe", zav_testkit::read_text(stand_in.string())}},
                     {"--release-seq", "9"});
  EXPECT_EQ(error_of(inputs()), "launcher signature: WinVerifyTrust: 0x800B0100");

  publisher_.publish(
      "launcher-live", seq++, "launcher-9",
      {{"Tarvenholt Launcher.exe", zav_testkit::read_text((*builds_ / "signed9").string())}},
      {"--release-seq", "9"});
  // Set only now, since it lasts to the end of the scope and would disturb the cases above. The
  // build itself is good, so the changed file is the sole reason to refuse.
  const zav_testkit::ScopedEnv replace("ZAV_TEST_SELF_CHECK_REPLACE", "1");
  auto changed = pass(inputs());
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message, "staged launcher changed after its check");
  EXPECT_EQ(changed.error().error_class, zav_launcher::ErrorClass::kVerification);
  EXPECT_FALSE(fs::exists(inputs().paths.new_part));
  EXPECT_FALSE(fs::exists(inputs().paths.update_json));
}

TEST_F(LauncherUpdate, TheDeadlineCutsAStalledDownloadThatTheNextPassResumes) {
  publisher_.publish_launcher("live", 9, *builds_ / "signed9");
  // Every response stalls after its first 32 KiB: the deadline alone ends the pass.
  ASSERT_GT(fs::file_size(*builds_ / "signed9"), 64u * 1024);
  // Must come before inputs(), which would otherwise start a host without rates.
  auto& stalled = host("1", "32k");
  auto in = inputs();
  LauncherUpdateOptions cut = quick();
  cut.deadline = 1500ms;
  const auto started = std::chrono::steady_clock::now();
  const std::string error = error_of(in, cut);
  // Only a pass that ignored its deadline takes this long.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
  // The text counts whole minutes, and the 1500 ms deadline appears as 1.
  EXPECT_EQ(error, "the launcher update took longer than 1 minutes");
  const auto sha = zav_launcher::sha256_file_hex(*builds_ / "signed9")->sha256;
  // The partial file is named by the object's SHA-256 and is kept after a timeout, unlike one that
  // failed a check, so the next pass can find it.
  EXPECT_TRUE(fs::exists(in.download_dir / (sha + ".part")));
  stalled.stop();

  // The next pass (a host of the same tree that does not stall) asks for the rest only.
  host_.reset();
  // The inputs are built anew, since the old ones hold the address and CA file of the stopped
  // host.
  auto resumed = pass(inputs());
  ASSERT_TRUE(resumed) << resumed.error().message;
  ASSERT_TRUE(*resumed);
  const auto log = host().wait_for_log(5);
  const auto object = std::ranges::find_if(
      log, [](const auto& e) { return e.path.find("/objects/") != std::string::npos; });
  ASSERT_NE(object, log.end());
  // A range that starts above zero proves the resume; "bytes=0-" would be a fetch from the
  // beginning.
  EXPECT_TRUE(object->range.starts_with("bytes=")) << object->range;
  EXPECT_NE(object->range, "bytes=0-");
}

// A pass killed after the download or after the rename leaves a verified
// .new.part or a .new without its record; the next start clears both away.
TEST_F(LauncherUpdate, AKilledPassLeavesWhatTheNextStartClearsAway) {
  // The test body serves two processes: the parent starts its own executable again with this
  // test's name and the role "pass", and the child runs only this branch.
  if (zav_testkit::child_role() == "pass") {
    LauncherUpdateInputs in;
    in.channel = "launcher-live";
    in.build_seq = 8;
    const std::string root = std::getenv("ZAV_TEST_ROOT");
    in.signer_check = [root](const fs::path& path) {
      return check_launcher_signer(path, SignerPins{root, zav_testkit::kTestProfileOid});
    };
    in.base_url = std::getenv("ZAV_TEST_BASE");
    in.ca_cert = std::getenv("ZAV_TEST_CA");
    in.key = *zav_release::parse_public_key_text(std::getenv("ZAV_TEST_KEY"));
    in.paths = zav_launcher::launcher_update_paths(std::getenv("ZAV_TEST_EXE"));
    // Derived from the parent's executable path, so the child works in the parent's folder and its
    // leftovers can be examined after it dies.
    in.download_dir = in.paths.exe.parent_path() / "launcher-download";
    in.store_path = in.paths.exe.parent_path() / "store.json";
    (void)pass(in);
    // Reached only if the fault did not strike. The child then ends normally, and the parent's
    // check for SIGKILL fails.
    return;
  }
  publisher_.publish_launcher("live", 9, *builds_ / "signed9");
  const auto paths = zav_launcher::launcher_update_paths(exe_);
  // Both rounds use the same paths; the clean-up at the end of the first gives the second an empty
  // folder.
  for (const std::string point : {"su-downloaded", "su-staged"}) {
    zav_testkit::SelfExec child("LauncherUpdate.AKilledPassLeavesWhatTheNextStartClearsAway",
                                "pass",
                                {{"ZAV_FAULT", point},
                                 {"ZAV_TEST_BASE", host().base_url()},
                                 {"ZAV_TEST_CA", host().ca_file().string()},
                                 {"ZAV_TEST_KEY", publisher_.public_key()},
                                 {"ZAV_TEST_EXE", exe_.string()},
                                 {"ZAV_TEST_ROOT", root_}});
    const int status = child.wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << point << child.out() << child.err();
    // The fault names itself on stderr before the kill, so a child killed at another point or for
    // another reason does not pass.
    EXPECT_NE(child.err().find("zav-launcher: fault " + point + "\n"), std::string::npos)
        << child.err();
    // After the download the partial file is complete, with the right digest and size, though not
    // yet renamed.
    if (point == "su-downloaded") {
      EXPECT_TRUE(zav_launcher::staged_matches(
          paths.new_part, zav_launcher::sha256_file_hex(*builds_ / "signed9")->sha256,
          fs::file_size(*builds_ / "signed9")));
    } else {
      // The rename comes before the record is written, so a kill between them leaves a staged file
      // that no record vouches for.
      EXPECT_TRUE(fs::exists(paths.new_));
      EXPECT_FALSE(fs::exists(paths.update_json));
    }
    // The start-up step as build 8 would run it. Without a record there is nothing to apply: it
    // removes the leftovers, gives no notice, does not ask to exit and leaves the running
    // launcher's file as it was.
    const auto outcome =
        zav_launcher::apply_pending_launcher_update(paths, 8, dir_ / "store.json", {}, {});
    EXPECT_FALSE(outcome.notice);
    EXPECT_FALSE(outcome.exit);
    EXPECT_FALSE(fs::exists(paths.new_part)) << point;
    EXPECT_FALSE(fs::exists(paths.new_)) << point;
    EXPECT_EQ(zav_testkit::read_text(exe_.string()), kRunningLauncher);
  }
}

TEST(LauncherNotices, EventObjects) {
  using zav_launcher::LauncherNotice;
  // nlohmann::json keeps object keys sorted, so the dumped text is alphabetical whatever order the
  // fields were set in.
  EXPECT_EQ(build_launcher_notice(LauncherNotice{LauncherNotice::Updated{9, "0.9.0"}}).dump(),
            R"({"kind":"updated","version":"0.9.0"})");
  // The leading bool is the retry flag; it is false here and true in the next case, so both values
  // are seen in the output.
  EXPECT_EQ(build_launcher_notice(
                LauncherNotice{LauncherNotice::RolledBack{false, 9, "0.9.0", "it did not open"}})
                .dump(),
            R"({"kind":"rolled_back","reason":"it did not open","retry":false,"version":"0.9.0"})");
  EXPECT_EQ(
      build_launcher_notice(LauncherNotice{LauncherNotice::NotApplied{true, 9, "0.9.0", "in use"}})
          .dump(),
      R"({"kind":"not_applied","reason":"in use","retry":true,"version":"0.9.0"})");
}

// The publishing tool refuses a launcher release by the same table.
TEST(LauncherReleaseRules, TheSharedTableHoldsTheLaunchersOwn) {
  const nlohmann::json limits = nlohmann::json::parse(
      std::ifstream(ZAV_SOURCE_DIR "/zav-release/tests/release_rule_cases.json"))["limits"];
  EXPECT_EQ(limits["launcher_file_bytes"], zav_launcher::kLauncherFileLimit);
  // The default option must equal the constant too, or the table would agree with a limit that a
  // normal pass does not use.
  EXPECT_EQ(LauncherUpdateOptions{}.file_limit, zav_launcher::kLauncherFileLimit);
  EXPECT_EQ(limits["launcher_entry"], zav_launcher::kLauncherEntry);
  // The prefix for release ids also forms the channel name: with "live" it gives the channel that
  // the update tests publish to.
  EXPECT_EQ(zav_launcher::launcher_channel_name("live"),
            limits["launcher_release_prefix"].get<std::string>() + "live");
}

}  // namespace
}  // namespace zav_launcher_ui
