/*
 * Runs the two copy functions on real files in temporary folders and judges them by the outcome
 * variant, the destination's bytes and inode numbers. The expected hash and size are taken from
 * the intended content, so a test can damage the source afterwards and still ask for the original.
 * An unusable source must come back as a value and a destination failure as an error. Inode
 * numbers tell a hard link from a copy, which equal bytes cannot.
 */
#include "zav-launcher/fsx/verified_copy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "testkit/cpp/open_root.h"
#include "testkit/cpp/temp_dir.h"
#include "zav-launcher/fsx/file_ops.h"
#include "zav-release/object_store.h"

namespace zav_launcher {
namespace {

namespace fs = std::filesystem;

struct Expected {
  std::string sha256;
  std::uint64_t size;
};

Expected expected_of(const std::string& content) {
  return {zav_release::sha256_hex(content), content.size()};
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
// before the next step reads it. An existing file is truncated first.
void write_bytes(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// lstat looks at the name itself, so a symbolic link shows its own inode and cannot pass for a
// hard link. A failed lookup gives 0.
ino_t inode(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// More than one copy block, so the hash covers several writes.
std::string big_content() {
  // Three full blocks of 1048576 bytes and a tail of 17, so the last read is a short one.
  std::string content(3 * 1048576 + 17, '\0');
  // The pattern starts 0, 131, 11 and repeats every 251 bytes. As 1048576 is no multiple of 251,
  // each block starts at another point of it, and a repeated or swapped block changes the hash.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 % 251);
  return content;
}

// A temporary folder on another volume: tmpfs under /dev/shm.
class ShmDir {
 public:
  // mkdtemp writes the chosen name over the X characters in place, so the pattern holds the real
  // path afterwards. On failure the path stays empty, which the test takes as its reason to skip.
  ShmDir() {
    std::string pattern = "/dev/shm/zav-xdev-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  // The error_code overload keeps a failed cleanup from throwing out of the destructor.
  ~ShmDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(CopyVerifiedTest, CopiesAndReplacesAnExistingDestination) {
  zav_testkit::TempDir dir;
  const std::string content = big_content();
  write_bytes(dir / "source.bin", content);
  fs::create_directories(dir / "staging");
  write_bytes(dir / "staging" / "dest.bin", "previous");
  const Expected e = expected_of(content);

  // The first destination holds older bytes that must be replaced; the second lacks two levels of
  // parent folders, which the copy has to make.
  for (const fs::path& dest : {dir / "staging" / "dest.bin", dir / "new" / "sub" / "dest.bin"}) {
    auto outcome = copy_verified(zav_testkit::open_root_or_fail(dir.path()), dir / "source.bin",
                                 dest, e.sha256, e.size);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    ASSERT_TRUE(std::holds_alternative<Copied>(*outcome));
    EXPECT_EQ(std::get<Copied>(*outcome).bytes, content.size());
    EXPECT_EQ(read(dest), content);
    EXPECT_FALSE(fs::exists(temp_sibling(dest)));
  }
}

TEST(CopyVerifiedTest, ASourceOneByteOffIsUnusableAndLeavesNothingBehind) {
  zav_testkit::TempDir dir;
  std::string content = big_content();
  const Expected e = expected_of(content);
  // Flips one bit in the first byte of the second block, after the expected values were taken. The
  // size still matches, so only the hash can reject it.
  content[1048576] ^= 1;
  write_bytes(dir / "source.bin", content);
  write_bytes(dir / "dest.bin", "previous");

  using Operation = std::expected<CopyOutcome, CoreError> (*)(
      const RootFs&, const fs::path&, const fs::path&, std::string_view, std::uint64_t);
  // Both functions must refuse alike, though at different points: the linking one after its first
  // hash pass, before it touches the destination, the copying one after filling a temporary that
  // it then has to remove.
  for (Operation operation : {Operation{&copy_verified}, Operation{&link_or_copy_verified}}) {
    auto outcome = operation(zav_testkit::open_root_or_fail(dir.path()), dir / "source.bin",
                             dir / "dest.bin", e.sha256, e.size);
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(std::holds_alternative<Unusable>(*outcome));
    EXPECT_EQ(std::get<Unusable>(*outcome).message,
              (dir / "source.bin").string() + " does not have the manifest hash");
    EXPECT_EQ(read(dir / "dest.bin"), "previous");
    EXPECT_FALSE(fs::exists(temp_sibling(dir / "dest.bin")));
  }

  // Right bytes, wrong expected size.
  write_bytes(dir / "short.bin", "abc");
  // The hash agrees here and only the count differs, 3 bytes written against 4 expected, so the
  // size check is tested by itself.
  auto outcome = copy_verified(zav_testkit::open_root_or_fail(dir.path()), dir / "short.bin",
                               dir / "dest.bin", zav_release::sha256_hex("abc"), 4);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(std::holds_alternative<Unusable>(*outcome));
}

TEST(CopyVerifiedTest, AnUnreadableSourceIsUnusableADestinationFailureIsAnError) {
  zav_testkit::TempDir dir;
  const Expected e = expected_of("abc");
  auto missing = copy_verified(zav_testkit::open_root_or_fail(dir.path()), dir / "absent",
                               dir / "dest", e.sha256, e.size);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(std::get<Unusable>(*missing).message,
            (dir / "absent").string() + ": No such file or directory (os error 2)");

  write_bytes(dir / "source", "abc");
  write_bytes(dir / "blocker", "a file where a folder is needed");
  // The destination's parent is a regular file, so making the folder fails before any temporary
  // exists. The source is fine, hence an error and not an unusable source.
  auto blocked = copy_verified(zav_testkit::open_root_or_fail(dir.path()), dir / "source",
                               dir / "blocker" / "dest", e.sha256, e.size);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().error_class, ErrorClass::kOther);
  // rfind from position 0 is a prefix test: the message must name the parent folder that failed,
  // while the system's own wording is left open.
  EXPECT_EQ(blocked.error().message.rfind((dir / "blocker").string() + ": ", 0), 0u);
}

TEST(LinkOrCopyVerifiedTest, LinksOnOneVolumeAndCopiesWhenTheDestinationExists) {
  zav_testkit::TempDir dir;
  write_bytes(dir / "source.bin", "content");
  const Expected e = expected_of("content");

  // A writable source is copied: the seal would mark it through both names.
  auto writable =
      link_or_copy_verified(zav_testkit::open_root_or_fail(dir.path()), dir / "source.bin",
                            dir / "a" / "copy.bin", e.sha256, e.size);
  ASSERT_TRUE(writable.has_value());
  ASSERT_TRUE(std::holds_alternative<Copied>(*writable));
  EXPECT_NE(inode(dir / "a" / "copy.bin"), inode(dir / "source.bin"));
  ::chmod((dir / "source.bin").c_str(), 0444);

  // With mode 0444 no write bit is left, so the same source that was copied above may now be
  // linked.
  auto linked =
      link_or_copy_verified(zav_testkit::open_root_or_fail(dir.path()), dir / "source.bin",
                            dir / "a" / "linked.bin", e.sha256, e.size);
  ASSERT_TRUE(linked.has_value());
  ASSERT_TRUE(std::holds_alternative<Linked>(*linked));
  EXPECT_EQ(std::get<Linked>(*linked).bytes, 7u);
  EXPECT_EQ(inode(dir / "a" / "linked.bin"), inode(dir / "source.bin"));

  write_bytes(dir / "existing.bin", "old");
  // The source is still sealed, so a link is tried first, fails on the taken name and gives way to
  // the copy, which renames over the old file.
  auto copied = link_or_copy_verified(zav_testkit::open_root_or_fail(dir.path()),
                                      dir / "source.bin", dir / "existing.bin", e.sha256, e.size);
  ASSERT_TRUE(copied.has_value());
  ASSERT_TRUE(std::holds_alternative<Copied>(*copied));
  EXPECT_EQ(read(dir / "existing.bin"), "content");
  // A new inode shows that the old name was not turned into a second name of the source.
  EXPECT_NE(inode(dir / "existing.bin"), inode(dir / "source.bin"));
}

TEST(LinkOrCopyVerifiedTest, AcrossVolumesFallsBackToAVerifiedCopy) {
  ShmDir shm;
  if (shm.path().empty()) GTEST_SKIP() << "no tmpfs at /dev/shm";
  zav_testkit::TempDir dir;
  const std::string content = big_content();
  write_bytes(dir / "source.bin", content);
  ::chmod((dir / "source.bin").c_str(), 0444);
  const Expected e = expected_of(content);

  // The root is "/" because source and destination lie in separate trees and both must be reached
  // through one root. The source is sealed, so the copy comes from the failed link and not from
  // the file's mode.
  auto outcome = link_or_copy_verified(zav_testkit::open_root_or_fail("/"), dir / "source.bin",
                                       shm.path() / "dest.bin", e.sha256, e.size);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  ASSERT_TRUE(std::holds_alternative<Copied>(*outcome));
  EXPECT_EQ(read(shm.path() / "dest.bin"), content);
}

}  // namespace
}  // namespace zav_launcher
