// The meta cache against a real release host: nginx with a test CA serving a
// tree signed by minisign.

#include "zav-launcher/meta/meta_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "testkit/cpp/child_process.h"
#include "testkit/cpp/publisher.h"
#include "testkit/cpp/temp_dir.h"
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

std::size_t count_requests(const std::vector<zav_testkit::AccessEntry>& log,
                           const std::string& path) {
  return static_cast<std::size_t>(
      std::count_if(log.begin(), log.end(), [&](const auto& entry) { return entry.path == path; }));
}

class MetaCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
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

  zav_release::VerifiedChannel pointer() const {
    auto verified = zav_release::verify_channel(key_, slurp(host_file("channels/live.json")),
                                                slurp(host_file("channels/live.json.minisig")));
    EXPECT_TRUE(verified) << verified.error().display();
    return *verified;
  }

  std::expected<zav_release::VerifiedManifest, CoreError> fetch(
      const zav_release::VerifiedChannel& p) {
    return fetch_manifest(*runtime_, *client_, root_.path(), host_->base_url(), key_, p);
  }

  zav_testkit::Publisher publisher_;
  std::unique_ptr<zav_testkit::ReleaseHost> host_;
  zav_release::TrustedKey key_;
  std::optional<HttpClient> client_;
  std::unique_ptr<Runtime> runtime_;
  zav_testkit::TempDir root_{"zav-root"};
};

TEST_F(MetaCacheTest, PointerAndManifestAreFetchedVerifiedAndCached) {
  const std::string url = channel_url(host_->base_url(), "live");
  auto documents = fetch_channel_documents(*runtime_, *client_, url, url + ".minisig");
  ASSERT_TRUE(documents.document) << documents.document.error().message;
  ASSERT_TRUE(documents.signature) << documents.signature.error().message;
  EXPECT_EQ(*documents.document, slurp(host_file("channels/live.json")));
  auto verified = zav_release::verify_channel(key_, *documents.document, *documents.signature);
  ASSERT_TRUE(verified) << verified.error().display();

  cache_channel(root_.path(), *documents.document, *documents.signature);
  EXPECT_EQ(slurp(root_.path() / "meta/_channel.json"), *documents.document);
  EXPECT_EQ(slurp(root_.path() / "meta/_channel.json.minisig"), *documents.signature);

  auto manifest = fetch(*verified);
  ASSERT_TRUE(manifest) << manifest.error().message;
  EXPECT_EQ(manifest->manifest.release_id, "r1");
  EXPECT_EQ(manifest->manifest.files.size(), 2u);
  EXPECT_EQ(slurp(root_.path() / "meta/r1/manifest.json"),
            slurp(host_file("releases/r1/manifest.json")));
  EXPECT_EQ(slurp(root_.path() / "meta/r1/manifest.json.minisig"),
            slurp(host_file("releases/r1/manifest.json.minisig")));
  std::vector<std::string> meta_entries;
  for (const auto& entry : fs::directory_iterator(root_.path() / "meta"))
    meta_entries.push_back(entry.path().filename().string());
  std::sort(meta_entries.begin(), meta_entries.end());
  EXPECT_EQ(meta_entries,
            (std::vector<std::string>{"_channel.json", "_channel.json.minisig", "r1"}));

  auto loaded = load_cached_manifest(root_.path(), key_, "r1", verified->channel.manifest_sha256);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(loaded->manifest, manifest->manifest);
}

TEST_F(MetaCacheTest, CacheHitNeedsNoReleaseHost) {
  const auto p = pointer();
  ASSERT_TRUE(fetch(p));
  host_->stop();
  auto again = fetch(p);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->sha256, p.channel.manifest_sha256);
}

TEST_F(MetaCacheTest, MismatchingCacheIsReplaced) {
  const auto p = pointer();
  fs::create_directories(root_.path() / "meta/r1");
  write_text((root_.path() / "meta/r1/manifest.json").string(), "{\"stale\":1}");
  write_text((root_.path() / "meta/r1/manifest.json.minisig").string(), "junk");
  write_text((root_.path() / "meta/r1/leftover").string(), "x");
  auto manifest = fetch(p);
  ASSERT_TRUE(manifest) << manifest.error().message;
  EXPECT_EQ(slurp(root_.path() / "meta/r1/manifest.json"),
            slurp(host_file("releases/r1/manifest.json")));
  EXPECT_FALSE(fs::exists(root_.path() / "meta/r1/leftover"));
  EXPECT_EQ(count_requests(host_->wait_for_log(2), "/releases/r1/manifest.json"), 1u);
}

TEST_F(MetaCacheTest, MatchingCacheWithLostSignatureIsFetchedAgain) {
  const auto p = pointer();
  ASSERT_TRUE(fetch(p));
  fs::remove(root_.path() / "meta/r1/manifest.json.minisig");

  auto lost = load_cached_manifest(root_.path(), key_, "r1", p.channel.manifest_sha256);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().error_class, ErrorClass::kVerification);
  EXPECT_TRUE(lost.error().message.starts_with("meta/r1/manifest.json.minisig: No such file"))
      << lost.error().message;

  host_->clear_access_log();
  auto manifest = fetch(p);
  ASSERT_TRUE(manifest) << manifest.error().message;
  EXPECT_EQ(slurp(root_.path() / "meta/r1/manifest.json.minisig"),
            slurp(host_file("releases/r1/manifest.json.minisig")));
  EXPECT_NE(slurp(root_.path() / "logs/launcher.log").find("cached manifest of r1 is unusable"),
            std::string::npos);
}

TEST_F(MetaCacheTest, ManifestBoundIsThePointersSizeCappedAt32MiB) {
  auto p = pointer();
  const std::uint64_t size = p.channel.manifest_size;
  p.channel.manifest_size = size - 1;
  auto refused = fetch(p);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, manifest_url(host_->base_url(), "r1") +
                                         ": body is larger than its bound of " +
                                         std::to_string(size - 1) + " bytes");
  EXPECT_FALSE(fs::exists(root_.path() / "meta/r1"));

  p.channel.manifest_size = UINT64_MAX;  // announced larger than any manifest may be
  auto bounded = fetch(p);
  // The bound no longer refuses; the size check against the pointer does.
  ASSERT_FALSE(bounded);
  EXPECT_EQ(bounded.error().error_class, ErrorClass::kVerification);
  EXPECT_EQ(bounded.error().message.find("bound"), std::string::npos) << bounded.error().message;
}

TEST_F(MetaCacheTest, ChannelDocumentsOverTheirBoundsAreRefusedBothRunToTheirEnd) {
  fs::create_directories(host_file("channels"));
  write_text(host_file("channels/big.json").string(), std::string(4097, ' '));
  write_text(host_file("channels/big.json.minisig").string(), std::string(2049, 's'));
  const std::string url = channel_url(host_->base_url(), "big");
  auto documents = fetch_channel_documents(*runtime_, *client_, url, url + ".minisig");
  ASSERT_FALSE(documents.document);
  ASSERT_FALSE(documents.signature);
  EXPECT_EQ(documents.document.error().message,
            url + ": body is larger than its bound of 4096 bytes");
  EXPECT_EQ(documents.signature.error().message,
            url + ".minisig: body is larger than its bound of 2048 bytes");

  write_text(host_file("channels/big.json").string(), std::string(4096, ' '));
  write_text(host_file("channels/big.json.minisig").string(), std::string(2048, 's'));
  documents = fetch_channel_documents(*runtime_, *client_, url, url + ".minisig");
  EXPECT_TRUE(documents.document);
  EXPECT_TRUE(documents.signature);
}

TEST_F(MetaCacheTest, ReleaseForAnotherPlatformIsNotCached) {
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

  auto other_hash = load_cached_manifest(root_.path(), key_, "r1", std::string(64, '0'));
  ASSERT_FALSE(other_hash);
  EXPECT_EQ(other_hash.error(),
            core_error(ErrorClass::kVerification,
                       "meta/r1/manifest.json does not have the SHA-256 recorded in state"));

  fs::copy(root_.path() / "meta/r1", root_.path() / "meta/r9");
  auto other_release = load_cached_manifest(root_.path(), key_, "r9", sha);
  ASSERT_FALSE(other_release);
  EXPECT_EQ(other_release.error(),
            core_error(ErrorClass::kVerification, "meta/r9 names another release"));

  auto absent = load_cached_manifest(root_.path(), key_, "r5", sha);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().error_class, ErrorClass::kVerification);
  EXPECT_TRUE(absent.error().message.starts_with("meta/r5/manifest.json: "))
      << absent.error().message;

  write_text((root_.path() / "meta/r1/manifest.json.minisig").string(), std::string(2049, 'x'));
  auto large = load_cached_manifest(root_.path(), key_, "r1", sha);
  ASSERT_FALSE(large);
  EXPECT_TRUE(large.error().message.starts_with("meta/r1/manifest.json.minisig: "));
  EXPECT_NE(large.error().message.find("is larger than 2048 bytes"), std::string::npos);
}

// What an update leaves behind, read back by status: the fetched pointer's
// age and expiry and the quick check of the active release.
TEST_F(MetaCacheTest, StatusReadsWhatTheFetchCached) {
  const std::string url = channel_url(host_->base_url(), "live");
  auto documents = fetch_channel_documents(*runtime_, *client_, url, url + ".minisig");
  ASSERT_TRUE(documents.document && documents.signature);
  auto p = zav_release::verify_channel(key_, *documents.document, *documents.signature);
  ASSERT_TRUE(p);
  cache_channel(root_.path(), *documents.document, *documents.signature);
  auto manifest = fetch(*p);
  ASSERT_TRUE(manifest) << manifest.error().message;

  fs::create_directories(root_.path() / "versions/r1/bin");
  fs::create_directories(root_.path() / "versions/r1/data");
  write_text((root_.path() / "versions/r1/bin/Game.exe").string(), "MZ game");
  fs::permissions(root_.path() / "versions/r1/bin/Game.exe", fs::perms(0755));  // as sealed
  write_text((root_.path() / "versions/r1/data/a.pak").string(), std::string(4999, 'a'));
  fs::create_directories(root_.path() / "trust");
  write_text((root_.path() / "trust/minisign.pub").string(), publisher_.public_key());
  State state;
  state.channel = "live";
  state.base_url = host_->base_url();
  state.public_key = key_.line;
  state.registry_key = "Software\\Brindlemoor\\Cindergate";
  state.accepted = AcceptedState{p->channel.seq, p->sha256};
  state.active = "r1";
  state.versions["r1"] = VersionEntry{manifest->sha256, VersionStatus::kComplete};
  ASSERT_TRUE(save_state(root_.path(), state, std::nullopt));

  const std::uint64_t expires = p->channel.expires_unix;
  for (const std::uint64_t past : {300, 301}) {
    ResultObject result;
    ASSERT_TRUE(status_at(root_.path(), expires + past, result));
    const auto& r = result.members();
    EXPECT_EQ(r["quick_check"],
              (nlohmann::json{
                  {"ok", false}, {"missing", 0}, {"changed", 1}, {"extra", 0}, {"reparse", 0}}));
    EXPECT_EQ(r["pointer"]["expired"], past == 301);
    EXPECT_EQ(r["pointer"]["age_secs"], expires + past - p->channel.issued_unix);
    EXPECT_EQ(r["pointer"]["release"], "r1");
  }
}

}  // namespace
}  // namespace zav_launcher
