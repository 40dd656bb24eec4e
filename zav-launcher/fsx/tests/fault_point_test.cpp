/*
 * Runs an atomic write and a free-space query in re-executed child processes, because an armed
 * fault point can end its process with SIGKILL and the parent has to survive to inspect what is
 * left. run_child hands the child a directory and an optional ZAV_FAULT value through the
 * environment, waits for it, and returns its wait status with both output streams. The tests then
 * compare these with the files on disk. Only the last test calls the fault functions in its own
 * process, so nothing may be armed there when fault_point is reached.
 */
#include "zav-launcher/fsx/fault_point.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "testkit/cpp/child_role.h"
#include "testkit/cpp/scoped_env.h"
#include "testkit/cpp/self_exec.h"
#include "zav-launcher/core/worker_lines.h"
#include "zav-launcher/fsx/disk_space.h"
#include "zav-launcher/state/atomic_write.h"

namespace zav_launcher {
namespace {

namespace fs = std::filesystem;
using zav_testkit::SelfExec;

constexpr const char* kDirVariable = "ZAV_TEST_DIR";

// The child: replaces target.json through a write with the fault point
// "doc-tmp", then writes a result line, as a command would.
ZAV_CHILD_ROLE(FaultPointChild, AtomicWriteThenResult) {
  const fs::path dir = std::getenv(kDirVariable);
  auto written = write_file_atomic(dir / "target.json.tmp", dir / "target.json", "new", "doc-tmp");
  ASSERT_TRUE(written.has_value());
  // Reached only when the write returns, so a missing result line tells the parent that the
  // process died inside the write.
  emit_line("result {\"outcome\":\"ok\"}");
}

// The child: asks for the available space the way the low-disk check does.
ZAV_CHILD_ROLE(FaultPointChild, MeasureSpace) {
  auto available = checked_available_bytes(std::getenv(kDirVariable));
  ASSERT_TRUE(available.has_value());
  emit_line("available=" + std::to_string(*available));
}

struct FaultRun {
  // Raw wait status: check WIFEXITED or WIFSIGNALED before taking an exit code or a signal from
  // it.
  int status;
  std::string out;
  std::string err;
};

FaultRun run_child(const std::string& test, const std::string& role, const fs::path& dir,
                   std::optional<std::string> fault) {
  // The fault is optional so that an unset variable and an empty one remain separate cases.
  SelfExec child("FaultPointChild." + test, role,
                 {{kDirVariable, dir.string()}, {"ZAV_FAULT", fault}});
  int status = child.wait();
  return FaultRun{status, child.out(), child.err()};
}

TEST(FaultPointTest, ArmedPointKillsTheProcessAndLeavesExactlyTheDurableSteps) {
  zav_testkit::TempDir dir;
  std::ofstream(dir / "target.json") << "old";

  FaultRun run = run_child("AtomicWriteThenResult", "atomic-write", dir.path(), "doc-tmp");

  ASSERT_TRUE(WIFSIGNALED(run.status)) << run.out << run.err;
  EXPECT_EQ(WTERMSIG(run.status), SIGKILL);
  EXPECT_EQ(run.err, "zav-launcher: fault doc-tmp\n");
  EXPECT_EQ(run.out.find("zav-launcher: result"), std::string::npos);
  EXPECT_EQ(zav_testkit::slurp(dir / "target.json"), "old");
  // A complete temporary file beside an untouched target places the kill after the bytes were
  // written and before the rename.
  EXPECT_EQ(zav_testkit::slurp(dir / "target.json.tmp"), "new");
}

TEST(FaultPointTest, UnsetEmptyOrOtherwiseSpelledValuesFireNothing) {
  // Names must match exactly: changed case, an added space, the prefix "doc" and another name all
  // have to leave the write undisturbed.
  const std::optional<std::string> values[] = {std::nullopt, "",    "DOC-TMP", "doc-tmp ",
                                               " doc-tmp",   "doc", "lock"};
  for (const auto& value : values) {
    SCOPED_TRACE(value ? "\"" + *value + "\"" : "unset");
    zav_testkit::TempDir dir;
    std::ofstream(dir / "target.json") << "old";

    FaultRun run = run_child("AtomicWriteThenResult", "atomic-write", dir.path(), value);

    ASSERT_TRUE(WIFEXITED(run.status)) << run.err;
    EXPECT_EQ(WEXITSTATUS(run.status), 0) << run.out;
    EXPECT_NE(run.out.find("zav-launcher: result {\"outcome\":\"ok\"}\n"), std::string::npos);
    EXPECT_EQ(run.err.find("zav-launcher: fault"), std::string::npos);
    EXPECT_EQ(zav_testkit::slurp(dir / "target.json"), "new");
    EXPECT_FALSE(fs::exists(dir / "target.json.tmp"));
  }
}

TEST(FaultPointTest, DiskFullOnlyReportsNoFreeSpace) {
  zav_testkit::TempDir dir;

  FaultRun run = run_child("MeasureSpace", "measure-space", dir.path(), "disk-full");

  ASSERT_TRUE(WIFEXITED(run.status)) << run.err;
  EXPECT_EQ(WEXITSTATUS(run.status), 0);
  // Unlike "doc-tmp", this fault lets the process go on to a normal exit; only the measured number
  // changes.
  EXPECT_EQ(run.err, "zav-launcher: fault disk-full\n");
  EXPECT_NE(run.out.find("zav-launcher: available=0\n"), std::string::npos);

  // The control run: without it, a measurement that is stuck at zero would pass the checks above.
  FaultRun unarmed = run_child("MeasureSpace", "measure-space", dir.path(), std::nullopt);
  EXPECT_EQ(unarmed.out.find("zav-launcher: available=0\n"), std::string::npos) << unarmed.out;
  EXPECT_EQ(unarmed.err, "");
}

TEST(FaultPointTest, ArmedReadsTheEnvironmentAnewEachTime) {
  {
    const zav_testkit::ScopedEnv armed("ZAV_FAULT", "gc-partial");
    EXPECT_TRUE(fault_armed("gc-partial"));
    // "gc" is a prefix of the armed "gc-partial" and must not count as armed.
    EXPECT_FALSE(fault_armed("gc"));
  }
  {
    const zav_testkit::ScopedEnv armed("ZAV_FAULT", "gc");
    EXPECT_TRUE(fault_armed("gc"));
  }
  const zav_testkit::ScopedEnv unarmed("ZAV_FAULT", std::nullopt);
  EXPECT_FALSE(fault_armed("gc"));
  fault_point("gc");  // unset: returns
}

}  // namespace
}  // namespace zav_launcher
