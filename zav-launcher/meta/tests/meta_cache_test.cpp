// The meta cache against a real release host: nginx with a test CA serving a
// tree signed by minisign.

#include "zav-launcher/meta/meta_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <stop_token>
#include <string>
#include <thread>

#include "testkit/cpp/child_process.h"
#include "testkit/cpp/open_root.h"
#include "testkit/cpp/publisher.h"
#include "testkit/cpp/temp_dir.h"
#include "testkit/cpp/test_ca.h"
#include "testkit/fault_server/fault_server.h"
#include "testkit/release_host/release_host.h"
#include "zav-launcher/cli/status.h"
#include "zav-launcher/state/state_store.h"
#include "zav-release/documents.h"

namespace zav_launcher {
namespace {

namespace fs = std::filesystem;
using zav_testkit::read_text;
using zav_testkit::write_text;

std::string slurp(const fs::path& path) { return read_text(path.string()); }

// Matches the whole path, so the count for a document does not include requests for its
// ".minisig".
std::size_t count_requests(const std::vector<zav_testkit::AccessEntry>& log,
                           const std::string& path) {
  return static_cast<std::size_t>(
      std::count_if(log.begin(), log.end(), [&](const auto& entry) { return entry.path == path; }));
}

// Gives each test a signed release r1 on channel "live", a running host that serves it, and a
// fresh root. The tests compare what the functions under test put into the root with the
// publisher's files on disk.
class MetaCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Published before the host starts on the same folder. The 5000 bytes of a.pak are what the
    // status test later falls short of by one.
    publisher_.publish("live", 1, "r1",
                       {{"bin/Game.exe", "MZ game"}, {"data/a.pak", std::string(5000, 'a')}});
    host_ = std::make_unique<zav_testkit::ReleaseHost>(publisher_.host());
    auto key = zav_release::parse_public_key_text(publisher_.public_key());
    ASSERT_TRUE(key) << key.error().display();
    key_ = *key;
    auto client = build_http_client(host_->ca_file().string());
    ASSERT_TRUE(client) << client.error().message;
    client_.emplace(*client);
    auto runtime = build_runtime();
    ASSERT_TRUE(runtime) << runtime.error().message;
    runtime_ = std::move(*runtime);
  }

  fs::path host_file(const std::string& rel) const { return publisher_.host() / rel; }

  // Reads and verifies the pointer from disk instead of over HTTP, so it adds no entry to the
  // host's access log and the request counts below stay exact.
  zav_release::VerifiedChannel pointer() const {
    auto verified = zav_release::verify_channel(key_, slurp(host_file("channels/live.json")),
                                                slurp(host_file("channels/live.json.minisig")));
    EXPECT_TRUE(verified) << verified.error().display();
    return *verified;
  }

  // Opens the root anew on each call, so a cached copy that a later fetch finds was found on disk
  // and not through a handle kept from the first.
  std::expected<zav_release::VerifiedManifest, CoreError> fetch(
      const zav_release::VerifiedChannel& p) {
    return fetch_manifest(*runtime_, *client_, zav_testkit::open_root_or_fail(root_.path()),
                          host_->base_url(), key_, p);
  }

  // Members are destroyed in reverse order: the runtime goes before the client its tasks borrow,
  // and the host before the publisher whose folder it serves.
  zav_testkit::Publisher publisher_;
  std::unique_ptr<zav_testkit::ReleaseHost> host_;
  zav_release::TrustedKey key_;
  std::optional<HttpClient> client_;
  std::unique_ptr<Runtime> runtime_;
  zav_testkit::TempDir root_{"zav-root"};
};

// Walks the normal path from pointer to cached manifest and compares bytes at each stage, because
// a signature holds for the exact bytes and not for an equivalent document.
TEST_F(MetaCacheTest, PointerAndManifestAreFetchedVerifiedAndCached) {
  auto fetched = fetch_channel_pointer(*runtime_, *client_, host_->base_url(), "live", key_);
  ASSERT_TRUE(fetched) << fetched.error().message;
  EXPECT_EQ(fetched->document, slurp(host_file("channels/live.json")));
  EXPECT_EQ(fetched->signature, slurp(host_file("channels/live.json.minisig")));
  EXPECT_EQ(fetched->verified.channel.release_id, "r1");

  cache_channel(zav_testkit::open_root_or_fail(root_.path()), fetched->document,
                fetched->signature);
  EXPECT_EQ(slurp(root_.path() / "meta/_channel.json"), fetched->document);
  EXPECT_EQ(slurp(root_.path() / "meta/_channel.json.minisig"), fetched->signature);

  auto manifest = fetch(fetched->verified);
  ASSERT_TRUE(manifest) << manifest.error().message;
  EXPECT_EQ(manifest->manifest.release_id, "r1");
  EXPECT_EQ(manifest->manifest.files.size(), 2u);
  EXPECT_EQ(slurp(root_.path() / "meta/r1/manifest.json"),
            slurp(host_file("releases/r1/manifest.json")));
  EXPECT_EQ(slurp(root_.path() / "meta/r1/manifest.json.minisig"),
            slurp(host_file("releases/r1/manifest.json.minisig")));
  // The full listing shows that no ".tmp" file and no ".tmp-r1" folder stays behind after the
  // writes.
  std::vector<std::string> meta_entries;
  for (const auto& entry : fs::directory_iterator(root_.path() / "meta"))
    meta_entries.push_back(entry.path().filename().string());
  std::sort(meta_entries.begin(), meta_entries.end());
  EXPECT_EQ(meta_entries,
            (std::vector<std::string>{"_channel.json", "_channel.json.minisig", "r1"}));

  auto loaded = load_cached_manifest(zav_testkit::open_root_or_fail(root_.path()), key_, "r1",
                                     fetched->verified.channel.manifest_sha256);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(loaded->manifest, manifest->manifest);
}

TEST_F(MetaCacheTest, CacheHitNeedsNoReleaseHost) {
  const auto p = pointer();
  ASSERT_TRUE(fetch(p));
  // With the host stopped, the second fetch can succeed from meta/ alone.
  host_->stop();
  auto again = fetch(p);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->sha256, p.channel.manifest_sha256);
}

TEST_F(MetaCacheTest, MismatchingCacheIsReplaced) {
  const auto p = pointer();
  fs::create_directories(root_.path() / "meta/r1");
  // These bytes are not the pointer's manifest, so their hash differs and the copy is a plain
  // miss; the junk signature is not even read.
  write_text((root_.path() / "meta/r1/manifest.json").string(), "{\"stale\":1}");
  write_text((root_.path() / "meta/r1/manifest.json.minisig").string(), "junk");
  write_text((root_.path() / "meta/r1/leftover").string(), "x");
  auto manifest = fetch(p);
  ASSERT_TRUE(manifest) << manifest.error().message;
  EXPECT_EQ(slurp(root_.path() / "meta/r1/manifest.json"),
            slurp(host_file("releases/r1/manifest.json")));
  // The folder is swapped as a whole, so a stray file in the old one disappears with it.
  EXPECT_FALSE(fs::exists(root_.path() / "meta/r1/leftover"));
  EXPECT_EQ(count_requests(host_->wait_for_log(2), "/releases/r1/manifest.json"), 1u);
}

TEST_F(MetaCacheTest, MatchingCacheWithLostSignatureIsFetchedAgain) {
  const auto p = pointer();
  ASSERT_TRUE(fetch(p));
  // manifest.json still has the right hash, so the copy gets past the comparison and fails when
  // its signature is read, which is the branch that writes a log line.
  fs::remove(root_.path() / "meta/r1/manifest.json.minisig");

  auto lost = load_cached_manifest(zav_testkit::open_root_or_fail(root_.path()), key_, "r1",
                                   p.channel.manifest_sha256);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().error_class, ErrorClass::kVerification);
  EXPECT_TRUE(lost.error().message.starts_with("meta/r1/manifest.json.minisig: No such file"))
      << lost.error().message;

  host_->clear_access_log();
  auto manifest = fetch(p);
  ASSERT_TRUE(manifest) << manifest.error().message;
  EXPECT_EQ(slurp(root_.path() / "meta/r1/manifest.json.minisig"),
            slurp(host_file("releases/r1/manifest.json.minisig")));
  // The log line is proof that the signature came back by way of the matching-hash branch and not
  // as an ordinary miss.
  EXPECT_NE(slurp(root_.path() / "logs/launcher.log").find("cached manifest of r1 is unusable"),
            std::string::npos);
}

TEST_F(MetaCacheTest, ManifestBoundIsThePointersSizeCappedAt32MiB) {
  auto p = pointer();
  const std::uint64_t size = p.channel.manifest_size;
  // One byte under the real size makes the transfer itself stop, before there is a manifest to
  // verify. The struct is altered after verification, which lets the test announce a size that no
  // signed pointer gave.
  p.channel.manifest_size = size - 1;
  auto refused = fetch(p);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, manifest_url(host_->base_url(), "r1") +
                                         ": body is larger than its bound of " +
                                         std::to_string(size - 1) + " bytes");
  EXPECT_FALSE(fs::exists(root_.path() / "meta/r1"));

  // min(UINT64_MAX, 33554432) leaves the general cap, which the small manifest is well within.
  p.channel.manifest_size = UINT64_MAX;  // announced larger than any manifest may be
  auto bounded = fetch(p);
  // The bound no longer refuses; the size check against the pointer does.
  ASSERT_FALSE(bounded);
  EXPECT_EQ(bounded.error().error_class, ErrorClass::kVerification);
  EXPECT_EQ(bounded.error().message.find("bound"), std::string::npos) << bounded.error().message;
}

TEST_F(MetaCacheTest, ChannelDocumentsOverTheirBoundsAreRefusedTheDocumentFirst) {
  fs::create_directories(host_file("channels"));
  // Both files are one byte over, 4097 against 4096 and 2049 against 2048, so the error returned
  // shows which result is looked at first.
  write_text(host_file("channels/big.json").string(), std::string(4097, ' '));
  write_text(host_file("channels/big.json.minisig").string(), std::string(2049, 's'));
  const std::string url = channel_url(host_->base_url(), "big");
  auto refused = fetch_channel_pointer(*runtime_, *client_, host_->base_url(), "big", key_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, url + ": body is larger than its bound of 4096 bytes");
  // Both fetches ran to their end.
  EXPECT_EQ(count_requests(host_->wait_for_log(2), "/channels/big.json.minisig"), 1u);

  write_text(host_file("channels/big.json").string(), std::string(4096, ' '));
  refused = fetch_channel_pointer(*runtime_, *client_, host_->base_url(), "big", key_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, url + ".minisig: body is larger than its bound of 2048 bytes");

  // Now both fit, so the refusal comes from verify_channel. It is of the class that is fetched
  // twice, and the 1 ms pause replaces the default of two seconds.
  write_text(host_file("channels/big.json.minisig").string(), std::string(2048, 's'));
  refused = fetch_channel_pointer(*runtime_, *client_, host_->base_url(), "big", key_,
                                  {.pause = std::chrono::milliseconds(1)});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error_class, ErrorClass::kVerification);
  EXPECT_EQ(refused.error().message.find("bound"), std::string::npos) << refused.error().message;
}

// A refusal that a host in the middle of publishing could cause is fetched
// once more; one that no second fetch can mend is not.
TEST_F(MetaCacheTest, OnlyAVerificationRefusalIsFetchedOnceMore) {
  // `fetches` counts rounds of fetch_channel_pointer; a round asks for the document and the
  // signature once each.
  struct Case {
    const char* variant;
    ErrorClass error_class;
    std::size_t fetches;
  };
  const Case cases[] = {
      {"tampered", ErrorClass::kVerification, 2},
      {"edited-comment", ErrorClass::kVerification, 2},
      {"future-format", ErrorClass::kUnsupported, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variant);
    publisher_.channel(c.variant, 1, "r1", {"--variant", c.variant});
    host_->clear_access_log();
    auto refused = fetch_channel_pointer(*runtime_, *client_, host_->base_url(), c.variant, key_,
                                         {.pause = std::chrono::milliseconds(1)});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().error_class, c.error_class) << refused.error().message;
    // Two requests per round: 2 rounds make 4 entries, 1 round makes 2. Waiting for that many
    // first keeps the counts from being taken too early.
    const auto log = host_->wait_for_log(2 * c.fetches);
    const std::string path = "/channels/" + std::string(c.variant) + ".json";
    EXPECT_EQ(count_requests(log, path), c.fetches);
    EXPECT_EQ(count_requests(log, path + ".minisig"), c.fetches);
  }
}

// The host replaces the signature between the two fetches: the second is good.
TEST_F(MetaCacheTest, APointerCaughtMidPublishIsFetchedAgainAndAccepted) {
  // Uses the host's CA folder, so that client_, built for that CA, accepts this server too.
  zav_testkit::FaultServer server(zav_testkit::TestCa{host_->ca_dir()});
  const std::string document = slurp(host_file("channels/live.json"));
  const std::string signature = slurp(host_file("channels/live.json.minisig"));
  // Each path lists its answers in order. The document is good both times, while the first
  // signature is filler of the right length, so the first round fails in verification and not on a
  // bound.
  server.set_script({{"/channels/live.json", {{{"body", document}}, {{"body", document}}}},
                     {"/channels/live.json.minisig",
                      {{{"body", std::string(signature.size(), 's')}}, {{"body", signature}}}}});
  auto fetched = fetch_channel_pointer(*runtime_, *client_, server.url("/"), "live", key_,
                                       {.pause = std::chrono::milliseconds(1)});
  ASSERT_TRUE(fetched) << fetched.error().message;
  EXPECT_EQ(fetched->signature, signature);
  EXPECT_EQ(server.requests("/channels/live.json").size(), 2u);
}

// The self-update's deadline ends the pause between the two fetches.
TEST_F(MetaCacheTest, AStopEndsThePauseBeforeTheSecondFetch) {
  publisher_.channel("live", 2, "r1", {"--variant", "tampered"});
  host_->clear_access_log();
  std::stop_source stop;
  // Waits for the first round's two requests before it stops the fetch. `stop` is declared earlier
  // and so outlives the thread, which joins when it goes out of scope.
  std::jthread stopper([&] {
    host_->wait_for_log(2, std::chrono::minutes(5));
    stop.request_stop();
  });
  // Without the stop the call would sit in the pause for an hour; the test passes by returning at
  // all with an error.
  auto refused = fetch_channel_pointer(*runtime_, *client_, host_->base_url(), "live", key_,
                                       {.stop = stop.get_token(), .pause = std::chrono::hours(1)});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(stop.stop_requested());
}

TEST_F(MetaCacheTest, ReleaseForAnotherPlatformIsNotCached) {
  // The new pointer on "live" is valid, and pointer() picks it up from disk; what fails is the
  // manifest's platform, in check_against_pointer.
  publisher_.publish("live", 2, "r2", {{"bin/Game.exe", "MZ two"}},
                     {"--variant", "wrong-platform"});
  auto refused = fetch(pointer());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error_class, ErrorClass::kIncompatible);
  EXPECT_EQ(refused.error().message,
            "platform \"windows-x86\"; this launcher is \"windows-x86_64\"");
  EXPECT_FALSE(fs::exists(root_.path() / "meta/r2"));
  EXPECT_FALSE(fs::exists(root_.path() / "meta/.tmp-r2"));
}

TEST_F(MetaCacheTest, LauncherReleaseIsRefusedBeforeTheCache) {
  auto p = pointer();
  // The id is changed in memory after verification. Its prefix is tested before meta/ is opened,
  // and that is why the last line finds no meta/ at all.
  p.channel.release_id = "launcher-7";
  auto refused = fetch(p);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            core_error(ErrorClass::kVerification,
                       "release launcher-7 is a launcher release, not a game release"));
  EXPECT_FALSE(fs::exists(root_.path() / "meta"));
}

TEST_F(MetaCacheTest, CachedManifestLoadFailures) {
  const auto p = pointer();
  ASSERT_TRUE(fetch(p));
  const std::string sha = p.channel.manifest_sha256;

  // The stored pair is genuine, so the signature passes and the wrong recorded hash is the first
  // thing to fail.
  auto other_hash = load_cached_manifest(zav_testkit::open_root_or_fail(root_.path()), key_, "r1",
                                         std::string(64, '0'));
  ASSERT_FALSE(other_hash);
  EXPECT_EQ(other_hash.error(),
            core_error(ErrorClass::kVerification,
                       "meta/r1/manifest.json does not have the SHA-256 recorded in state"));

  // A copy under another name has a good signature and the expected hash, which leaves the release
  // id as the sole mismatch.
  fs::copy(root_.path() / "meta/r1", root_.path() / "meta/r9");
  auto other_release =
      load_cached_manifest(zav_testkit::open_root_or_fail(root_.path()), key_, "r9", sha);
  ASSERT_FALSE(other_release);
  EXPECT_EQ(other_release.error(),
            core_error(ErrorClass::kVerification, "meta/r9 names another release"));

  // r5 has no folder; the manifest is read before the signature, so its path is the one in the
  // message.
  auto absent = load_cached_manifest(zav_testkit::open_root_or_fail(root_.path()), key_, "r5", sha);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().error_class, ErrorClass::kVerification);
  EXPECT_TRUE(absent.error().message.starts_with("meta/r5/manifest.json: "))
      << absent.error().message;

  // One byte over the 2048 allowed. manifest.json is still intact and is read first, so the error
  // names the signature file.
  write_text((root_.path() / "meta/r1/manifest.json.minisig").string(), std::string(2049, 'x'));
  auto large = load_cached_manifest(zav_testkit::open_root_or_fail(root_.path()), key_, "r1", sha);
  ASSERT_FALSE(large);
  EXPECT_TRUE(large.error().message.starts_with("meta/r1/manifest.json.minisig: "));
  EXPECT_NE(large.error().message.find("is larger than 2048 bytes"), std::string::npos);
}

// What an update leaves behind, read back by status: the fetched pointer's
// age and expiry and the quick check of the active release.
TEST_F(MetaCacheTest, StatusReadsWhatTheFetchCached) {
  auto fetched = fetch_channel_pointer(*runtime_, *client_, host_->base_url(), "live", key_);
  ASSERT_TRUE(fetched) << fetched.error().message;
  cache_channel(zav_testkit::open_root_or_fail(root_.path()), fetched->document,
                fetched->signature);
  auto manifest = fetch(fetched->verified);
  ASSERT_TRUE(manifest) << manifest.error().message;

  fs::create_directories(root_.path() / "versions/r1/bin");
  fs::create_directories(root_.path() / "versions/r1/data");
  write_text((root_.path() / "versions/r1/bin/Game.exe").string(), "MZ game");
  fs::permissions(root_.path() / "versions/r1/bin/Game.exe", fs::perms(0755));  // as sealed
  // One byte shorter than the manifest's 5000, which makes this file the single "changed" entry
  // below.
  write_text((root_.path() / "versions/r1/data/a.pak").string(), std::string(4999, 'a'));
  fs::create_directories(root_.path() / "trust");
  write_text((root_.path() / "trust/minisign.pub").string(), publisher_.public_key());
  State state;
  state.channel = "live";
  state.base_url = host_->base_url();
  state.public_key = key_.line;
  state.registry_key = "Software\\Brindlemoor\\Cindergate";
  state.accepted = AcceptedState{fetched->verified.channel.seq, fetched->verified.sha256};
  state.active = "r1";
  state.versions["r1"] = VersionEntry{manifest->sha256, VersionStatus::kComplete};
  ASSERT_TRUE(save_state(zav_testkit::open_root_or_fail(root_.path()), state, std::nullopt));

  const std::uint64_t expires = fetched->verified.channel.expires_unix;
  // At 300 seconds past the expiry the pointer still counts as current, and at 301 it is expired.
  // status_at takes the time as an argument, so the test needs no real clock.
  for (const std::uint64_t past : {300, 301}) {
    ResultObject result;
    ASSERT_TRUE(status_at(root_.path(), expires + past, result));
    const auto& r = result.members();
    EXPECT_EQ(r["quick_check"],
              (nlohmann::json{
                  {"ok", false}, {"missing", 0}, {"changed", 1}, {"extra", 0}, {"reparse", 0}}));
    EXPECT_EQ(r["pointer"]["expired"], past == 301);
    // Age runs from the pointer's issue time, not from when it was fetched or cached.
    EXPECT_EQ(r["pointer"]["age_secs"], expires + past - fetched->verified.channel.issued_unix);
    EXPECT_EQ(r["pointer"]["release"], "r1");
  }
}

}  // namespace
}  // namespace zav_launcher
