/*
 * Checks how a filled staging folder becomes a sealed release: compared with its manifest, made
 * read-only and moved from staging/r1 to versions/r1. The fixture derives the manifest from the
 * same table that stage_all writes, so the tree matches until a test damages it. A tree that
 * differs must vanish without reaching versions/. The fault test starts itself again as a child
 * process on the parent's root and then looks at what the killed child left.
 */
#include "zav-launcher/update/seal_staging.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <functional>

#include "testkit/cpp/self_exec.h"
#include "zav-launcher/update/tests/update_fixture.h"
#include "zav-release/object_store.h"

namespace zav_launcher {
namespace {

using namespace zav_update_test;

class SealStagingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* given = std::getenv("ZAV_TEST_ROOT")) {
      root_ = given;
    } else {
      own_root_.emplace("zav-root");
      root_ = own_root_->path();
    }
    // Size and hash come from the bytes in files_, so manifest and staged tree agree; the empty
    // data/b.bin gives an entry of size 0.
    for (const auto& [path, bytes] : files_) {
      manifest_.push_back({path, bytes.size(), zav_release::sha256_hex(bytes)});
    }
  }
  void stage_all() {
    for (const auto& [path, bytes] : files_) write_file(staging() / path, bytes);
  }
  fs::path staging() const { return root_ / "staging" / "r1"; }
  fs::path sealed() const { return root_ / "versions" / "r1"; }

  std::optional<TempDir> own_root_;  // none in a child, which works in its parent's
  fs::path root_;
  const Files files_ = {{"bin/game.exe", "MZ client"}, {"data/a.bin", "alpha"}, {"data/b.bin", ""}};
  std::vector<zav_release::FileEntry> manifest_;
};

TEST_F(SealStagingTest, SealsReadOnlyKeepsTheEntryStartableAndReplacesALeftover) {
  stage_all();
  // The manifest does not list this file, so it would show if the staged tree were merged into the
  // old folder instead of replacing it.
  write_file(sealed() / "stale.txt", "from an interrupted earlier seal");
  ASSERT_TRUE(seal_staging(RootFs::open(root_).value(), "r1", manifest_, "bin/game.exe"));

  EXPECT_FALSE(fs::exists(staging()));
  EXPECT_FALSE(fs::exists(sealed() / "stale.txt"));
  for (const auto& [path, bytes] : files_) {
    EXPECT_EQ(read_text((sealed() / path).string()), bytes);
    EXPECT_EQ(stat_of(sealed() / path).st_mode & 0222, 0u) << path;
  }
  // The entry gets execute bits for all, 0555, while a data file ends at 0444.
  EXPECT_EQ(stat_of(sealed() / "bin/game.exe").st_mode & 0777, 0555u);
  EXPECT_EQ(stat_of(sealed() / "data/a.bin").st_mode & 0777, 0444u);
}

TEST_F(SealStagingTest, TreeThatDiffersIsDiscarded) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> damage;
    std::string counts;
  };
  // The link counts twice, as a name the manifest lacks and as a reparse point, hence extra=1
  // reparse=1.
  const std::vector<Case> cases = {
      {"one byte short", [](const fs::path& s) { write_file(s / "data/a.bin", "alph"); },
       "missing=0 changed=1 extra=0 reparse=0"},
      {"stray file", [](const fs::path& s) { write_file(s / "notes.txt", "hi"); },
       "missing=0 changed=0 extra=1 reparse=0"},
      {"missing file", [](const fs::path& s) { fs::remove(s / "data/b.bin"); },
       "missing=1 changed=0 extra=0 reparse=0"},
      {"link inside",
       [&](const fs::path& s) { fs::create_directory_symlink(root_ / "outside", s / "linked"); },
       "missing=0 changed=0 extra=1 reparse=1"},
  };
  const fs::path outside = root_ / "outside";  // stands for a folder outside staging
  fs::create_directories(outside);
  write_file(outside / "keep.txt", "must survive");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The failed seal of the case before removed staging, so the whole tree is written again.
    stage_all();
    c.damage(staging());
    auto sealed_result = seal_staging(RootFs::open(root_).value(), "r1", manifest_, "bin/game.exe");
    ASSERT_FALSE(sealed_result);
    EXPECT_EQ(sealed_result.error().message,
              "staging/r1 failed the seal walk (" + c.counts + "); it was discarded");
    EXPECT_EQ(sealed_result.error().error_class, ErrorClass::kVerification);
    EXPECT_FALSE(fs::exists(staging()));
    EXPECT_FALSE(fs::exists(sealed()));
  }
  // Discarding the tree must remove the link itself, not walk through it and empty the folder it
  // names.
  EXPECT_EQ(read_text((outside / "keep.txt").string()), "must survive");
}

TEST_F(SealStagingTest, MissingStagingFolderIsAnIoError) {
  auto result = seal_staging(RootFs::open(root_).value(), "r1", manifest_, "bin/game.exe");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error_class, ErrorClass::kOther);
  EXPECT_TRUE(result.error().message.starts_with(staging().string() + ": "))
      << result.error().message;
}

TEST_F(SealStagingTest, SealedFaultPointEndsAfterTheMove) {
  // The child runs this same body. It must branch off before stage_all, because it seals the tree
  // its parent staged in the shared root.
  if (zav_testkit::child_role() == "sealed") {
    (void)seal_staging(RootFs::open(root_).value(), "r1", manifest_, "bin/game.exe");
    ADD_FAILURE() << "sealed did not fire";
    return;
  }
  stage_all();
  zav_testkit::SelfExec child("SealStagingTest.SealedFaultPointEndsAfterTheMove", "sealed",
                              {{"ZAV_FAULT", "sealed"}, {"ZAV_TEST_ROOT", root_.string()}});
  const int status = child.wait();
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << child.out() << child.err();
  EXPECT_EQ(child.err(), "zav-launcher: fault sealed\n");
  EXPECT_FALSE(fs::exists(staging()));
  EXPECT_TRUE(fs::exists(sealed() / "data/a.bin"));
}

}  // namespace
}  // namespace zav_launcher
