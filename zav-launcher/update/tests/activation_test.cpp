/*
 * Tests the switch of the active release and the check a release must pass before such a switch,
 * on real folders in temporary roots. The activation tests build their State by hand and need no
 * manifest, only a versions/<id> folder for the target. The verification tests publish one signed
 * release for the whole suite and retain it in a root, then damage the entry or the files and
 * compare the refusal text. One test runs itself again as a child process that is killed midway,
 * and the parent inspects what is left on disk.
 */
#include "zav-launcher/releases/activation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <functional>
#include <set>

#include "testkit/cpp/open_root.h"
#include "testkit/cpp/self_exec.h"
#include "zav-launcher/update/tests/update_fixture.h"

namespace zav_launcher {
namespace {

using namespace zav_update_test;

using Ids = std::set<std::string>;

// Drops hashes and statuses, so a test can compare just which entries survived.
Ids version_ids(const State& state) {
  Ids ids;
  for (const auto& [id, entry] : state.versions) ids.insert(id);
  return ids;
}

VersionEntry entry(VersionStatus status) { return VersionEntry{std::string(64, '0'), status}; }

// Each row sets up active and fallback, activates the target and checks both ids and the surviving
// entries. In the first row a is good and active, f is the fallback and b the target: a becomes
// the fallback, and f loses its entry because nothing names it any more.
TEST(ActivateRelease, TransitionTable) {
  using S = VersionStatus;
  struct Case {
    std::string name;
    std::optional<std::string> active;
    // Without an active release this is not read; the first activation row fills it with an
    // arbitrary status.
    S active_status;
    std::optional<std::string> fallback;
    std::string target;
    std::optional<std::string> want_fallback;
    Ids want_versions;
  };
  const std::vector<Case> cases = {
      {"good active becomes the fallback", "a", S::kGood, "f", "b", "a", {"a", "b"}},
      {"complete active is dropped, fallback kept", "a", S::kComplete, "f", "b", "f", {"b", "f"}},
      {"fallback target from good active swaps them", "a", S::kGood, "f", "f", "a", {"a", "f"}},
      {"fallback target from complete active leaves none",
       "a",
       S::kComplete,
       "f",
       "f",
       std::nullopt,
       {"f"}},
      {"bad active is never a fallback", "a", S::kBad, std::nullopt, "b", std::nullopt, {"b"}},
      {"first activation", std::nullopt, S::kGood, std::nullopt, "b", std::nullopt, {"b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root("zav-root");
    State state;
    state.active = c.active;
    state.fallback = c.fallback;
    if (c.active) state.versions[*c.active] = entry(c.active_status);
    if (c.fallback) state.versions[*c.fallback] = entry(S::kGood);
    // Present in every row, also when the target is f; b must then be pruned just like x.
    state.versions["b"] = entry(S::kComplete);
    state.versions["x"] = entry(S::kComplete);  // neither active nor fallback
    // Activation looks the sealed tree over before the state names it.
    fs::create_directories(root / "versions" / c.target);

    ASSERT_TRUE(activate_release(RootFs::open(root.path()).value(), state, c.target));
    EXPECT_EQ(state.active, c.target);
    EXPECT_EQ(state.fallback, c.want_fallback);
    EXPECT_EQ(version_ids(state), c.want_versions);
    // Matters when the target is the old fallback: with a only complete and f activated, keeping
    // the fallback would name f twice, so none is left.
    EXPECT_NE(state.fallback, state.active);
    EXPECT_TRUE(fs::exists(root / "state.json"));
    EXPECT_FALSE(fs::exists(root / "state.json.tmp"));
  }
}

// A real switch would prune x, so its survival shows that the early return leaves the entries
// alone as well as the disk.
TEST(ActivateRelease, AlreadyActiveChangesNothing) {
  TempDir root("zav-root");
  State state;
  state.active = "a";
  state.fallback = "f";
  state.versions = {{"a", entry(VersionStatus::kGood)},
                    {"f", entry(VersionStatus::kGood)},
                    {"x", entry(VersionStatus::kComplete)}};
  ASSERT_TRUE(activate_release(RootFs::open(root.path()).value(), state, "a"));
  EXPECT_EQ(state.fallback, "f");
  EXPECT_EQ(version_ids(state), (Ids{"a", "f", "x"}));
  EXPECT_FALSE(fs::exists(root / "state.json"));  // not saved
}

TEST(ActivateRelease, StopBeforeTheRenameKeepsThePreviousState) {
  // Shared by parent and child, so the child starts from the same record that the parent saved.
  auto make_state = [] {
    State state;
    state.active = "a";
    state.versions = {{"a", entry(VersionStatus::kGood)}, {"b", entry(VersionStatus::kComplete)}};
    return state;
  };
  // The child runs this same test body, so its branch must come first and return; otherwise it
  // would go on to start a child of its own.
  if (zav_testkit::child_role() == "activate-tmp") {
    State state = make_state();
    (void)activate_release(RootFs::open(std::getenv("ZAV_TEST_ROOT")).value(), state, "b");
    // Reached only if the fault point did not kill the process. The child then ends normally and
    // the parent's signal check fails too.
    ADD_FAILURE() << "activate-tmp did not fire";
    return;
  }
  TempDir root("zav-root");
  ASSERT_TRUE(save_state(zav_testkit::open_root_or_fail(root.path()), make_state(), std::nullopt));
  fs::create_directories(root / "versions" / "b");
  const std::string before = read_text((root / "state.json").string());
  // The first argument is this test's own suite and name, so renaming the test means changing it
  // here. The kill needs a separate process because it would end the whole test run.
  zav_testkit::SelfExec child(
      "ActivateRelease.StopBeforeTheRenameKeepsThePreviousState", "activate-tmp",
      {{"ZAV_FAULT", "activate-tmp"}, {"ZAV_TEST_ROOT", root.path().string()}});
  const int status = child.wait();
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << child.out() << child.err();
  EXPECT_EQ(child.err(), "zav-launcher: fault activate-tmp\n");
  EXPECT_EQ(read_text((root / "state.json").string()), before);
  // The leftover temporary file places the kill after the new state was written and before it
  // replaced the old one.
  EXPECT_TRUE(fs::exists(root / "state.json.tmp"));
}

// Publishing happens once for the suite and the release is only read afterwards; each test gets
// its own root_, so damage in one cannot reach another.
class VerifyActivationTarget : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    publisher_ = std::make_unique<Publisher>();
    release_ = publisher_->publish("r1", 1, files());
  }
  static void TearDownTestSuite() { publisher_.reset(); }
  static const Files& files() {
    static const Files f = {{"game.exe", pattern(900, 'g')}, {"data/a.bin", pattern(4000, 'a')}};
    return f;
  }

  static std::unique_ptr<Publisher> publisher_;
  static Published release_;
  TempDir root_{"zav-root"};
};

std::unique_ptr<Publisher> VerifyActivationTarget::publisher_;
Published VerifyActivationTarget::release_;

// The files and manifest on disk stay sound throughout and only the entry changes, so a refusal
// comes from the status or the absent entry alone.
TEST_F(VerifyActivationTarget, StatusTable) {
  using S = VersionStatus;
  State state;
  retain(*publisher_, root_.path(), state, release_, files(), S::kComplete);
  const std::string refused = "r1 is not a sealed activation target";
  struct Case {
    std::optional<S> status;  // none: no entry
    bool accepted;
  };
  for (const Case c :
       {Case{S::kComplete, true}, Case{S::kGood, true}, Case{S::kStaging, false},
        Case{S::kRepairing, false}, Case{S::kBad, false}, Case{std::nullopt, false}}) {
    SCOPED_TRACE(c.status ? static_cast<int>(*c.status) : -1);
    state.versions.clear();
    if (c.status) state.versions["r1"] = VersionEntry{release_.sha256, *c.status};
    auto verified = verify_activation_target(RootFs::open(root_.path()).value(), state,
                                             publisher_->key(), "r1");
    EXPECT_EQ(verified.has_value(), c.accepted);
    // A failed EXPECT does not stop the test, and error() must not be read from a result that
    // holds a value.
    if (!c.accepted && !verified) {
      EXPECT_EQ(verified.error().message, refused);
      EXPECT_EQ(verified.error().error_class, ErrorClass::kVerification);
    }
  }
}

TEST_F(VerifyActivationTarget, ChangedFileOrMissingManifestIsRefused) {
  State state;
  retain(*publisher_, root_.path(), state, release_, files(), VersionStatus::kGood);
  const fs::path file = root_ / "versions" / "r1" / "data" / "a.bin";
  // Sealed files are read-only, so the mark must go before the content can be overwritten.
  ASSERT_TRUE(set_readonly(file, false));
  write_file(file, pattern(4000, 'z'));  // same size: only the hash tells
  auto changed =
      verify_activation_target(RootFs::open(root_.path()).value(), state, publisher_->key(), "r1");
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message,
            "r1 fails the full hash check (missing=0 changed=1 extra=0 reparse=0); run repair "
            "--version r1 --full");
  EXPECT_EQ(changed.error().error_class, ErrorClass::kVerification);

  // a.bin is still changed here, so getting the signature's error instead of the hash counts shows
  // that the manifest is loaded before the files are judged.
  fs::remove(root_ / "meta" / "r1" / "manifest.json.minisig");
  auto no_manifest =
      verify_activation_target(RootFs::open(root_.path()).value(), state, publisher_->key(), "r1");
  ASSERT_FALSE(no_manifest);
  EXPECT_TRUE(no_manifest.error().message.starts_with("meta/r1/manifest.json.minisig: "))
      << no_manifest.error().message;
}

// Rollback and the fallback check must not activate a release whose client
// cannot start: its entry renamed by case, or without its execute bits.
TEST_F(VerifyActivationTarget, AnEntryTheClientCannotStartIsRefused) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> damage;
    // A rename counts twice, the manifest's name as missing and the name on disk as extra. Lost
    // execute bits count as one changed file although the content is the same.
    std::string counts;
  };
  const std::vector<Case> cases = {
      {"execute bits lost", [](const fs::path& entry) { ::chmod(entry.c_str(), 0444); },
       "missing=0 changed=1 extra=0 reparse=0"},
      {"renamed by case",
       [](const fs::path& entry) { fs::rename(entry, entry.parent_path() / "Game.exe"); },
       "missing=1 changed=0 extra=1 reparse=0"},
      {"folder renamed by case",
       [](const fs::path& entry) {
         const fs::path data = entry.parent_path() / "data";
         fs::rename(data, entry.parent_path() / "Data");
       },
       "missing=1 changed=0 extra=1 reparse=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh root for each case, since the damage is not undone.
    TempDir root("zav-root");
    State state;
    retain(*publisher_, root.path(), state, release_, files(), VersionStatus::kGood);
    // The undamaged release must pass first, which ties the later refusal to the damage.
    ASSERT_TRUE(verify_activation_target(RootFs::open(root.path()).value(), state,
                                         publisher_->key(), "r1"));
    c.damage(root / "versions" / "r1" / "game.exe");
    auto refused =
        verify_activation_target(RootFs::open(root.path()).value(), state, publisher_->key(), "r1");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "r1 fails the full hash check (" + c.counts + "); run repair --version r1 --full");
  }
}

}  // namespace
}  // namespace zav_launcher
