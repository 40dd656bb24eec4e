// What an update writes and which pointer it records, decided apart from
// the run that downloads and stages.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "testkit/cpp/child_process.h"
#include "testkit/cpp/temp_dir.h"
#include "zav-launcher/update/update_command.h"

namespace zav_launcher {
namespace {

// Builds an entry whose hash is one character repeated 64 times, so the contents written by the
// test below do not match it.
zav_release::FileEntry file(std::string path, std::uint64_t size, char digit) {
  zav_release::FileEntry entry;
  entry.path = std::move(path);
  entry.size = size;
  entry.sha256 = std::string(64, digit);
  return entry;
}

// a.bin counts as staged by its size of 100 alone, since its bytes do not have the entry's hash.
// d.bin holds 10 of 400 bytes and is charged in full, with no credit for the part present.
TEST(BytesToWrite, StagedFilesCostNothingAndLinkedReusesCostNothing) {
  zav_testkit::TempDir dir("zav-bytes");
  zav_release::Manifest manifest;
  manifest.files = {file("a.bin", 100, 'a'), file("sub/b.bin", 200, 'b'), file("c.bin", 300, 'c'),
                    file("d.bin", 400, 'd')};
  ReleasePlan plan;
  plan.download = {manifest.files[2], manifest.files[3]};
  const auto staging = dir.path() / "staging/r";
  std::filesystem::create_directories(staging / "sub/b.bin");  // a folder is not a staged file
  zav_testkit::write_text((staging / "a.bin").string(), std::string(100, 'x'));
  zav_testkit::write_text((staging / "d.bin").string(), std::string(10, 'x'));  // partly written

  // a.bin is staged and drops out. sub/b.bin is not in the download list, so it is charged as a
  // copy: 200 + 300 + 400 = 900.
  EXPECT_EQ(
      bytes_to_write(zav_launcher::RootFs::open(dir.path()).value(), "r", manifest, plan, false),
      200u + 300u + 400u);
  // With linking available sub/b.bin costs nothing, which leaves the two downloads, 700.
  EXPECT_EQ(
      bytes_to_write(zav_launcher::RootFs::open(dir.path()).value(), "r", manifest, plan, true),
      300u + 400u);
  // A staging folder about to be removed saves nothing.
  EXPECT_EQ(bytes_to_write(zav_launcher::RootFs::open(dir.path()).value(), "r", manifest, plan,
                           false, false),
            100u + 200u + 300u + 400u);
}

TEST(RecordAcceptedPointer, OnlyANewPointerIsRecordedAndRetryBadForgetsTheManifest) {
  zav_release::VerifiedChannel pointer;
  pointer.channel.seq = 7;
  pointer.channel.manifest_sha256 = std::string(64, 'm');
  pointer.sha256 = std::string(64, 'p');

  State fresh;
  // The pointer's manifest is listed twice, so a retry must remove every occurrence and not just
  // the first; the other entry stays.
  fresh.bad_manifests = {std::string(64, 'm'), std::string(64, 'o'), std::string(64, 'm')};
  record_accepted_pointer(fresh, pointer, zav_release::PointerAcceptance::New, true);
  EXPECT_EQ(fresh.accepted, (AcceptedState{7, std::string(64, 'p')}));
  // With nothing accepted before, the origin becomes "fresh"; the known state below keeps its
  // "distribution".
  EXPECT_EQ(fresh.trust_origin, "fresh");
  EXPECT_EQ(fresh.bad_manifests, std::vector<std::string>{std::string(64, 'o')});

  State known;
  known.accepted = AcceptedState{3, std::string(64, 'q')};
  known.trust_origin = "distribution";
  known.bad_manifests = {std::string(64, 'm')};
  record_accepted_pointer(known, pointer, zav_release::PointerAcceptance::New, false);
  EXPECT_EQ(known.accepted, (AcceptedState{7, std::string(64, 'p')}));
  EXPECT_EQ(known.trust_origin, "distribution");
  // Without the retry flag the manifest stays marked bad, even though its pointer is accepted.
  EXPECT_EQ(known.bad_manifests.size(), 1u);

  State same = known;
  same.accepted = AcceptedState{7, std::string(64, 'p')};
  const State before = same;
  // An unchanged pointer must leave the whole state as it was, so the comparison covers all of it
  // and not only the accepted pair.
  record_accepted_pointer(same, pointer, zav_release::PointerAcceptance::Same, false);
  EXPECT_EQ(same, before);
}

}  // namespace
}  // namespace zav_launcher
