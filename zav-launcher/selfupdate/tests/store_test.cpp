/*
 * Checks the files a launcher self-update keeps on disk: the paths built around the executable,
 * the JSON store of trust, accepted build, bad builds and strikes, and the pending record of a
 * staged update. Tests that touch the disk work in their own temporary folder, usually writing raw
 * text, calling the loader or updater, then comparing the parsed value or the exact bytes. Store
 * calls share state only through the file, so the order of calls within a test matters. The last
 * test runs its save in a child process where folder flushes fail, and reads the result back in
 * the parent.
 */
#include "zav-launcher/selfupdate/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "testkit/cpp/child_role.h"
#include "testkit/cpp/preload.h"
#include "testkit/cpp/self_exec.h"
#include "testkit/cpp/temp_dir.h"

namespace zav_launcher {
namespace {

namespace fs = std::filesystem;
using zav_testkit::slurp;

// The stream is a temporary, destroyed at the end of the statement, so the text is flushed and
// closed before a loader opens the file. Binary mode keeps line endings and the byte count as
// given, which the size limit test relies on.
void write_store_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(UpdatePaths, SuffixesGoAfterTheWholeFileName) {
  const auto paths = launcher_update_paths("/L/X.exe");
  EXPECT_EQ(paths.exe, "/L/X.exe");
  EXPECT_EQ(paths.new_, "/L/X.exe.new");
  EXPECT_EQ(paths.new_part, "/L/X.exe.new.part");
  EXPECT_EQ(paths.old, "/L/X.exe.old");
  EXPECT_EQ(paths.bad, "/L/X.exe.bad");
  EXPECT_EQ(paths.update_json, "/L/X.exe.update.json");
  // The build's sequence number is part of the marker name, so markers of different builds never
  // share a file.
  EXPECT_EQ(healthy_marker_path(paths, 12), "/L/X.exe.healthy-12");
  EXPECT_EQ(launcher_store_path("/data", launcher_channel_name("live")),
            "/data/launcher-update-launcher-live.json");
  // Bytes of a multi-byte name are kept exactly.
  EXPECT_EQ(path_with_suffix("/L/\xF0\x9F\x98\x80", ".new").string(), "/L/\xF0\x9F\x98\x80.new");
}

TEST(UpdatePaths, MarkerIsWrittenEmptyOverAnOldOne) {
  zav_testkit::TempDir dir;
  const auto paths = launcher_update_paths(dir / "X.exe");
  // The four old bytes make the size check below meaningful: a marker that was only opened or
  // appended to would not end up at 0 bytes.
  write_store_file(healthy_marker_path(paths, 9), "junk");
  ASSERT_TRUE(write_healthy_marker(paths, 9));
  EXPECT_EQ(fs::file_size(healthy_marker_path(paths, 9)), 0u);
  EXPECT_TRUE(remove_file_quietly(healthy_marker_path(paths, 9)));
  // The result tells whether a file was removed, so a second call on the same path returns false.
  EXPECT_FALSE(remove_file_quietly(healthy_marker_path(paths, 9)));
}

TEST(Store, AbsentIsEmptyAndSavesFourKeysInOrder) {
  zav_testkit::TempDir dir;
  // Neither parent folder exists yet: loading must treat that as an absent store, and saving must
  // create both.
  const fs::path path = dir / "nested" / "folder" / "launcher-update-launcher-live.json";
  auto store = load_store(path);
  ASSERT_TRUE(store);
  EXPECT_EQ(*store, Store{});
  ASSERT_TRUE(save_store(*store, path));
  EXPECT_EQ(slurp(path), R"({"trust":"","accepted":null,"bad":[],"strikes":[]})");
  // No temporary sibling may be left behind once the save has returned.
  EXPECT_FALSE(fs::exists(path.string() + ".zav-tmp"));
}

TEST(Store, ReadsLenientlyInShapeStrictlyInType) {
  struct Case {
    std::string text;
    // Rejected text is not a load error: load_store still succeeds and yields a default Store. A
    // repeated key, a string in a number list, an accepted object without its hash and text after
    // the closing brace each discard the whole store, while null or missing keys just take their
    // defaults.
    std::optional<Store> expected;  // none: reads as the empty store
  } cases[] = {
      {R"({"trust":"k u","accepted":{"seq":4,"sha256":"ab"},"strikes":[9],"extra":{"x":[1]}})",
       Store{"k u", StoreAccepted{4, "ab"}, {}, {9}}},
      {R"({"trust":null,"accepted":null,"bad":null})", Store{}},
      {R"({"bad":[1],"bad":[2]})", std::nullopt},
      {R"({"bad":["1"]})", std::nullopt},
      {R"({"accepted":{"seq":4}})", std::nullopt},
      {R"({"trust":""} x)", std::nullopt},
      {R"({"trust":"a"} )"
       "\r\n\t",
       Store{"a", std::nullopt, {}, {}}},
      {"not json", std::nullopt},
  };
  zav_testkit::TempDir dir;
  for (const auto& c : cases) {
    write_store_file(dir / "s.json", c.text);
    auto store = load_store(dir / "s.json");
    ASSERT_TRUE(store) << c.text;
    EXPECT_EQ(*store, c.expected.value_or(Store{})) << c.text;
  }
  // The undeclared key is gone after the next save.
  write_store_file(dir / "s.json", cases[0].text);
  // The first case has no "bad" key, yet the saved form carries an empty list for it, because a
  // save writes all four keys.
  ASSERT_TRUE(save_store(*load_store(dir / "s.json"), dir / "s.json"));
  EXPECT_EQ(slurp(dir / "s.json"),
            R"({"trust":"k u","accepted":{"seq":4,"sha256":"ab"},"bad":[],"strikes":[9]})");
}

TEST(Store, OversizedFileIsAnErrorAndStrikesWriteNothing) {
  zav_testkit::TempDir dir;
  const fs::path path = dir / "s.json";
  // The JSON around the value takes 12 bytes, 10 before it and 2 after, so 16373 letters give
  // 16385 bytes, one over the limit.
  std::string text = R"({"trust":")" + std::string(16385 - 12, 'a') + R"("})";
  ASSERT_EQ(text.size(), 16385u);
  write_store_file(path, text);
  EXPECT_FALSE(load_store(path));
  // An unreadable store is left alone. Treating it as empty would let the strike or the bad mark
  // overwrite its contents, which the byte comparison below would show.
  EXPECT_FALSE(record_strike(path, 9));
  mark_bad(path, 9);
  EXPECT_EQ(slurp(path), text);
  // 16384 bytes are still a store.
  text = R"({"trust":")" + std::string(16384 - 12, 'a') + R"("})";
  write_store_file(path, text);
  EXPECT_TRUE(load_store(path));
}

TEST(Store, SecondStrikeMarksBadAndListsKeepTheLast32) {
  zav_testkit::TempDir dir;
  const fs::path path = dir / "s.json";
  // The file does not exist yet, so the first strike also creates the store. The result turns true
  // only when the same build gets its second strike, which also puts it in the bad list.
  EXPECT_FALSE(record_strike(path, 9));
  EXPECT_EQ(load_store(path)->strikes, std::vector<std::uint64_t>{9});
  EXPECT_TRUE(load_store(path)->bad.empty());
  EXPECT_TRUE(record_strike(path, 9));
  EXPECT_EQ(load_store(path)->strikes, (std::vector<std::uint64_t>{9, 9}));
  EXPECT_EQ(load_store(path)->bad, std::vector<std::uint64_t>{9});

  // Marking a listed build again rewrites the file without a second entry.
  write_store_file(path, R"({"bad":[9]})");
  mark_bad(path, 9);
  EXPECT_EQ(slurp(path), R"({"trust":"","accepted":null,"bad":[9],"strikes":[]})");

  fs::remove(path);
  // Each number is struck once, so none reaches a second strike. The 33 entries, 100 to 132,
  // exceed the cap of 32 by one, so 100 is dropped and 101 becomes the front; marking 200 to 232
  // likewise drops 200.
  for (std::uint64_t seq = 100; seq < 133; ++seq) EXPECT_FALSE(record_strike(path, seq));
  for (std::uint64_t seq = 200; seq < 233; ++seq) mark_bad(path, seq);
  const Store store = *load_store(path);
  ASSERT_EQ(store.strikes.size(), 32u);
  EXPECT_EQ(store.strikes.front(), 101u);
  EXPECT_EQ(store.strikes.back(), 132u);
  ASSERT_EQ(store.bad.size(), 32u);
  EXPECT_EQ(store.bad.front(), 201u);
}

TEST(Pending, RequiredFieldsDefaultsAndWrittenForm) {
  const std::string hash(64, 'a');
  struct Case {
    std::string text;
    // None means the record is refused, with no fallback to defaults as in the store. Only the two
    // counters may be missing or null, reading as 0; a missing size, a malformed hash or a
    // repeated key, even with an equal value, refuses it. The attempts value 4294967296 is 2^32,
    // one more than 32 unsigned bits can hold.
    std::optional<Pending> expected;
  } cases[] = {
      {R"({"seq":9,"version":"0.7","sha256":")" + hash + R"(","size":5})",
       Pending{9, "0.7", hash, 5, 0, 0}},
      {R"({"seq":9,"version":"0.7","sha256":")" + hash +
           R"(","size":5,"attempts":null,"trials":2,"x":1})",
       Pending{9, "0.7", hash, 5, 0, 2}},
      {R"({"seq":9,"version":"0.7","sha256":")" + hash + R"("})", std::nullopt},
      {R"({"seq":9,"version":"0.7","sha256":"AB","size":5})", std::nullopt},
      {R"({"seq":9,"version":"0.7","sha256":")" + hash + R"(","size":5,"attempts":4294967296})",
       std::nullopt},
      {R"({"seq":9,"seq":9,"version":"0.7","sha256":")" + hash + R"(","size":5})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_pending(c.text), c.expected) << c.text;

  zav_testkit::TempDir dir;
  const auto paths = launcher_update_paths(dir / "X.exe");
  EXPECT_FALSE(load_pending(paths));
  ASSERT_TRUE(save_pending(paths.update_json, Pending{9, "0.7", hash, 5, 1, 2}));
  EXPECT_EQ(slurp(paths.update_json), R"({"seq":9,"version":"0.7","sha256":")" + hash +
                                          R"(","size":5,"attempts":1,"trials":2})");
  EXPECT_EQ(load_pending(paths), (Pending{9, "0.7", hash, 5, 1, 2}));
  // The comparison is by sequence number: the record holds 9, so 10 differs and 9 does not.
  EXPECT_TRUE(pending_differs(*load_pending(paths), 10));
  EXPECT_FALSE(pending_differs(*load_pending(paths), 9));

  // Gives remove_staged a staged executable to delete along with the record saved above.
  write_store_file(paths.new_, "MZ");
  remove_staged(paths);
  EXPECT_FALSE(fs::exists(paths.update_json));
  EXPECT_FALSE(fs::exists(paths.new_));
  remove_staged(paths);  // absent files are no error
}

// Saves a store with every flush of its folder failing (the test's preload).
ZAV_CHILD_ROLE(StoreChild, SaveWithFailingFlush) {
  // Needs ZAV_TEST_DIR from the parent test, since a null from getenv cannot form a path.
  const fs::path path = fs::path(std::getenv("ZAV_TEST_DIR")) / "data" / "store.json";
  auto saved = save_store(Store{"k u", std::nullopt, {}, {9}}, path);
  ASSERT_TRUE(saved) << saved.error();
}

// A store renamed into place counts as saved, as the pending record does,
// although the folder's flush failed: every process reads it already, and
// an update pass must not fail on it.
TEST(Store, ASaveIsJudgedByItsRename) {
  zav_testkit::TempDir dir;
  fs::create_directories(dir / "data");
  // A preloaded library takes effect when a process starts, so the faulty flush needs a child
  // process and leaves the parent's own file calls untouched.
  auto environment = zav_testkit::preload_environment("libfs_faults.so");
  environment["ZAV_TEST_DIR"] = dir.path().string();
  environment["ZAV_PRELOAD_FSYNC_EIO"] = dir.path().filename().string() + "/data";
  environment["ZAV_PRELOAD_FAULT_MARK"] = (dir / "flush-failed").string();
  zav_testkit::SelfExec child("StoreChild.SaveWithFailingFlush", "save", environment);
  EXPECT_EQ(child.wait(), 0) << child.out() << child.err();
  // Without this mark the test could pass with no fault injected at all, proving nothing about a
  // failed flush.
  EXPECT_TRUE(fs::exists(dir / "flush-failed")) << "no flush failed";
  EXPECT_EQ(load_store(dir / "data" / "store.json")->strikes, std::vector<std::uint64_t>{9});
}

}  // namespace
}  // namespace zav_launcher
