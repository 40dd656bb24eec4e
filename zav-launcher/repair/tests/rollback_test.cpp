/*
 * Checks what a rollback does to a launcher root on disk. Tests fill a temporary root with
 * retained releases, set the active and fallback ids, save that state, then run the rollback
 * against the folder and compare the outcome with what was saved. State edited in the fixture
 * takes effect only once saved, because the rollback is handed the root path and not the in-memory
 * state. Between them the cases cover refused targets, a failed hash check, a target that is
 * already active, and the entries that survive a switch.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "zav-launcher/repair/repair.h"
#include "zav-launcher/repair/tests/retained_root.h"

namespace zav_launcher {
namespace {

namespace fs = std::filesystem;

using zav_repair_test::RetainedRoot;

// The releases share the bytes of data/a.pak, so retaining r2 with r1 as link source hard-links
// that file, while Game.exe differs and gets its own inode.
const zav_repair_test::Files kRollbackR1{{"Game.exe", "MZ one"}, {"data/a.pak", "pak a"}};
const zav_repair_test::Files kRollbackR2{{"Game.exe", "MZ two"}, {"data/a.pak", "pak a"}};
const zav_repair_test::Files kR3{{"Game.exe", "MZ three"}, {"data/a.pak", "pak a"}};

// Reopens the root on each call, so consecutive calls share only what is on disk. Gives back
// either the rollback's error or the members it put in the result object.
std::expected<nlohmann::json, CoreError> run_rollback(const RetainedRoot& fixture,
                                                      std::optional<std::string> to) {
  ResultObject result;
  auto done = rollback(RootFs::open(fixture.root()).value(), to, result);
  if (!done) return std::unexpected(done.error());
  return result.members();
}

// One refused rollback: how r1 is set up, what is asked for, and the exact error expected.
struct Refusal {
  const char* name;
  std::optional<VersionStatus> r1_status;  // none: r1 is not retained
  bool r1_is_fallback;
  // None leaves the choice of target to the saved fallback.
  std::optional<std::string> to;
  // Applied after saving, so state.json still lists r1 as good while its folder is gone.
  bool remove_r1_folder;
  ErrorClass error_class;
  std::string message;
};

TEST(RollbackTest, RefusalsLeaveTheRootUntouched) {
  // The accepted status depends on how the target is chosen: a complete r1 is refused when named
  // with --to, yet StateAfterARollback accepts a complete r1 as the fallback.
  const std::vector<Refusal> rows = {
      {"no fallback", std::nullopt, false, std::nullopt, false, ErrorClass::kUsage,
       "no fallback version is retained"},
      {"--to a complete release", VersionStatus::kComplete, false, "r1", false, ErrorClass::kUsage,
       "r1 is not a retained good version"},
      {"--to a good release without its folder", VersionStatus::kGood, false, "r1", true,
       ErrorClass::kUsage, "r1 is not a retained good version"},
      {"--to an unknown release", std::nullopt, false, "../r1", false, ErrorClass::kUsage,
       "../r1 is not a retained good version"},
      {"a bad fallback", VersionStatus::kBad, true, std::nullopt, false, ErrorClass::kUsage,
       "r1 is bad; only a good or complete version can be rolled back to"},
      {"a repairing fallback", VersionStatus::kRepairing, true, std::nullopt, false,
       ErrorClass::kUsage,
       "r1 is repairing; only a good or complete version can be rolled back to"},
  };
  for (const Refusal& row : rows) {
    SCOPED_TRACE(row.name);
    RetainedRoot fixture;
    if (row.r1_status) fixture.retain("r1", 1, kRollbackR1, *row.r1_status);
    // When r1 was not retained there is nothing to link from, and r2 gets its own copy of
    // data/a.pak.
    fixture.retain("r2", 2, kRollbackR2, VersionStatus::kGood, "r1");
    fixture.state().active = "r2";
    if (row.r1_is_fallback) fixture.state().fallback = "r1";
    fixture.save();
    if (row.remove_r1_folder) fs::remove_all(fixture.version("r1"));
    const std::string before = fixture.state_bytes();

    auto result = run_rollback(fixture, row.to);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), core_error(row.error_class, row.message));
    EXPECT_EQ(fixture.state_bytes(), before);
    // A refusal must come before anything is logged, not just before the state is saved.
    EXPECT_FALSE(fs::exists(fixture.root() / "logs/launcher.log"));
  }
}

// A fallback marked good in the state is still hashed before the switch, and a mismatch leaves the
// state bytes as they were.
TEST(RollbackTest, FallbackWithOneFlippedByteFailsTheFullHashCheck) {
  RetainedRoot fixture;
  fixture.retain("r1", 1, kRollbackR1, VersionStatus::kGood);
  fixture.retain("r2", 2, kRollbackR2, VersionStatus::kGood, "r1");
  fixture.state().active = "r2";
  fixture.state().fallback = "r1";
  fixture.save();
  // Same size, one byte different: only hashing finds it.
  zav_repair_test::replace_file(fixture.file("r1", "Game.exe"), "MZ onE");
  const std::string before = fixture.state_bytes();

  auto result = run_rollback(fixture, std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            core_error(ErrorClass::kVerification,
                       "r1 fails the full hash check (missing=0 changed=1 extra=0 reparse=0); run "
                       "repair --version r1 --full"));
  EXPECT_EQ(fixture.state_bytes(), before);
}

TEST(RollbackTest, ToTheActiveReleaseChecksItAndWritesNothing) {
  RetainedRoot fixture;
  fixture.retain("r1", 1, kRollbackR1, VersionStatus::kGood);
  fixture.state().active = "r1";
  fixture.save();
  const auto before = zav_repair_test::stat_of(fixture.root() / "state.json");

  auto result = run_rollback(fixture, "r1");
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ((*result)["outcome"], "unchanged");
  EXPECT_EQ((*result)["release"], "r1");
  // An equal inode shows that state.json was not replaced by a new file; equal bytes alone could
  // not rule out a save of the same state.
  EXPECT_EQ(zav_repair_test::stat_of(fixture.root() / "state.json").st_ino, before.st_ino);
  EXPECT_FALSE(fs::exists(fixture.root() / "logs/launcher.log"));

  // Being active already does not skip the check: "pak A" has the length of "pak a", so the
  // content has to be read to notice the change.
  zav_repair_test::replace_file(fixture.file("r1", "data/a.pak"), "pak A");
  result = run_rollback(fixture, "r1");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error_class, ErrorClass::kVerification);
}

// The active and fallback pair goes from r2, r1 to r1, r2 and back, which works because the good
// release being left is saved as the next fallback.
TEST(RollbackTest, TwoRollbacksInARowSwapBack) {
  RetainedRoot fixture;
  fixture.retain("r1", 1, kRollbackR1, VersionStatus::kGood);
  fixture.retain("r2", 2, kRollbackR2, VersionStatus::kGood, "r1");
  fixture.state().active = "r2";
  fixture.state().fallback = "r1";
  fixture.save();

  auto first = run_rollback(fixture, std::nullopt);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ((*first)["outcome"], "rolled-back");
  EXPECT_EQ((*first)["release"], "r1");
  // Read from disk, since the fixture's own state still holds what the test saved before the
  // rollback.
  State state = fixture.loaded_state();
  EXPECT_EQ(state.active, "r1");
  EXPECT_EQ(state.fallback, "r2");

  auto second = run_rollback(fixture, std::nullopt);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ((*second)["release"], "r2");
  state = fixture.loaded_state();
  EXPECT_EQ(state.active, "r2");
  EXPECT_EQ(state.fallback, "r1");
  EXPECT_EQ(state.versions.size(), 2u);
  // Both lines must be present, so the second rollback adds to the log and keeps the first entry.
  const std::string log = fixture.log_text();
  EXPECT_NE(log.find(" rollback: active is now r1\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" rollback: active is now r2\n"), std::string::npos) << log;
}

// One successful rollback from r2: the status r2 has when left, the requested target, and the
// fallback and entries expected afterwards.
struct Transition {
  const char* name;
  VersionStatus active_status;
  std::optional<std::string> to;
  std::optional<std::string> new_fallback;
  std::vector<std::string> kept;  // versions entries afterwards
};

// Only the new active release and the new fallback keep their entries. With a bad r2 the target r1
// becomes active, no fallback remains, and r3 loses its entry although it is good; with --to r3,
// r2 becomes the fallback and r1 is dropped.
TEST(RollbackTest, StateAfterARollback) {
  // r1 fallback (complete), r2 active, r3 good and retained beside them.
  const std::vector<Transition> rows = {
      {"good active becomes the fallback", VersionStatus::kGood, std::nullopt, "r2", {"r1", "r2"}},
      {"complete active becomes the fallback",
       VersionStatus::kComplete,
       std::nullopt,
       "r2",
       {"r1", "r2"}},
      {"bad active is dropped", VersionStatus::kBad, std::nullopt, std::nullopt, {"r1"}},
      {"repairing active is dropped",
       VersionStatus::kRepairing,
       std::nullopt,
       std::nullopt,
       {"r1"}},
      {"--to a third release drops the old fallback",
       VersionStatus::kGood,
       "r3",
       "r2",
       {"r2", "r3"}},
  };
  for (const Transition& row : rows) {
    SCOPED_TRACE(row.name);
    RetainedRoot fixture;
    fixture.retain("r1", 1, kRollbackR1, VersionStatus::kComplete);
    fixture.retain("r2", 2, kRollbackR2, row.active_status, "r1");
    fixture.retain("r3", 3, kR3, VersionStatus::kGood, "r2");
    fixture.state().active = "r2";
    fixture.state().fallback = "r1";
    // Filler values that have nothing to do with the switch, set so that the comparison below
    // shows a rollback carries them over unchanged.
    fixture.state().bad_manifests = {std::string(64, 'b')};
    fixture.state().accepted = AcceptedState{7, std::string(64, 'a')};
    fixture.save();
    // Starting from a copy of the saved state and changing just three members makes the final
    // comparison also catch unwanted edits, such as a changed status on a kept entry.
    State expected = fixture.state();

    auto result = run_rollback(fixture, row.to);
    ASSERT_TRUE(result) << result.error().message;
    const std::string target = row.to.value_or("r1");
    EXPECT_EQ((*result)["release"], target);

    expected.active = target;
    expected.fallback = row.new_fallback;
    // For the first row this removes r3 and leaves r1 and r2.
    std::erase_if(expected.versions, [&](const auto& entry) {
      return std::find(row.kept.begin(), row.kept.end(), entry.first) == row.kept.end();
    });
    EXPECT_EQ(fixture.loaded_state(), expected);
    // Folders stay for the garbage collection.
    EXPECT_TRUE(fs::exists(fixture.version("r3")));
  }
}

}  // namespace
}  // namespace zav_launcher
