// The release host tree the publisher fixture tool writes, checked by the
// whole chain: signature, documents, pointer policy, manifest against pointer
// and the object store layout. Its broken variants must fail where they should.

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "zav-release/documents.h"
#include "zav-release/object_store.h"
#include "zav-release/pointer.h"
#include "zav-release/tests/test_support.h"

namespace zav_release {
namespace {

using test_support::read_file;
using test_support::run_process;
using test_support::TempDir;
using test_support::write_file;

// Each test gets its own fixture object, and with it a fresh folder, key pair and source tree. The
// publisher tool writes the keys and the host tree as a child process, and the C++ side reads them
// back from disk. A test calls publish() or run() to set the tree up, then chain() for the
// outcome.
class PublisherInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    run({"keygen", "--key", key_dir()});
    // The tree covers spaces and punctuation in names, a file of 5000 bytes and an empty one. A
    // file added here changes the count of 3 that the first test expects, and may change which
    // path comes first.
    write_file(dir_ / "src/bin/Game.exe", "MZ game client");
    write_file(dir_ / "src/data/a b&c!.pak", std::string(5000, 'p'));
    write_file(dir_ / "src/Data (1)/x.bin", "");
    // The key comes from the tool's own key file, so its text format is tested too. The assertion
    // must stand before *key, which needs a parsed value.
    auto key = parse_public_key_text(read_file(dir_ / "key/minisign.pub"));
    ASSERT_TRUE(key.has_value()) << key.error().display();
    key_ = *key;
  }

  std::string key_dir() const { return (dir_ / "key").string(); }
  std::string host() const { return (dir_ / "host").string(); }

  // Puts the interpreter and script in front, so args begins with the subcommand. ASSERT_EQ leaves
  // the function with a plain return, so the return type must stay void.
  void run(std::vector<std::string> args) {
    args.insert(args.begin(), {test_support::python3(), test_support::publisher_tool()});
    const auto r = run_process(args, dir_.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  // publish (release and channel) of release 1.0.0 with seq 3 on channel live.
  void publish(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"publish",
                                     "--key",
                                     key_dir(),
                                     "--out",
                                     host(),
                                     "--channel",
                                     "live",
                                     "--release-id",
                                     "1.0.0",
                                     "--seq",
                                     "3",
                                     "--from",
                                     (dir_ / "src").string()};
    // The extra options go last, so a test can add a variant without repeating the rest.
    args.insert(args.end(), extra.begin(), extra.end());
    run(args);
  }

  // Reads the files anew on each call, so a call after another publish sees the new pointer.
  std::expected<VerifiedChannel, ReleaseError> channel() const {
    return verify_channel(key_, read_file(dir_ / "host/channels/live.json"),
                          read_file(dir_ / "host/channels/live.json.minisig"));
  }
  std::expected<VerifiedManifest, ReleaseError> manifest() const {
    return verify_manifest(key_, read_file(dir_ / "host/releases/1.0.0/manifest.json"),
                           read_file(dir_ / "host/releases/1.0.0/manifest.json.minisig"));
  }

  // Runs the chain the update runs and returns the first refusal's text.
  std::string chain(std::optional<AcceptedPointer> accepted = std::nullopt) const {
    // The order decides which refusal is shown: the pointer's signature and document, pointer
    // policy, the manifest's signature and document, then agreement of the two. The manifest is
    // not read at all when the pointer is refused.
    const auto c = channel();
    if (!c) return c.error().display();
    // This is the real clock, so a published pointer has to be in date at the moment the test
    // runs.
    const auto accepted_now =
        accept_pointer(*c, "live", static_cast<std::uint64_t>(std::time(nullptr)), accepted);
    if (!accepted_now) return accepted_now.error().display();
    const auto m = manifest();
    if (!m) return m.error().display();
    const auto agrees = check_manifest_against_pointer(*m, *c, LAUNCHER_REVISION);
    if (!agrees) return agrees.error().display();
    // The acceptance is held back until the manifest has agreed as well, so "new" or "same" means
    // that the whole chain passed.
    return *accepted_now == PointerAcceptance::New ? "new" : "same";
  }

  TempDir dir_;
  TrustedKey key_;
};

TEST_F(PublisherInterop, APublishedReleasePassesTheWholeChain) {
  publish();
  EXPECT_EQ(chain(), "new");

  const auto m = manifest();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->manifest.entry, "bin/Game.exe");
  ASSERT_EQ(m->manifest.files.size(), 3u);
  // The place fits byte order, where "D" (0x44) comes before "b" (0x62) and "d" (0x64).
  EXPECT_EQ(m->manifest.files[0].path, "Data (1)/x.bin");
  for (const FileEntry& f : m->manifest.files) {
    // read_file throws when the object cannot be opened, so a missing one fails the test. The
    // empty file needs an object too, with size 0.
    const std::string object = read_file(dir_ / ("host/" + object_path(f.sha256)));
    EXPECT_EQ(sha256_hex(object), f.sha256) << f.path;
    EXPECT_EQ(object.size(), f.size) << f.path;
  }

  const auto c = channel();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(chain(AcceptedPointer{3, c->sha256}), "same");
  EXPECT_EQ(chain(AcceptedPointer{4, c->sha256}), "pointer seq 3 is below the accepted seq 4");
}

TEST_F(PublisherInterop, BrokenVariantsFailWhereTheyShould) {
  struct Case {
    const char* variant;
    // A prefix is enough, and the expired text needs it: it goes on with the expiry and the
    // current time, which change from run to run.
    std::string expected_prefix;
  };
  const std::vector<Case> cases = {
      {"expired", "pointer expired at "},
      {"wrong-platform", "platform \"windows-x86\"; this launcher is \"windows-x86_64\""},
      {"wrong-key", "signature rejected: unexpected key id"},
      {"legacy", "signature rejected: legacy non-prehashed signature"},
      {"edited-comment", "signature rejected: invalid signature"},
      {"tampered", "signature rejected: invalid signature"},
      {"comment-seq", "trusted comment mismatch: signed \"zav/1 channel live 4 "},
      {"non-canonical", "document bytes are not in canonical form"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant);
    // Variants are published one after another into the same host folder, each with seq 3. chain()
    // gets no accepted record here, so the repeated seq is not compared.
    publish({"--variant", c.variant});
    const std::string shown = chain();
    EXPECT_TRUE(shown.starts_with(c.expected_prefix)) << shown;
  }
}

TEST_F(PublisherInterop, EquivocationAndBrokenManifests) {
  publish();
  const auto first = channel();
  ASSERT_TRUE(first.has_value());
  // The digest is taken before the next publish replaces the pointer. The second pointer has seq 3
  // again, so the saved digest is what tells the two apart.
  const std::string first_sha = first->sha256;
  publish({"--variant", "equivocate"});
  EXPECT_EQ(chain(AcceptedPointer{3, first_sha}),
            "pointer seq 3 equals the accepted seq with different bytes (equivocation)");

  // A manifest broken after signing, with a pointer that names its bytes.
  const std::string src = (dir_ / "src").string();
  // The release comes first and the channel after it, since the pointer has to name the manifest
  // just written. The channel command gets no variant, so the refusal is the manifest's.
  run({"release", "--key", key_dir(), "--out", host(), "--release-id", "1.0.0", "--release-seq",
       "3", "--from", src, "--variant", "tampered"});
  run({"channel", "--key", key_dir(), "--out", host(), "--channel", "live", "--seq", "4",
       "--release-id", "1.0.0"});
  EXPECT_EQ(chain(), "signature rejected: invalid signature");

  // A launcher too old for the release.
  run({"release", "--key", key_dir(), "--out", host(), "--release-id", "1.0.0", "--release-seq",
       "3", "--from", src, "--min-launcher", "4"});
  // Both signatures have to pass before this refusal can appear, because chain() compares manifest
  // and pointer last.
  run({"channel", "--key", key_dir(), "--out", host(), "--channel", "live", "--seq", "5",
       "--release-id", "1.0.0"});
  EXPECT_EQ(chain(), "release needs launcher revision 4; this is revision 3");
}

}  // namespace
}  // namespace zav_release
