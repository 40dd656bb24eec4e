/*
 * Builds a root with kept releases, leftovers and unfinished writes, runs collect_garbage on it
 * with a matching state, and compares what is left on disk with the report. The fixture lays out
 * the folders and leftover_state() says which of them are still referenced, so the two must be
 * changed together. Two tests start this binary again as a child with a fault point set; the child
 * works on the parent's root, and the parent then checks what it left.
 */
#include "zav-launcher/releases/garbage_collection.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <set>

#include "testkit/cpp/open_root.h"
#include "testkit/cpp/self_exec.h"
#include "zav-launcher/fsx/compare_tree.h"
#include "zav-launcher/fsx/seal.h"
#include "zav-launcher/update/tests/update_fixture.h"

namespace zav_launcher {
namespace {

using namespace zav_update_test;

using Names = std::set<std::string>;

// Lists only the top level. A missing folder sets the error code and gives an empty set, so a
// comparison with Names{} holds for an empty folder and a missing one alike.
Names names_in(const fs::path& folder) {
  Names names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec))
    names.insert(entry.path().filename());
  return names;
}

// A sealed release folder of two read-only files.
void sealed_release(const fs::path& root, const std::string& id) {
  write_file(root / "versions" / id / "game.exe", "client " + id);
  write_file(root / "versions" / id / "data" / "a.bin", "data " + id);
  // Sealed only after both files are written. The manifest lies under meta, outside the sealed
  // tree, and stays writable.
  ASSERT_TRUE(mark_tree_readonly(zav_testkit::open_root_or_fail(root), root / "versions" / id));
  write_file(root / "meta" / id / "manifest.json", "{}");
}

// The state an update leaves after activating "b" (never launched) over the
// good release "a"; "c" was dropped from the state earlier.
State leftover_state() {
  State state;
  state.active = "b";
  state.fallback = "a";
  // The status decides about staging: "b" is complete, so staging/b is a leftover, while "d" is
  // still staging and keeps its folder. The hashes are mere filler of 64 characters.
  state.versions = {{"a", VersionEntry{std::string(64, '1'), VersionStatus::kGood}},
                    {"b", VersionEntry{std::string(64, '2'), VersionStatus::kComplete}},
                    {"d", VersionEntry{std::string(64, '3'), VersionStatus::kStaging}}};
  return state;
}

class GarbageCollectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set only for a child started by a test below. It must take the parent's root as it stands:
    // building it again would undo the scene, and own_root_ stays empty because the folder belongs
    // to the parent.
    if (const char* given = std::getenv("ZAV_TEST_ROOT")) {
      root_ = given;
      return;
    }
    own_root_.emplace("zav-root");
    root_ = own_root_->path();
    for (const std::string id : {"a", "b", "c"}) sealed_release(root_, id);
    // "c" shares a file with the kept release "a", as a reused file does.
    fs::remove(root_ / "versions" / "c" / "data" / "a.bin");
    // Both names now lead to one inode, with one mode and the content "data a". Giving write
    // permission to c's name in order to delete it would unseal the file of "a" as well.
    fs::create_hard_link(root_ / "versions" / "a" / "data" / "a.bin",
                         root_ / "versions" / "c" / "data" / "a.bin");
    write_file(root_ / "meta" / "_channel.json", "{}");
    write_file(root_ / "meta" / "_channel.json.minisig", "sig");
    write_file(root_ / "staging" / "b" / "game.exe", "sealed since");
    write_file(root_ / "staging" / "d" / "game.exe", "being installed");
    write_file(root_ / "downloads" / "0123.part", "partial");
    write_file(root_ / "downloads" / "0123.part.json", "{}");
    write_file(root_ / "state.json.tmp", "{}");
  }

  std::optional<TempDir> own_root_;
  fs::path root_;
};

// Covers one full collection: what stays, the order of removal, the shared file, and a second run
// that has nothing to do.
TEST_F(GarbageCollectionTest, LeavesExactlyWhatTheStateReferences) {
  const GarbageReport report =
      collect_garbage(zav_testkit::open_root_or_fail(root_), leftover_state());

  EXPECT_EQ(names_in(root_ / "versions"), (Names{"a", "b"}));
  EXPECT_EQ(names_in(root_ / "staging"), (Names{"d"}));
  EXPECT_EQ(names_in(root_ / "meta"), (Names{"a", "b", "_channel.json", "_channel.json.minisig"}));
  EXPECT_EQ(names_in(root_ / "downloads"), Names{});
  EXPECT_FALSE(fs::exists(root_ / "state.json.tmp"));

  // In removal order: versions, staging, meta, downloads, then state.json.tmp.
  const std::vector<std::string> expected_sorted = {
      "downloads/0123.part", "downloads/0123.part.json", "meta/c",
      "staging/b",           "state.json.tmp",           "versions/c"};
  std::vector<std::string> removed = report.removed;
  // An assertion, since the indexed checks below need the entries to exist.
  ASSERT_EQ(removed.size(), expected_sorted.size());
  EXPECT_EQ(removed.front(), "versions/c");
  EXPECT_EQ(removed[1], "staging/b");
  EXPECT_EQ(removed[2], "meta/c");
  EXPECT_EQ(removed.back(), "state.json.tmp");
  // The order is checked before this sort, which destroys it. The two download entries have no
  // fixed order between them, so only the sorted comparison covers them.
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, expected_sorted);
  EXPECT_TRUE(report.left.empty());

  // The kept release's file that "c" shared is still sealed and whole.
  const fs::path shared = root_ / "versions" / "a" / "data" / "a.bin";
  // 0222 masks the write bits of owner, group and others: none may have come back while versions/c
  // was removed.
  EXPECT_EQ(stat_of(shared).st_mode & 0222, 0u);
  EXPECT_EQ(read_text(shared.string()), "data a");

  // A second collection finds nothing.
  const GarbageReport again =
      collect_garbage(zav_testkit::open_root_or_fail(root_), leftover_state());
  EXPECT_TRUE(again.removed.empty());
  EXPECT_TRUE(again.left.empty());
}

// At the names of the cache's unfinished writes only what the launcher
// leaves there goes: a folder of its files, a file; the player's entries of
// those names stay with everything in them.
TEST_F(GarbageCollectionTest, AtTheCachesUnfinishedNamesOnlyTheLaunchersGo) {
  // The first two entries have the launcher's shape and go. The others differ in kind or content:
  // a folder holding a subfolder, a file where a folder belongs, and two folders where a file
  // belongs, one of them empty.
  write_file(root_ / "meta" / ".tmp-r7" / "manifest.json", "{}");
  write_file(root_ / "meta" / "_channel.json.tmp", "{}");
  write_file(root_ / "meta" / ".tmp-r3" / "saves" / "slot1.sav", "the player's save");
  write_file(root_ / "meta" / ".tmp-r4", "the player's file");
  write_file(root_ / "meta" / "_news.json.tmp" / "notes.txt", "the player's notes");
  fs::create_directories(root_ / "meta" / "_empty.tmp");
  const GarbageReport report =
      collect_garbage(zav_testkit::open_root_or_fail(root_), leftover_state());
  EXPECT_EQ(names_in(root_ / "meta"),
            (Names{"a", "b", "_channel.json", "_channel.json.minisig", ".tmp-r3", ".tmp-r4",
                   "_news.json.tmp", "_empty.tmp"}));
  EXPECT_EQ(read_text((root_ / "meta" / ".tmp-r3" / "saves" / "slot1.sav").string()),
            "the player's save");
  EXPECT_EQ(read_text((root_ / "meta" / ".tmp-r4").string()), "the player's file");
  EXPECT_EQ(read_text((root_ / "meta" / "_news.json.tmp" / "notes.txt").string()),
            "the player's notes");
  for (const char* removed : {"meta/.tmp-r7", "meta/_channel.json.tmp"}) {
    EXPECT_NE(std::ranges::find(report.removed, removed), report.removed.end()) << removed;
  }
  // Entries passed over as the player's are not reported as left, unlike the staging folder in the
  // next test.
  EXPECT_TRUE(report.left.empty());
}

// A staging folder no longer listed goes, unless the player's entry stands
// at a temporary copy's name in it: then it stays whole, and the log says why.
TEST_F(GarbageCollectionTest, AStagingFolderWithThePlayersEntryAtATemporarysNameStays) {
  // write_file makes the parent folders, so x.bin.zav-tmp~ becomes a folder at a name where a
  // temporary file would be.
  write_file(root_ / "staging" / "b" / "data" / "x.bin.zav-tmp~" / "saves" / "slot1.sav",
             "the player's save");
  const GarbageReport report =
      collect_garbage(zav_testkit::open_root_or_fail(root_), leftover_state());
  EXPECT_EQ(read_text((root_ / "staging/b/data/x.bin.zav-tmp~/saves/slot1.sav").string()),
            "the player's save");
  // The report names the whole staging folder that was kept, while the log line gives the full
  // path of the entry that blocked it.
  EXPECT_EQ(report.left, std::vector<std::string>{"staging/b"});
  EXPECT_NE(log_text(root_).find(
                "gc left staging/b: " + (root_ / "staging/b/data/x.bin.zav-tmp~").string() +
                " is a folder with files in it, not the launcher's temporary copy; move them out "
                "and remove the folder\n"),
            std::string::npos)
      << log_text(root_);
}

TEST_F(GarbageCollectionTest, FallbackWithoutAnEntryStaysAndMissingFoldersAreQuiet) {
  State state = leftover_state();
  // Now only state.fallback names "a", and that alone must keep its release folder.
  state.versions.erase("a");
  fs::remove_all(root_ / "downloads");
  fs::remove(root_ / "state.json.tmp");
  const GarbageReport report = collect_garbage(zav_testkit::open_root_or_fail(root_), state);
  EXPECT_EQ(names_in(root_ / "versions"), (Names{"a", "b"}));
  // Compared unsorted, so the order counts too. The missing downloads folder and state.json.tmp
  // add no entries.
  EXPECT_EQ(report.removed, (std::vector<std::string>{"versions/c", "staging/b", "meta/c"}));
}

TEST_F(GarbageCollectionTest, ResumesAfterAStopPartWay) {
  // This branch runs in the child. The fault must kill it inside collect_garbage, so reaching the
  // next line is a failure.
  if (zav_testkit::child_role() == "gc-partial") {
    (void)collect_garbage(zav_testkit::open_root_or_fail(root_), leftover_state());
    ADD_FAILURE() << "gc-partial did not fire";
    return;
  }
  {
    zav_testkit::SelfExec child("GarbageCollectionTest.ResumesAfterAStopPartWay", "gc-partial",
                                {{"ZAV_FAULT", "gc-partial"}, {"ZAV_TEST_ROOT", root_.string()}});
    const int status = child.wait();
    // SIGKILL lets no destructor or cleanup run, so the root stays just as the stop left it.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << child.out() << child.err();
    EXPECT_EQ(child.err(), "zav-launcher: fault gc-partial\n");
  }
  // Exactly one of the two files of versions/c is gone; nothing else changed.
  auto left = list_tree_files(root_ / "versions" / "c");
  ASSERT_TRUE(left);
  // Either file may be the one that is gone; the test does not fix the order within a folder.
  EXPECT_EQ(left->size(), 1u);
  EXPECT_TRUE(fs::exists(root_ / "meta" / "c"));
  EXPECT_TRUE(fs::exists(root_ / "state.json.tmp"));
  EXPECT_EQ(stat_of(root_ / "versions" / "a" / "data" / "a.bin").st_mode & 0222, 0u);

  const GarbageReport report =
      collect_garbage(zav_testkit::open_root_or_fail(root_), leftover_state());
  EXPECT_EQ(names_in(root_ / "versions"), (Names{"a", "b"}));
  // The half-removed versions/c counts as one entry, with staging/b, meta/c, the two download
  // files and state.json.tmp: six in all.
  EXPECT_EQ(report.removed.size(), 6u);
  EXPECT_EQ(read_text((root_ / "versions" / "a" / "data" / "a.bin").string()), "data a");
}

TEST_F(GarbageCollectionTest, PartialPointNeverFiresForFilesAlone) {
  if (zav_testkit::child_role() == "gc-files") {
    const GarbageReport report =
        collect_garbage(zav_testkit::open_root_or_fail(root_), leftover_state());
    // The two part files and state.json.tmp. A failed check here makes the child exit with a
    // nonzero status, which the parent sees.
    EXPECT_EQ(report.removed.size(), 3u);
    return;
  }
  // Only the downloads and state.json.tmp are candidates.
  fs::remove_all(root_ / "versions" / "c");
  fs::remove_all(root_ / "meta" / "c");
  fs::remove_all(root_ / "staging" / "b");
  zav_testkit::SelfExec child("GarbageCollectionTest.PartialPointNeverFiresForFilesAlone",
                              "gc-files",
                              {{"ZAV_FAULT", "gc-partial"}, {"ZAV_TEST_ROOT", root_.string()}});
  const int status = child.wait();
  // A normal exit with 0 shows both that the fault did not kill the child and that its own count
  // held.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << child.out() << child.err();
  EXPECT_EQ(names_in(root_ / "downloads"), Names{});
  EXPECT_FALSE(fs::exists(root_ / "state.json.tmp"));
}

}  // namespace
}  // namespace zav_launcher
