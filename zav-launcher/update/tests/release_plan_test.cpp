/*
 * Plans the fetch of one release against several retained states, and checks where each file's
 * content is to come from. A test publishes releases through the fixture's publisher, retains some
 * of them under a temporary root while filling in a State, then hands that root, the state and the
 * new manifest to plan_release. The resulting plan has three lists: downloads, copies from a
 * retained release, and duplicates of a file placed by the same plan. describe flattens them into
 * comparable rows, and the plan's own totals are checked against sums over the lists.
 */
#include "zav-launcher/update/release_plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "zav-launcher/update/tests/update_fixture.h"

namespace zav_launcher {
namespace {

using namespace zav_update_test;

// One planned file: where its content comes from.
struct Placed {
  std::string path;
  // For a reuse the release id is followed by a colon and the file's path inside that release, so
  // a wrong source file fails the comparison too.
  std::string from;  // "download", "reuse:<release id>" or "dup:<first path>"
  bool operator==(const Placed&) const = default;
};

// Rows keep the plan's order, downloads first, then reuses, then duplicates; expected lists must
// be written in that order because vectors compare element by element.
std::vector<Placed> describe(const ReleasePlan& plan, const fs::path& root) {
  std::vector<Placed> out;
  for (const zav_release::FileEntry& file : plan.download) out.push_back({file.path, "download"});
  for (const auto& job : plan.reuse) {
    // Purely textual: a source of <root>/versions/a/data/y.bin gives a/data/y.bin, whose first
    // component is the release id and whose remainder is the path, hence "reuse:a:data/y.bin".
    const fs::path rel = job.source.lexically_relative(root / "versions");
    out.push_back(
        {std::string(job.path), "reuse:" + rel.begin()->string() + ":" +
                                    rel.lexically_relative(*rel.begin()).generic_string()});
  }
  for (const auto& job : plan.duplicates) {
    out.push_back({std::string(job.path), "dup:" + std::string(job.source_path)});
  }
  return out;
}

// Each content has its own length, so a file counted under the wrong total shifts the byte sums.
const std::string kX = pattern(1000, 'a');
const std::string kY = pattern(2000, 'b');
const std::string kZ = pattern(3000, 'c');
const std::string kW = pattern(4000, 'd');

class ReleasePlanTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so both tests can publish releases named "f" and "n"
  // without meeting each other's.
  Publisher publisher;
  TempDir root{"zav-root"};
};

TEST_F(ReleasePlanTest, Table) {
  const Files active_files = {{"game.exe", kX}, {"data/y.bin", kY}};
  // kY sits under a different path in each release, and kZ is only here: a match has to be by
  // content, not by path.
  const Files fallback_files = {{"game.exe", kX}, {"data/z.bin", kZ}, {"old/y-copy.bin", kY}};
  const Published active = publisher.publish("a", 2, active_files);
  const Published fallback = publisher.publish("f", 1, fallback_files);
  const Files fresh_files = {{"game.exe", kX}, {"a/y.bin", kY}, {"b/z.bin", kZ}, {"c/w.bin", kW},
                             {"d/w.bin", kW},  {"e/x.bin", kX}, {"empty1", ""},  {"empty2", ""}};
  const Published fresh = publisher.publish("n", 3, fresh_files);

  struct Case {
    std::string name;
    std::function<void(State&)> setup;
    std::vector<Placed> expected;
  };
  auto both = [&](VersionStatus a, VersionStatus f) {
    // The statuses are captured by value because they are parameters of the outer lambda and are
    // gone once it returns; the rest refers to locals of the test body, which outlive every case.
    return [&, a, f](State& state) {
      retain(publisher, root.path(), state, active, active_files, a);
      retain(publisher, root.path(), state, fallback, fallback_files, f);
      state.active = "a";
      state.fallback = "f";
    };
  };
  // The manifest lists its files in byte order: a/y.bin b/z.bin c/w.bin d/w.bin
  // e/x.bin empty1 empty2 game.exe.
  const std::vector<Placed> duplicates = {
      {"d/w.bin", "dup:c/w.bin"}, {"empty2", "dup:empty1"}, {"game.exe", "dup:e/x.bin"}};
  // The duplicates are the same in every case, since repeats within the new release are settled by
  // its own first copy wherever that copy comes from.
  auto with_duplicates = [&](std::vector<Placed> placed) {
    placed.insert(placed.end(), duplicates.begin(), duplicates.end());
    return placed;
  };
  const std::vector<Placed> all_downloaded = with_duplicates({{"a/y.bin", "download"},
                                                              {"b/z.bin", "download"},
                                                              {"c/w.bin", "download"},
                                                              {"e/x.bin", "download"},
                                                              {"empty1", "download"}});
  const std::vector<Case> cases = {
      {"nothing retained: first of each content downloaded, repeats are duplicates", [](State&) {},
       all_downloaded},
      {"active wins over fallback; fallback serves what only it has",
       both(VersionStatus::kGood, VersionStatus::kGood),
       with_duplicates({{"c/w.bin", "download"},
                        {"empty1", "download"},
                        {"a/y.bin", "reuse:a:data/y.bin"},
                        {"b/z.bin", "reuse:f:data/z.bin"},
                        {"e/x.bin", "reuse:a:game.exe"}})},
      {"a bad release serves, a repairing one does not",
       both(VersionStatus::kRepairing, VersionStatus::kBad),
       with_duplicates({{"c/w.bin", "download"},
                        {"empty1", "download"},
                        {"a/y.bin", "reuse:f:old/y-copy.bin"},
                        {"b/z.bin", "reuse:f:data/z.bin"},
                        {"e/x.bin", "reuse:f:game.exe"}})},
      {"a staging release does not serve", both(VersionStatus::kStaging, VersionStatus::kStaging),
       all_downloaded},
      {"the release being planned is not its own source",
       [&](State& state) {
         // The root holds every file of "n" as a good, active release, so without the exclusion
         // these rows would be reuses from "n".
         retain(publisher, root.path(), state, fresh, fresh_files, VersionStatus::kGood);
         state.active = "n";
       },
       all_downloaded},
      {"fallback whose cached manifest is gone: skipped, active still used",
       [&](State& state) {
         // Both releases must be retained first, so that there is a manifest to remove; the
         // fallback's b/z.bin then becomes a download.
         both(VersionStatus::kGood, VersionStatus::kGood)(state);
         fs::remove(root.path() / "meta" / "f" / "manifest.json");
       },
       with_duplicates({{"b/z.bin", "download"},
                        {"c/w.bin", "download"},
                        {"empty1", "download"},
                        {"a/y.bin", "reuse:a:data/y.bin"},
                        {"e/x.bin", "reuse:a:game.exe"}})},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An emptied root and a new State keep releases retained by one case from serving the next.
    fs::remove_all(root.path());
    fs::create_directories(root.path());
    State state;
    c.setup(state);
    const ReleasePlan plan =
        plan_release(RootFs::open(root.path()).value(), state, publisher.key(), fresh.manifest);
    EXPECT_EQ(describe(plan, root.path()), c.expected);

    std::uint64_t download_bytes = 0, reuse_bytes = 0;
    for (const zav_release::FileEntry& file : plan.download) download_bytes += file.size;
    for (const auto& job : plan.reuse) reuse_bytes += job.size;
    // Duplicates count as reused bytes. With both releases good, reuses give 2000 + 3000 + 1000
    // and duplicates 4000 + 0 + 1000, so 11000 reused and 4000 downloaded.
    for (const auto& job : plan.duplicates) reuse_bytes += job.size;
    EXPECT_EQ(plan.download_bytes, download_bytes);
    EXPECT_EQ(plan.reuse_bytes, reuse_bytes);
    EXPECT_EQ(plan.reuse_files, plan.reuse.size() + plan.duplicates.size());
    // No file is dropped or planned twice: with nothing retained, 5 downloads and 3 duplicates
    // make up the 8 files of the manifest.
    EXPECT_EQ(plan.download.size() + plan.reuse_files, fresh.manifest.files.size());
  }
}

TEST_F(ReleasePlanTest, UnusableCandidateIsLoggedOnceAndPlanLineShowsTheCounts) {
  const Files files = {{"game.exe", kX}};
  const Published fallback = publisher.publish("f", 1, files);
  const Published fresh = publisher.publish("n", 2, {{"game.exe", kX}, {"copy.bin", kX}});
  State state;
  retain(publisher, root.path(), state, fallback, files, VersionStatus::kGood);
  state.fallback = "f";
  // Only the recorded digest is changed; the release's files stay in place, so the refusal comes
  // from the mismatch alone.
  state.versions["f"].manifest_sha256 = fresh.sha256;  // not what the cache holds

  testing::internal::CaptureStdout();
  const ReleasePlan plan =
      plan_release(RootFs::open(root.path()).value(), state, publisher.key(), fresh.manifest);
  // The reason for skipping goes to the log under the root, and standard output stays empty.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  const std::string log = log_text(root.path());
  EXPECT_NE(log.find(" reuse from f skipped: meta/f/manifest.json does not have the SHA-256 "
                     "recorded in state\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
  // copy.bin sorts before game.exe, so it is the download and game.exe its duplicate, 1000 bytes
  // each. Had "f" served, download_files would be 0.
  EXPECT_EQ(plan_line("n", plan),
            "phase=plan release=n reuse_files=1 reuse_bytes=1000 download_files=1 "
            "download_bytes=1000");
}

}  // namespace
}  // namespace zav_launcher
