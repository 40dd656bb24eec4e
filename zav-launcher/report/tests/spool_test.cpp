/*
 * Checks the folder where crash events wait to be sent. Spooling derives an event's file name from
 * a hash of its identity, so a repeated event meets the file of the first and is dropped, and a
 * full folder drops new events without an error. Listing returns the .json entries in sorted
 * order. The tests also cover leftovers of killed writers, links placed under an event's name, and
 * several processes writing at once.
 */
#include "zav-launcher/report/spool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "testkit/cpp/child_process.h"
#include "testkit/cpp/child_role.h"
#include "testkit/cpp/self_exec.h"
#include "testkit/cpp/temp_dir.h"
#include "zav-release/object_store.h"

namespace zav_launcher {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using zav_testkit::read_text;
using zav_testkit::write_text;

// The time and the frames are not part of the identity, so two events with the same message but
// different times share one file name.
json event(const std::string& message, long time = 1) {
  return json{{"source", "launcher"},
              {"message", message},
              {"occurred_at", time},
              {"exception", {{"type", "panic"}, {"value", message}, {"frames", json::array()}}}};
}

// Sorted because a directory is read in no fixed order. Temporaries with a leading dot are
// included, which the tests on leftovers rely on.
std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir))
    out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class SpoolTest : public ::testing::Test {
 protected:
  // The parent folder does not exist at first, so the first spooled event has to create the whole
  // path.
  fs::path spool() const { return dir_ / "data" / "crash-spool"; }
  zav_testkit::TempDir dir_{"zav-spool"};
};

TEST_F(SpoolTest, IdentityText) {
  // Source, message and exception type, each written as JSON and joined by line feeds. A missing
  // part becomes null.
  EXPECT_EQ(spool_identity(event("boom")), "\"launcher\"\n\"boom\"\n\"panic\"");
  // A line feed inside a message is escaped, so it cannot be mistaken for the separator between
  // two parts.
  EXPECT_EQ(spool_identity(json{{"message", "a\"b\n"}}), "null\n\"a\\\"b\\n\"\nnull");
  EXPECT_EQ(spool_identity(json{{"source", "launcher"}, {"exception", json::object()}}),
            "\"launcher\"\nnull\nnull");
  EXPECT_EQ(
      spool_identity(json{{"source", 5}, {"message", nullptr}, {"exception", {{"type", true}}}}),
      "5\nnull\ntrue");
  // The file name is the first 16 hex digits of the hash, which is 64 bits, followed by .json.
  const std::string identity = spool_identity(event("boom"));
  EXPECT_EQ(spool_file_name(event("boom")),
            zav_release::sha256_hex(identity).substr(0, 16) + ".json");
}

TEST_F(SpoolTest, TheFirstEventOfAnIdentityWins) {
  ASSERT_TRUE(spool_event(spool(), event("boom", 1)));
  // The second call reports success although it writes nothing; the check below finds the text
  // with time 1.
  ASSERT_TRUE(spool_event(spool(), event("boom", 2)));
  const auto files = names(spool());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0], spool_file_name(event("boom")));
  EXPECT_EQ(read_text(spool() / files[0]), event_json_text(event("boom", 1)));
  // The event itself contains no space, so one in the file would come from the JSON layout.
  EXPECT_EQ(read_text(spool() / files[0]).find(' '), std::string::npos);
}

TEST_F(SpoolTest, ThirtyTwoEntriesOfAnyKindFillIt) {
  fs::create_directories(spool() / "stray-folder");
  write_text(spool() / "notes.txt", "x");
  write_text(spool() / "UPPER.JSON", "{}");
  // With the folder and the two files above, 28 events make 31 entries, which leaves room for
  // exactly one more.
  for (int i = 0; i < 28; ++i) ASSERT_TRUE(spool_event(spool(), event("e" + std::to_string(i))));
  EXPECT_EQ(names(spool()).size(), 31u);
  ASSERT_TRUE(spool_event(spool(), event("thirty-second")));
  EXPECT_EQ(names(spool()).size(), 32u);
  // The 33rd entry is dropped, and that still counts as success for the caller.
  ASSERT_TRUE(spool_event(spool(), event("dropped")));
  EXPECT_EQ(names(spool()).size(), 32u);
  EXPECT_FALSE(fs::exists(spool() / spool_file_name(event("dropped"))));

  const auto listed = list_spool(spool());
  // The 28 events and the thirty-second one; the folder, the text file and the name in capitals
  // are not listed.
  EXPECT_EQ(listed.size(), 29u);
  EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end()));
  for (const auto& path : listed) EXPECT_EQ(path.extension(), ".json") << path;
}

// Writes killed mid-flush leave temporaries behind: those of a writer that is
// gone are removed, and no temporary fills the folder.
TEST_F(SpoolTest, TemporariesAreNeverCountedAndStaleOnesGo) {
  fs::create_directories(spool());
  const std::string dead_pid = "2147483647";  // above any pid_max
  // Forty leftovers are more than the limit of 32, so the event below could not be stored if they
  // were counted.
  for (int i = 0; i < 40; ++i) {
    write_text(spool() / ("." + spool_file_name(event("k" + std::to_string(i))) + "." + dead_pid +
                          "." + std::to_string(i) + ".tmp"),
               "{\"source\":");
  }
  // A writer that still runs (pid 1 always does) keeps its temporary.
  const std::string live = "." + spool_file_name(event("live")) + ".1.0.tmp";
  write_text(spool() / live, "{");
  // These 31 files do count, so there is one free place for the event.
  for (int i = 0; i < 31; ++i) write_text(spool() / ("other" + std::to_string(i)), "x");

  ASSERT_TRUE(spool_event(spool(), event("after the kills")));
  EXPECT_TRUE(fs::exists(spool() / spool_file_name(event("after the kills"))));
  std::vector<std::string> left = names(spool());
  // The 31 other files, the new event and the temporary of the running writer; all forty leftovers
  // are gone.
  EXPECT_EQ(left.size(), 33u);
  EXPECT_TRUE(std::find(left.begin(), left.end(), live) != left.end());
  for (const std::string& name : left) EXPECT_EQ(name.find(dead_pid), std::string::npos) << name;

  ASSERT_TRUE(spool_event(spool(), event("dropped")));
  EXPECT_FALSE(fs::exists(spool() / spool_file_name(event("dropped"))));
}

TEST_F(SpoolTest, ListingFilterAndFailures) {
  // A spool that was never created lists as empty instead of failing.
  EXPECT_TRUE(list_spool(spool()).empty());
  fs::create_directories(spool());
  write_text(spool() / "b.json", "{}");
  write_text(spool() / "a.json", "{}");
  write_text(spool() / "c.JSON", "{}");
  write_text(spool() / "d.json.txt", "{}");
  // A name that is only .json has no extension in the terms of the filesystem library, so it is
  // not listed.
  write_text(spool() / ".json", "{}");
  fs::create_directories(spool() / "e.json");  // the type is not examined
  EXPECT_EQ(list_spool(spool()),
            (std::vector<fs::path>{spool() / "a.json", spool() / "b.json", spool() / "e.json"}));

  write_text(dir_ / "file", "x");
  // The parent is a regular file, so the folder cannot be created, and here the caller does get an
  // error.
  const auto blocked = spool_event(dir_ / "file" / "crash-spool", event("x"));
  EXPECT_FALSE(blocked);
  // A planted link under the event's name is never written through.
  fs::create_directories(spool());
  // The link points to a file that does not exist; writing through it would create that file,
  // which the last check would notice.
  fs::create_symlink(dir_ / "outside.json", spool() / spool_file_name(event("linked")));
  EXPECT_TRUE(spool_event(spool(), event("linked")));
  EXPECT_FALSE(fs::exists(dir_ / "outside.json"));
}

// Child role: spools a batch of distinct events and one shared one.
ZAV_CHILD_ROLE(SpoolTest, ChildSpools) {
  // Both variables must be set by the parent, since a null pointer can make neither a path nor a
  // string.
  const fs::path dir = std::getenv("ZAV_TEST_SPOOL");
  const std::string who = std::getenv("ZAV_TEST_WHO");
  // Eight children with 12 events each, and one shared by all, give 97 identities for 32 places.
  for (int i = 0; i < 12; ++i) {
    json e = event("process " + who + " event " + std::to_string(i));
    e["padding"] = std::string(20000, 'p');  // big enough that a torn write would show
    (void)spool_event(dir, e);
    (void)spool_event(dir, event("shared"));
  }
}

TEST_F(SpoolTest, ConcurrentWritersLeaveWholeFiles) {
  std::vector<std::unique_ptr<zav_testkit::SelfExec>> children;
  for (int i = 0; i < 8; ++i) {
    children.push_back(std::make_unique<zav_testkit::SelfExec>(
        "SpoolTest.ChildSpools", "spool",
        std::map<std::string, std::optional<std::string>>{{"ZAV_TEST_SPOOL", spool().string()},
                                                          {"ZAV_TEST_WHO", std::to_string(i)}}));
  }
  for (auto& child : children) {
    const int status = child->wait();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << child->err();
  }
  const auto entries = names(spool());
  // There are more identities than places, so the folder has to be full in the end.
  EXPECT_GE(entries.size(), 32u);
  EXPECT_LE(entries.size(), 32u + 8u);  // racing writers may pass the limit by a few
  for (const auto& name : entries) {
    ASSERT_TRUE(name.ends_with(".json")) << "left behind: " << name;
    // Parsing without exceptions gives a discarded value for a torn file, so the failure can name
    // it.
    const json parsed = json::parse(read_text(spool() / name), nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << name;
    // Working out the name again from the content shows that the file holds the event it was named
    // for.
    EXPECT_EQ(name, spool_file_name(parsed));
  }
}

}  // namespace
}  // namespace zav_launcher
