/*
 * Checks the file helpers on real files in temporary directories: removal, write protection, path
 * building, flushing, hashing and disk space. Where links matter, a second directory holds the
 * link's target, and the test looks there afterwards to prove that the helper did not act through
 * the link. A missing path counts as success for removal, but comes back as a not-found error from
 * set_readonly, sync_file and sha256_file_hex.
 */
#include "zav-launcher/fsx/file_ops.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "testkit/cpp/temp_dir.h"
#include "zav-launcher/fsx/disk_space.h"
#include "zav-launcher/fsx/file_hash.h"
#include "zav-release/object_store.h"

namespace zav_launcher {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& path) {
  struct stat st;
  ::lstat(path.c_str(), &st);
  // The mask drops the file type bits, so the result compares directly with an octal mode.
  return st.st_mode & 07777;
}

TEST(RemovePathTest, RemovesLinksNotTheirTargets) {
  zav_testkit::TempDir dir;
  zav_testkit::TempDir outside;
  std::ofstream(outside / "keep.bin") << "x";
  fs::create_directory_symlink(outside.path(), dir / "junction");
  fs::create_symlink(outside / "keep.bin", dir / "filelink");

  ASSERT_TRUE(remove_path(dir / "junction").has_value());
  ASSERT_TRUE(remove_path(dir / "filelink").has_value());
  fs::create_directory_symlink(outside.path(), dir / "again");
  // With a trailing slash the system resolves a directory link to its target, so this spelling
  // would lead to the outside folder if it were used unchanged.
  ASSERT_TRUE(remove_path((dir / "again").string() + "/").has_value());  // trailing separator

  EXPECT_TRUE(fs::is_empty(dir.path()));
  EXPECT_TRUE(fs::exists(outside / "keep.bin"));
}

TEST(RemovePathTest, RemovesTreesWithReadOnlyFilesAndLinksWithoutEnteringThem) {
  zav_testkit::TempDir dir;
  zav_testkit::TempDir outside;
  std::ofstream(outside / "keep.bin") << "x";
  fs::create_directories(dir / "release" / "data");
  std::ofstream(dir / "release" / "data" / "sealed.bin") << "s";
  ::chmod((dir / "release" / "data" / "sealed.bin").c_str(), 0444);
  fs::create_directory_symlink(outside.path(), dir / "release" / "data" / "junction");

  ASSERT_TRUE(remove_path(dir / "release").has_value());
  EXPECT_FALSE(fs::exists(dir / "release"));
  EXPECT_TRUE(fs::exists(outside / "keep.bin"));
  // Success on a missing path lets a cleanup be repeated after it was partly or fully done.
  EXPECT_TRUE(remove_path(dir / "release").has_value());  // missing: nothing to do

  std::ofstream(dir / "file") << "f";
  ::chmod((dir / "file").c_str(), 0444);
  EXPECT_TRUE(remove_path(dir / "file").has_value());
  EXPECT_FALSE(fs::exists(dir / "file"));
}

TEST(SetReadonlyTest, ClearsAndRestoresWriteBitsKeepingExecuteBits) {
  zav_testkit::TempDir dir;
  const fs::path exe = dir / "game.exe";
  std::ofstream(exe) << "x";
  ::chmod(exe.c_str(), 0775);
  ASSERT_TRUE(set_readonly(exe, true).has_value());
  // Clearing the three write bits turns 0775 into 0555; the second call shows that repeating it
  // changes nothing.
  EXPECT_EQ(mode_of(exe), 0555u);
  ASSERT_TRUE(set_readonly(exe, true).has_value());
  EXPECT_EQ(mode_of(exe), 0555u);
  ASSERT_TRUE(set_readonly(exe, false).has_value());
  // Only the owner's write bit comes back, 0555 plus 0200, so the group write bit of the initial
  // 0775 is not restored.
  EXPECT_EQ(mode_of(exe), 0755u);

  zav_testkit::TempDir outside;
  std::ofstream(outside / "victim") << "x";
  ::chmod((outside / "victim").c_str(), 0644);
  fs::create_symlink(outside / "victim", dir / "link");
  // chmod follows links, so a link has to be refused or the file outside would lose its write
  // bits.
  EXPECT_FALSE(set_readonly(dir / "link", true).has_value());
  EXPECT_EQ(mode_of(outside / "victim"), 0644u);
  EXPECT_TRUE(set_readonly(dir / "absent", true).error().is_not_found());
}

TEST(PathHelpersTest, TempSiblingAndReleaseFilePath) {
  // The suffix goes after the full name and the folder stays the same, so a later rename onto the
  // target does not cross volumes.
  EXPECT_EQ(temp_sibling("/r/state.json"), "/r/state.json.zav-tmp~");
  EXPECT_EQ(temp_sibling("/r/staging/r1/a.dll"), "/r/staging/r1/a.dll.zav-tmp~");
  EXPECT_EQ(release_file_path("/r/versions/r1", "data/maps/a.bin"),
            "/r/versions/r1/data/maps/a.bin");
  EXPECT_EQ(release_file_path("/r/versions/r1", "game.exe"), "/r/versions/r1/game.exe");
}

TEST(SyncFileTest, FlushesExistingFilesAndCreatesNone) {
  zav_testkit::TempDir dir;
  std::ofstream(dir / "sealed") << "x";
  ::chmod((dir / "sealed").c_str(), 0444);
  // The file has no write bit for anyone, yet flushing it must succeed.
  EXPECT_TRUE(sync_file(dir / "sealed").has_value());
  EXPECT_TRUE(sync_file(dir / "absent").error().is_not_found());
  EXPECT_FALSE(fs::exists(dir / "absent"));
}

TEST(FileHashTest, HashesWholeFilesAndCountsTheirBytes) {
  zav_testkit::TempDir dir;
  std::string content(100000, 'z');
  std::ofstream(dir / "f", std::ios::binary) << content;
  auto digest = sha256_file_hex(dir / "f");
  ASSERT_TRUE(digest.has_value());
  EXPECT_EQ(digest->sha256, zav_release::sha256_hex(content));
  EXPECT_EQ(digest->bytes, content.size());

  std::ofstream(dir / "empty");
  EXPECT_EQ(sha256_file_hex(dir / "empty")->sha256,
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_TRUE(sha256_file_hex(dir / "absent").error().is_not_found());
}

TEST(FileHashTest, HashingWriterCoversExactlyWhatWasWritten) {
  zav_testkit::TempDir dir;
  auto file = zav_launcher_platform::File::create_truncate(dir / "out");
  ASSERT_TRUE(file.has_value());
  // The hash and the count both start fresh and advance together with each write to the file.
  HashingWriter writer{std::move(*file), Sha256(), 0};
  const std::string a = "hello ", b = "world";
  ASSERT_TRUE(write_all_hashed(writer, std::as_bytes(std::span(a.data(), a.size()))));
  ASSERT_TRUE(write_all_hashed(writer, std::as_bytes(std::span(b.data(), b.size()))));
  // 6 bytes and then 5 give 11, and the digest equals that of the joined text, so the split into
  // writes does not affect it.
  EXPECT_EQ(writer.written, 11u);
  EXPECT_EQ(writer.hash.finish_hex(), zav_release::sha256_hex("hello world"));
}

TEST(DiskSpaceTest, MeasuresTheVolumeOfAPathNotYetCreated) {
  zav_testkit::TempDir dir;
  auto here = disk_space(dir.path());
  // None of these three levels exists, so the figures have to come from an existing folder above
  // them.
  auto below = disk_space(dir / "not" / "yet" / "created");
  ASSERT_TRUE(here.has_value());
  ASSERT_TRUE(below.has_value());
  EXPECT_GT(here->volume_bytes, 0u);
  EXPECT_GT(here->cluster_bytes, 0u);
  // File systems may reserve free blocks for privileged users, so the available space can be below
  // the free space but not above it.
  EXPECT_LE(here->available_bytes, here->free_bytes);
  EXPECT_EQ(below->volume_bytes, here->volume_bytes);

  // Another volume mounted below the tree is measured on its own.
  auto shm = disk_space("/dev/shm/zav-not-created");
  auto root = disk_space("/");
  // The comparison is left out where /dev/shm does not exist or either volume cannot be measured.
  if (shm && root && fs::exists("/dev/shm")) {
    EXPECT_NE(shm->volume_bytes, root->volume_bytes);
  }
}

}  // namespace
}  // namespace zav_launcher
