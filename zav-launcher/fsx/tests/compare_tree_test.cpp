/*
 * Tests the comparison of a folder on disk with a manifest's file list, which sorts differences
 * into missing, changed, extra and reparse. The fixture builds both sides separately, so a case
 * can make them disagree on purpose, and its compare() runs two routes, compare_tree and scan_tree
 * followed by compare_scanned_tree, and requires equal results. Quick mode judges files by size,
 * full mode by content too. The last test covers list_tree_files, which lists the regular files of
 * a tree.
 */
#include "zav-launcher/fsx/compare_tree.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "testkit/cpp/open_root.h"
#include "testkit/cpp/temp_dir.h"
#include "zav-release/object_store.h"

namespace zav_launcher {
namespace {

namespace fs = std::filesystem;
using zav_release::FileEntry;

// A release folder built from (path, content) pairs, with the manifest list
// that describes it.
class TreeFixture : public ::testing::Test {
 protected:
  // Writes the disk side only, making the folders above the file; without a matching expect() the
  // file counts as extra.
  void put(const std::string& rel, const std::string& content) {
    const fs::path path = root_.path() / "rel" / rel;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  // Adds the manifest side only, with the size and hash of the content the file should have; the
  // disk is not touched.
  void expect(const std::string& manifest_path, const std::string& content) {
    files_.push_back(FileEntry{manifest_path, content.size(), zav_release::sha256_hex(content)});
  }
  void both(const std::string& rel, const std::string& content) {
    put(rel, content);
    expect(rel, content);
  }
  // One level below the root that is opened, so that a test can leave the folder out, or put a
  // link or a file in its place, while the root itself still opens.
  fs::path folder() const { return root_.path() / "rel"; }

  // Every case also checks that a scan made before the manifest is at hand
  // (every folder entered) is judged exactly as the comparison judges.
  TreeDiff compare(bool full) {
    auto diff = compare_tree(zav_testkit::open_root_or_fail(root_.path()), folder(), files_, full);
    EXPECT_TRUE(diff.has_value()) << (diff ? "" : diff.error().display());
    TreeScanPtr scan = scan_tree(zav_testkit::open_root_or_fail(root_.path()), folder());
    auto judged = compare_scanned_tree(*scan, files_, full);
    EXPECT_TRUE(judged.has_value()) << (judged ? "" : judged.error().display());
    if (diff && judged) {
      // The lists are compared as they come, unsorted, so both routes must also agree on the
      // order.
      EXPECT_EQ(judged->missing, diff->missing);
      EXPECT_EQ(judged->changed, diff->changed);
      EXPECT_EQ(judged->extra, diff->extra);
      EXPECT_EQ(judged->reparse, diff->reparse);
    }
    // After an error the caller gets an empty diff, which looks like a perfect match; the failed
    // expectation above is what fails the test then.
    return diff ? *diff : TreeDiff{};
  }

  static std::vector<std::string> rel_paths(const TreeDiff& diff) {
    std::vector<std::string> paths;
    for (const auto& e : diff.extra) paths.push_back(e.rel_path);
    return paths;
  }

  zav_testkit::TempDir root_;
  // Kept in the order of the expect() calls, which a later case relies on as the manifest order.
  std::vector<FileEntry> files_;
};

using Strings = std::vector<std::string>;

TEST_F(TreeFixture, AFolderEqualToItsManifestHasNoDifferences) {
  both("game.exe", "binary");
  both("data/maps/a.bin", "map a");
  both("data/maps/b.bin", "map b");
  // An empty file is a full manifest entry: size 0 and the hash of no bytes.
  both("data/readme.txt", "");
  for (bool full : {false, true}) {
    const TreeDiff diff = compare(full);
    EXPECT_TRUE(diff.empty());
    EXPECT_EQ(format_tree_diff(diff), "missing=0 changed=0 extra=0 reparse=0");
  }
}

TEST_F(TreeFixture, QuickComparesSizesAndFullComparesContent) {
  both("same.bin", "abc");
  // Three bytes on both sides, so quick mode accepts the file and only the hash in full mode tells
  // them apart; size.bin, 4 bytes against 3, is changed in both modes.
  put("content.bin", "abX");
  expect("content.bin", "abc");
  put("size.bin", "abcd");
  expect("size.bin", "abc");
  expect("zz/missing.bin", "m");
  expect("a-missing.bin", "m");

  const TreeDiff quick = compare(false);
  EXPECT_EQ(quick.changed, Strings{"size.bin"});
  // The manifest lists zz/missing.bin first, so the result is in name order here, not in manifest
  // order.
  EXPECT_EQ(quick.missing, (Strings{"a-missing.bin", "zz/missing.bin"}));

  const TreeDiff full = compare(true);
  EXPECT_EQ(full.changed, (Strings{"content.bin", "size.bin"}));
  EXPECT_EQ(format_tree_diff(full), "missing=2 changed=2 extra=0 reparse=0");
}

// Names on this system differ by case: a renamed file or folder is not the
// one the client asks for.
TEST_F(TreeFixture, NamesMatchExactly) {
  put("data/a.bin", "four");
  expect("Data/a.bin", "four");
  put("game.exe", "x");
  expect("Game.exe", "x");
  put("caf\xc3\xa9.txt", "x");  // é on disk, É in the manifest
  expect("caf\xc3\x89.txt", "x");

  for (bool full : {false, true}) {
    const TreeDiff diff = compare(full);
    EXPECT_TRUE(diff.changed.empty());
    // A name that differs by case is reported twice: the manifest's spelling as missing and the
    // one on disk as extra. Nothing is changed, as no pair is ever matched up.
    EXPECT_EQ(diff.missing, (Strings{"Data/a.bin", "Game.exe", "caf\xc3\x89.txt"}));
    Strings extra = rel_paths(diff);
    std::sort(extra.begin(), extra.end());
    // The folder `data` stands for all it holds, because the manifest knows only `Data`.
    EXPECT_EQ(extra, (Strings{"caf\xc3\xa9.txt", "data", "game.exe"}));
  }
}

TEST_F(TreeFixture, TwoCaseVariantsOnDiskOnlyTheExactOneMatches) {
  // Both files are one byte long, so only full mode would notice if the wrong variant had been
  // picked for a.bin.
  put("A.bin", "1");
  put("a.bin", "2");
  expect("a.bin", "2");
  const TreeDiff diff = compare(true);
  EXPECT_TRUE(diff.missing.empty());
  EXPECT_TRUE(diff.changed.empty());
  EXPECT_EQ(rel_paths(diff), Strings{"A.bin"});
}

// The client's entry must be startable: without an execute bit it is changed,
// in both modes; other files are not judged by their mode.
TEST_F(TreeFixture, AnEntryWithoutExecuteBitsIsChanged) {
  struct Case {
    mode_t entry_mode;
    bool changed;
  };
  both("bin/Game.exe", "binary");
  both("data/a.bin", "data");
  ::chmod((folder() / "data/a.bin").c_str(), 0444);
  // 0544 lets the owner execute but leaves group and others with read alone, and that already
  // counts as changed; 0555 and 0755, with all three execute bits, pass.
  for (const Case& c : {Case{0555, false}, Case{0755, false}, Case{0444, true}, Case{0544, true},
                        Case{0644, true}}) {
    ::chmod((folder() / "bin/Game.exe").c_str(), c.entry_mode);
    for (bool full : {false, true}) {
      // Called directly, since the fixture's compare() has no parameter for the entry. data/a.bin,
      // at 0444, must stay out of `changed` throughout.
      auto diff = compare_tree(zav_testkit::open_root_or_fail(root_.path()), folder(), files_, full,
                               "bin/Game.exe");
      ASSERT_TRUE(diff.has_value());
      EXPECT_EQ(diff->changed, c.changed ? Strings{"bin/Game.exe"} : Strings{})
          << std::oct << c.entry_mode;
    }
    // Without an entry nothing is judged by its mode.
    EXPECT_TRUE(compare(false).empty());
  }
}

TEST_F(TreeFixture, LinksAreReportedAndNeverEntered) {
  zav_testkit::TempDir outside;
  std::ofstream(outside / "a.bin") << "map a";
  both("game.exe", "binary");
  expect("data/a.bin", "map a");
  expect("data/b.bin", "map b");
  expect("lib.dll", "lib");
  fs::create_directory_symlink(outside.path(), folder() / "data");  // named like a directory
  fs::create_symlink(outside / "a.bin", folder() / "lib.dll");      // named like a file

  for (bool full : {false, true}) {
    const TreeDiff diff = compare(full);
    // The folder behind the link does hold an a.bin with the expected content; it is missing all
    // the same, because the link is not entered.
    EXPECT_EQ(diff.missing, (Strings{"data/a.bin", "data/b.bin"}));
    // A link at the name of a listed file makes that file changed, not missing: something stands
    // there, but not a regular file.
    EXPECT_EQ(diff.changed, Strings{"lib.dll"});
    Strings reparse = diff.reparse;
    std::sort(reparse.begin(), reparse.end());
    EXPECT_EQ(reparse, (Strings{"data", "lib.dll"}));
    // Each link is in both lists, in the same order, even lib.dll, which the manifest names.
    EXPECT_EQ(rel_paths(diff), diff.reparse);
    for (const auto& e : diff.extra) {
      EXPECT_TRUE(e.is_reparse);
      // Holds for `data` too, although its target is a folder: the entry is described as the link
      // it is.
      EXPECT_FALSE(e.is_dir);
    }
  }
}

TEST_F(TreeFixture, FifosAreReportedLikeLinksWithoutBeingOpened) {
  both("game.exe", "binary");
  expect("pipe.bin", "x");
  ASSERT_EQ(::mkfifo((folder() / "pipe.bin").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo((folder() / "stray").c_str(), 0644), 0);
  const TreeDiff diff = compare(true);  // hashing a FIFO would block forever
  // Only the listed pipe.bin is changed; `stray` has no manifest entry to differ from. Both are in
  // reparse and extra.
  EXPECT_EQ(diff.changed, Strings{"pipe.bin"});
  EXPECT_EQ(diff.reparse.size(), 2u);
  EXPECT_EQ(diff.extra.size(), 2u);
}

TEST_F(TreeFixture, AnUnknownFolderIsOneExtraEntryHoweverFullItIs) {
  both("data/a.bin", "a");
  put("mods/one.bin", "1");
  put("mods/deep/two.bin", "2");
  // `data` is known through data/a.bin and is therefore entered, so the extra entry is data/new
  // and not `data`; mods is unknown from the top, and its `deep` gets no entry of its own.
  put("data/new/three.bin", "3");
  put("stray.txt", "xyz");
  const TreeDiff diff = compare(false);
  Strings extras = rel_paths(diff);
  std::sort(extras.begin(), extras.end());
  EXPECT_EQ(extras, (Strings{"data/new", "mods", "stray.txt"}));
  for (const auto& e : diff.extra) {
    EXPECT_EQ(e.is_dir, e.rel_path != "stray.txt");
    EXPECT_FALSE(e.is_reparse);
    EXPECT_EQ(e.path, folder() / e.rel_path);
  }
}

TEST_F(TreeFixture, AnEmptyManifestMakesEveryTopEntryExtra) {
  put("a.bin", "a");
  put("dir/b.bin", "b");
  const TreeDiff diff = compare(true);
  // a.bin and `dir`; dir/b.bin is covered by its folder.
  EXPECT_EQ(diff.extra.size(), 2u);
  EXPECT_TRUE(diff.missing.empty());
}

TEST_F(TreeFixture, AFolderThatIsALinkOrAFileIsAllMissing) {
  expect("z.bin", "z");
  expect("a.bin", "a");
  zav_testkit::TempDir target;
  // No put() ran before, so the name is still free for the link.
  fs::create_directory_symlink(target.path(), folder());
  TreeDiff diff = compare(false);
  EXPECT_EQ(diff.missing, (Strings{"z.bin", "a.bin"}));  // manifest order
  // "." stands for the compared folder itself, which has no path relative to itself.
  EXPECT_EQ(diff.reparse, Strings{"."});
  EXPECT_TRUE(diff.extra.empty());

  // Removes the link and not its target, freeing the name for a regular file, which gets the same
  // verdict.
  fs::remove(folder());
  std::ofstream(folder()) << "file";
  diff = compare(true);
  EXPECT_EQ(diff.reparse, Strings{"."});
  EXPECT_EQ(diff.missing.size(), 2u);
}

TEST_F(TreeFixture, AMissingFolderIsAnErrorNotAResult) {
  expect("a.bin", "a");
  auto diff = compare_tree(zav_testkit::open_root_or_fail(root_.path()), folder(), files_, false);
  ASSERT_FALSE(diff.has_value());
  EXPECT_TRUE(diff.error().is_not_found());
  // scan_tree returns no error of its own here: the scan keeps it, and compare_scanned_tree hands
  // it out.
  TreeScanPtr scan = scan_tree(zav_testkit::open_root_or_fail(root_.path()), folder());
  auto judged = compare_scanned_tree(*scan, files_, false);
  ASSERT_FALSE(judged.has_value());
  EXPECT_TRUE(judged.error().is_not_found());
}

// Folders are scanned on several threads; what is reported, and in which
// order, is still that of one walk.
TEST_F(TreeFixture, AWideDeepTreeIsJudgedAsOneWalkWouldJudgeIt) {
  zav_testkit::TempDir outside;
  for (int d = 0; d < 24; ++d) {
    for (int f = 0; f < 6; ++f) {
      const std::string rel =
          "data/d" + std::to_string(d) + "/s" + std::to_string(f % 2) + "/f" + std::to_string(f);
      // d = 0, 4, 8, 12, 16, 20: six files of 20 bytes where 8 are expected, so quick mode sees
      // them by size.
      if (f == 5 && d % 4 == 0) {
        expect(rel, "expected");
        put(rel, "longer than expected");
      } else if (f == 4 && d % 5 == 0) {
        // d = 0, 5, 10, 15, 20: five missing files. Their folder s0 exists all the same, as f0 and
        // f2 are written there.
        expect(rel, "never written");
      } else {
        both(rel, rel);
      }
    }
    // d = 0, 6, 12, 18: four unknown folders, each a single extra entry despite its depth.
    if (d % 6 == 0) put("data/d" + std::to_string(d) + "/unknown/deep/x.bin", "x");
    if (d % 7 == 0) {
      // d = 0, 7, 14, 21: four links. The files written above have already made the folder that
      // takes them.
      fs::create_directory_symlink(outside.path(), folder() / ("data/d" + std::to_string(d)) / "l");
    }
  }
  const TreeDiff diff = compare(false);
  EXPECT_EQ(diff.changed.size(), 6u);
  EXPECT_EQ(diff.missing.size(), 5u);
  EXPECT_EQ(diff.reparse.size(), 4u);
  // Four unknown folders and four links, as a link counts as extra too.
  EXPECT_EQ(diff.extra.size(), 8u);
}

TEST(ListTreeFilesTest, ListsRegularFilesOnlyAndDoesNotEnterLinks) {
  zav_testkit::TempDir dir;
  zav_testkit::TempDir outside;
  std::ofstream(outside / "hidden") << "x";
  fs::create_directories(dir / "a" / "b");
  std::ofstream(dir / "top") << "1";
  std::ofstream(dir / "a" / "b" / "deep") << "2";
  fs::create_directory_symlink(outside.path(), dir / "a" / "link");
  // Left out of the list although its target is a regular file: the entry's own kind decides.
  fs::create_symlink(outside / "hidden", dir / "filelink");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);

  auto files = list_tree_files(dir.path());
  ASSERT_TRUE(files.has_value());
  // Sorted first, so the test does not depend on the order of the listing.
  std::vector<fs::path> sorted = *files;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<fs::path>{dir / "a" / "b" / "deep", dir / "top"}));

  EXPECT_FALSE(list_tree_files(dir / "absent").has_value());
}

}  // namespace
}  // namespace zav_launcher
