/*
 * Exercises RootFs, whose operations are confined to an opened root folder, on real trees that
 * contain links to a folder outside. A path that leads through such a link must fail, while a link
 * that is itself met during a removal or a walk is handled as an entry and not entered. The
 * optional folder cache may save lookups, but must neither weaken this rule nor keep a folder
 * under a name it no longer has. Effects on disk are read back with ordinary file system calls, so
 * a mistake in RootFs cannot hide itself.
 */
#include "zav-launcher/fsx/root_fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <map>

#include "testkit/cpp/child_process.h"
#include "testkit/cpp/open_root.h"
#include "testkit/cpp/temp_dir.h"

namespace zav_launcher {
namespace {

namespace fs = std::filesystem;

// Creates the missing parent folders too, so a test can name a deep file directly.
void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The word struct is needed in the return type because stat is also a function. The result starts
// zeroed, so after a failed lookup the caller gets zeros along with the reported failure.
struct stat lstat_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info;
}

// A root whose folder a/b is a link to a folder outside it; every operation
// that would pass through the link fails and leaves the outside as it was.
TEST(RootFsTest, NoOperationPassesALinkAtAnyLevel) {
  zav_testkit::TempDir dir;
  const fs::path root = dir.path() / "root";
  const fs::path outside = dir.path() / "outside";
  write(outside / "f.bin", "outside");
  ::chmod((outside / "f.bin").c_str(), 0644);
  write(root / "a/own.bin", "own");
  // One link lies below a real folder and one directly in the root, so both the first and a later
  // path step are tested.
  for (const char* link : {"a/b", "l"}) {
    fs::create_directory_symlink(outside, root / link);
  }
  const RootFs plain = zav_testkit::open_root_or_fail(root);
  // The same through a folder cache, warmed on the folder that holds the link.
  const RootFs cached = plain.with_folder_cache();
  ASSERT_TRUE(cached.stat(root / "a/own.bin"));
  // The second round relies on the first having changed nothing: own.bin must still be in place to
  // be renamed again.
  for (const RootFs* through : {&plain, &cached}) {
    const RootFs& in = *through;

    using Operation = std::function<bool()>;
    // Each entry reduces its own result type to success or failure. "create_new below" and
    // "create_dirs" name things that do not exist outside, so they would succeed if the link were
    // followed. The last entry leaves the root by ".." instead of a link.
    const std::vector<std::pair<std::string, Operation>> operations = {
        {"open_read", [&] { return in.open_read(root / "a/b/f.bin").has_value(); }},
        {"create_new", [&] { return in.create_new(root / "a/b/f.bin").has_value(); }},
        {"create_new below", [&] { return in.create_new(root / "l/x/new.bin").has_value(); }},
        {"open_write_existing",
         [&] { return in.open_write_existing(root / "l/f.bin").has_value(); }},
        {"create_dirs", [&] { return in.create_dirs(root / "a/b/new").has_value(); }},
        {"rename out",
         [&] { return in.rename(root / "a/own.bin", root / "a/b/own.bin").has_value(); }},
        {"rename in",
         [&] { return in.rename(root / "l/f.bin", root / "a/taken.bin").has_value(); }},
        {"link", [&] { return in.link(root / "a/b/f.bin", root / "a/linked.bin").has_value(); }},
        {"remove", [&] { return in.remove(root / "a/b/f.bin").has_value(); }},
        {"remove with workers",
         [&] { return in.remove_tree_with_workers(root / "l/f.bin", 4).has_value(); }},
        {"set_readonly", [&] { return in.set_readonly(root / "l/f.bin", true).has_value(); }},
        {"make_executable", [&] { return in.make_executable(root / "a/b/f.bin").has_value(); }},
        {"sync", [&] { return in.sync(root / "l/f.bin").has_value(); }},
        {"outside the root", [&] { return in.remove(root / "../outside/f.bin").has_value(); }},
    };
    for (const auto& [name, operation] : operations) {
      EXPECT_FALSE(operation()) << name << (through == &cached ? " (cached)" : "");
    }
  }
  EXPECT_EQ(zav_testkit::read_text((outside / "f.bin").string()), "outside");
  const struct stat info = lstat_of(outside / "f.bin");
  // An unchanged mode rules out set_readonly and make_executable having reached the file.
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  // A second name from the link operation would raise this count to 2.
  EXPECT_EQ(info.st_nlink, 1u);
  // Exactly one entry outside means that nothing was created, moved in or removed there.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::exists(root / "a/own.bin"));
}

// Serial and on worker threads: every file and folder of a nested tree goes,
// links inside go as links, their targets stay.
TEST(RootFsTest, RemovingATreeRemovesLinksNotTheirTargets) {
  // 0 selects the plain serial remove; 1 and 4 are thread counts for the parallel form, which has
  // to finish with a single worker too.
  for (unsigned workers : {0u, 1u, 4u}) {
    SCOPED_TRACE(workers);
    zav_testkit::TempDir dir;
    const fs::path root = dir.path() / "root";
    write(dir.path() / "outside/f.bin", "outside");
    write(dir.path() / "outside/sub/g.bin", "outside");
    for (int i = 0; i < 40; ++i) {
      // The remainders spread 40 files over 7 x 3 = 21 folders; i = 38 gives d3/e2/f38.bin.
      const fs::path file = root / "v/r1/data" / ("d" + std::to_string(i % 7)) /
                            ("e" + std::to_string(i % 3)) / ("f" + std::to_string(i) + ".bin");
      write(file, "a");
      ::chmod(file.c_str(), 0444);
    }
    fs::create_directory_symlink(dir.path() / "outside", root / "v/r1/data/maps");
    fs::create_directory_symlink(dir.path() / "outside", root / "v/r1/data/d3/maps");
    fs::create_symlink(dir.path() / "outside/f.bin", root / "v/r1/data/d1/f.lnk");
    const RootFs in = zav_testkit::open_root_or_fail(root);
    ASSERT_TRUE(workers == 0 ? in.remove(root / "v/r1")
                             : in.remove_tree_with_workers(root / "v/r1", workers));
    EXPECT_FALSE(fs::exists(root / "v/r1"));
    // Only the named tree goes; its parent folder stays.
    EXPECT_TRUE(fs::exists(root / "v"));
    EXPECT_EQ(zav_testkit::read_text((dir.path() / "outside/f.bin").string()), "outside");
    EXPECT_TRUE(fs::exists(dir.path() / "outside/sub/g.bin"));
    // Removing something that is absent succeeds in both forms.
    EXPECT_TRUE(in.remove(root / "v/absent"));
    EXPECT_TRUE(in.remove_tree_with_workers(root / "v/absent", 4));
  }
}

// A cached folder that is moved or removed is not used for its old name.
TEST(RootFsTest, FolderCacheForgetsWhatRenameAndRemoveMove) {
  zav_testkit::TempDir dir;
  const fs::path root = dir.path() / "root";
  fs::create_directories(root);
  const RootFs in = zav_testkit::open_root_or_fail(root).with_folder_cache();
  // Creates the missing folders s and s/d, which also brings them into the cache.
  ASSERT_TRUE(in.create_new(root / "s/d/x.bin"));
  ASSERT_TRUE(in.rename(root / "s", root / "v"));
  // The folder first opened as s/d is now v/d. If the cache still answered for the old name, y.bin
  // would land in v/d; a new s/d has to be made instead.
  ASSERT_TRUE(in.create_new(root / "s/d/y.bin"));
  EXPECT_TRUE(fs::exists(root / "s/d/y.bin"));
  EXPECT_FALSE(fs::exists(root / "v/d/y.bin"));
  EXPECT_TRUE(fs::exists(root / "v/d/x.bin"));

  ASSERT_TRUE(in.remove(root / "s"));
  // After the removal, a remembered s/d would stand for a deleted folder, in which no file can be
  // created.
  ASSERT_TRUE(in.create_new(root / "s/d/z.bin"));
  EXPECT_TRUE(fs::exists(root / "s/d/z.bin"));
}

TEST(RootFsTest, WalkVisitsLinksWithoutEnteringThem) {
  zav_testkit::TempDir dir;
  const fs::path root = dir.path() / "root";
  write(dir.path() / "outside/f.bin", "outside");
  write(root / "s/data/a.bin", "abc");
  fs::create_directory_symlink(dir.path() / "outside", root / "s/data/maps");
  const RootFs in = zav_testkit::open_root_or_fail(root);
  std::map<std::string, EntryKind> seen;
  ASSERT_TRUE(in.walk(root / "s", [&](const fs::path& path, const EntryInfo& info) {
    // Keys relative to the walked folder do not depend on the temporary path, and the map makes
    // the order of visits irrelevant.
    seen[path.lexically_relative(root / "s").string()] = info.kind;
  }));
  // The link is reported by its own kind, nothing beneath it appears, and the walked folder itself
  // is not listed.
  EXPECT_EQ(seen, (std::map<std::string, EntryKind>{{"data", EntryKind::kDirectory},
                                                    {"data/a.bin", EntryKind::kFile},
                                                    {"data/maps", EntryKind::kReparse}}));
}

TEST(RootFsTest, FilesAreCreatedAndMovedWithinTheRoot) {
  zav_testkit::TempDir dir;
  const fs::path root = dir.path() / "root";
  fs::create_directory(root);
  // The root is opened with a trailing "." while later paths omit it, so both spellings have to be
  // recognised as the same root.
  const RootFs in = zav_testkit::open_root_or_fail(root / ".");
  auto file = in.create_new(root / "staging/r1/data/a.bin");
  ASSERT_TRUE(file);
  file->close();
  // The target is a relative path and is taken from the root, not from the process's working
  // directory.
  ASSERT_TRUE(in.rename(root / "staging/r1/data/a.bin", "staging/r1/b.bin"));
  ASSERT_TRUE(in.make_executable(root / "staging/r1/b.bin"));
  ASSERT_TRUE(in.set_readonly(root / "staging/r1/b.bin", true));
  // Read and execute for everyone and no write bit: sealing keeps the execute bits that were added
  // just before.
  EXPECT_EQ(lstat_of(root / "staging/r1/b.bin").st_mode & 0777, 0555u);
  // The folder versions/r1 does not exist yet and is created on the way. A link count of 2 shows
  // one file with two names, not a copy.
  ASSERT_TRUE(in.link(root / "staging/r1/b.bin", root / "versions/r1/b.bin"));
  EXPECT_EQ(lstat_of(root / "versions/r1/b.bin").st_nlink, 2u);
}

// A caller whose root was never set must not fall back to acting on the
// paths it names: no root opens from an empty path.
TEST(RootFsTest, AnEmptyRootReachesNothing) {
  zav_testkit::TempDir dir;
  write(dir / "kept.bin", "kept");
  // Opening fails outright, so the caller gets no object on which an operation could be called.
  EXPECT_FALSE(RootFs::open(fs::path()));
  EXPECT_TRUE(fs::exists(dir / "kept.bin"));
  EXPECT_FALSE(fs::exists(dir / "made.bin"));
  EXPECT_FALSE(fs::exists(dir / "made"));
}

}  // namespace
}  // namespace zav_launcher
