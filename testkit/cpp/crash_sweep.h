// Test-only: the crash sweep. Every durable step of install and update ends
// in a fault point; the sweep kills a run at each one (ZAV_FAULT), checks
// what the killed run left, and requires that one clean rerun converges on
// the root an uninterrupted run makes, without fetching again what the
// killed run already had.
#pragma once

#include <sys/wait.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testkit/cpp/root_invariants.h"
#include "testkit/cpp/worker_run.h"
#include "testkit/release_host/release_host.h"
#include "zav-launcher/fsx/file_hash.h"

namespace zav_testkit {

enum class Passes : unsigned { kInstall = 1, kUpdate = 2, kBoth = 3 };

struct FaultPoint {
  std::string_view name;
  Passes passes;  // the commands whose main road goes through it
};

// In the order a run meets them.
inline constexpr FaultPoint kFaultPoints[] = {
    {"lock", Passes::kBoth},
    {"pointer", Passes::kBoth},
    {"manifest", Passes::kBoth},
    {"planned", Passes::kBoth},
    {"download-partial", Passes::kBoth},
    {"download-done", Passes::kBoth},
    {"copy-partial", Passes::kBoth},
    {"sealed", Passes::kBoth},
    {"complete", Passes::kBoth},
    {"activate-tmp", Passes::kBoth},
    {"activated", Passes::kBoth},
    {"launch-checked", Passes::kBoth},
    {"good", Passes::kBoth},
    {"gc-partial", Passes::kUpdate},
};

inline bool passes(const FaultPoint& point, Passes command) {
  return (static_cast<unsigned>(point.passes) & static_cast<unsigned>(command)) != 0;
}

inline constexpr std::uint64_t kResumeAllowance = 1024 * 1024;

// One command to sweep: how to make its starting root, how to run it.
struct SweepScenario {
  std::function<void(const std::filesystem::path& root)> prepare;
  std::function<LauncherRun(const std::filesystem::path& root, std::optional<std::string> fault)>
      run;
};

// What one sweep case found; empty texts mean it passed.
struct SweepFindings {
  std::vector<std::string> problems;
  std::map<std::string, std::string> final_root;
  std::set<std::string> objects;      // the object hashes asked for
  std::uint64_t object_bytes = 0;     // what the clean run fetched plus what it found kept
  std::uint64_t resumed_objects = 0;  // objects the clean run asked for with a Range header
};

// What the killed runs left that the next run need not fetch again: partial
// downloads, and staged files holding one of the objects.
inline std::uint64_t kept_object_bytes(const std::filesystem::path& root,
                                       const std::set<std::string>& objects) {
  namespace fs = std::filesystem;
  std::uint64_t kept = 0;
  std::error_code ec;
  if (fs::is_directory(root / "downloads", ec)) {
    for (const auto& entry : fs::recursive_directory_iterator(root / "downloads")) {
      if (entry.path().extension() == ".part" && entry.is_regular_file()) kept += entry.file_size();
    }
  }
  std::set<std::string> seen;
  if (fs::is_directory(root / "staging", ec)) {
    for (const auto& entry : fs::recursive_directory_iterator(root / "staging")) {
      if (!entry.is_regular_file() || entry.is_symlink()) continue;
      auto hash = zav_launcher::sha256_file_hex(entry.path());
      if (hash && objects.contains(hash->sha256) && seen.insert(hash->sha256).second)
        kept += hash->bytes;
    }
  }
  return kept;
}

inline bool killed_at(const LauncherRun& run, std::string_view point,
                      std::vector<std::string>& problems) {
  const std::string line = "zav-launcher: fault " + std::string(point) + "\n";
  bool ok = true;
  if (run.err.find(line) == std::string::npos) {
    problems.push_back("no fault line for " + std::string(point) + "; stderr: " + run.err);
    ok = false;
  }
  if (!(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGKILL)) {
    problems.push_back(std::string(point) + ": the run was not killed (exit " +
                       std::to_string(run.exit_code) + ")");
    ok = false;
  }
  if (run.out.find("zav-launcher: result ") != std::string::npos) {
    problems.push_back(std::string(point) + ": a killed run printed a result line");
    ok = false;
  }
  return ok;
}

// Runs the scenario killed at each of `faults` in turn, then once cleanly.
// `objects`: the object hashes of an uninterrupted run. nginx counts what it
// pushed into a killed client's socket as served, so the bytes are judged on
// the clean run: what it fetched plus what the killed runs kept.
inline SweepFindings sweep_case(const SweepScenario& scenario, const std::filesystem::path& root,
                                const std::vector<std::string>& faults, const ReleaseHost& host,
                                const std::set<std::string>& objects = {}) {
  SweepFindings findings;
  scenario.prepare(root);
  for (const std::string& fault : faults) {
    const LauncherRun run = scenario.run(root, fault);
    if (!killed_at(run, fault, findings.problems)) return findings;
    for (const auto& v : root_violations(root, RunEnd::kKilled)) {
      findings.problems.push_back("after " + fault + ": " + v);
    }
  }
  const std::uint64_t kept = kept_object_bytes(root, objects);
  const std::size_t log_start = host.settled_access_log().size();
  const LauncherRun clean = scenario.run(root, std::nullopt);
  if (clean.exit_code != 0) findings.problems.push_back("rerun failed: " + clean.out + clean.err);
  for (const auto& v : root_violations(root, RunEnd::kFinished)) {
    findings.problems.push_back("after the rerun: " + v);
  }
  findings.final_root = root_fingerprint(root);

  const std::vector<AccessEntry> log = host.settled_access_log();
  findings.object_bytes = kept;
  std::set<std::string> resumed;
  for (std::size_t i = log_start; i < log.size(); ++i) {
    if (!log[i].path.starts_with("/objects/")) continue;
    findings.object_bytes += log[i].bytes;
    if (!log[i].range.empty()) resumed.insert(log[i].path);
    findings.objects.insert(log[i].path.substr(log[i].path.rfind('/') + 1));
  }
  findings.resumed_objects = resumed.size();
  return findings;
}

}  // namespace zav_testkit
