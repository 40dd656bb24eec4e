// Times the reading of a 200,000-entry canonical manifest (about 30 MiB):
// our strict read plus the canonical-bytes test against nlohmann::json::parse
// of the same bytes. Each mode runs in its own process so that its peak
// resident memory is its own.
//
//   manifest_read            run every mode, print the table
//   manifest_read <mode>     run one mode, print one row
//
// A new mode is one row of kModes; the full signed-document check
// (signature, probe gate, strict read, field rules, canonical test) belongs
// there as "verify" once it exists.
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "zav-release/records.h"

extern char** environ;

namespace {

using namespace zav_release;

constexpr std::size_t kFiles = 200000;
constexpr int kRounds = 5;

std::string hex64(std::mt19937_64& rng) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s(64, '0');
  for (char& c : s) c = kHex[rng() & 15];
  return s;
}

// A realistic manifest: nested folders, sorted paths, real-looking sizes.
std::string make_manifest() {
  std::mt19937_64 rng(42);
  Manifest m{RELEASE_DOCUMENT_FORMAT, "zav-manifest", "2026.12.14-1", 1402, "windows-x86_64",
             1765700000, 3, "bin/tarvenholt.exe", hex64(rng), {}, {}};
  m.files.reserve(kFiles);
  char path[128];
  for (std::size_t i = 0; i < kFiles; ++i) {
    std::snprintf(path, sizeof path, "content/packs/region_%03zu/chunk_%04zu/asset_%06zu.pak",
                  i / 2000, (i / 40) % 10000, i);
    m.files.push_back({path, rng() % 400000000, hex64(rng)});
  }
  std::sort(m.files.begin(), m.files.end(),
            [](const FileEntry& a, const FileEntry& b) { return a.path < b.path; });
  m.totals.files = m.files.size();
  for (const auto& f : m.files) m.totals.bytes += f.size;
  return canonical_json(m);
}

bool run_ours(const std::string& bytes) {
  const auto m = read_strict<Manifest>(bytes);
  return m && m->files.size() == kFiles && check_canonical(bytes, *m).has_value();
}

bool run_gate_and_ours(const std::string& bytes) {
  return probe_gate(bytes, kManifestKind).has_value() && run_ours(bytes);
}

bool run_nlohmann(const std::string& bytes) {
  const auto j = nlohmann::json::parse(bytes);
  return j.at("files").size() == kFiles;
}

struct Mode {
  const char* name;
  const char* what;
  bool (*run)(const std::string&);
};

constexpr Mode kModes[] = {
    {"strict+canonical", "read_strict<Manifest> + check_canonical", &run_ours},
    {"gate+strict+canonical", "probe_gate + read_strict<Manifest> + check_canonical",
     &run_gate_and_ours},
    {"nlohmann", "nlohmann::json::parse (DOM only, no checks)", &run_nlohmann},
};

// Kibibytes of a "VmXXX:" line of /proc/self/status.
long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(key);
  while (std::getline(in, line)) {
    if (line.compare(0, n, key) == 0) return std::stol(line.substr(n + 1));
  }
  return -1;
}

int run_mode(const Mode& mode) {
  const std::string bytes = make_manifest();
  malloc_trim(0);  // hand back what building the document used
  // Start the peak-memory mark afresh (Linux: "5" resets VmHWM).
  std::ofstream("/proc/self/clear_refs") << "5";
  const long start_kib = status_kib("VmRSS:");
  std::vector<double> ms;
  for (int i = 0; i < kRounds; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!mode.run(bytes)) {
      std::fprintf(stderr, "%s: the manifest did not read\n", mode.name);
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                     .count());
  }
  std::sort(ms.begin(), ms.end());
  const long peak_kib = status_kib("VmHWM:");
  std::printf("| %-22s | %8.1f | %8.1f | %9.1f | %9.1f | %.1f |\n", mode.name, ms.front(),
              ms[ms.size() / 2], peak_kib / 1024.0, (peak_kib - start_kib) / 1024.0,
              bytes.size() / 1048576.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2) {
    for (const Mode& m : kModes) {
      if (std::strcmp(argv[1], m.name) == 0) return run_mode(m);
    }
    std::fprintf(stderr, "unknown mode %s\n", argv[1]);
    return 2;
  }
  std::printf("%zu files, best and median of %d rounds; memory from /proc/self/status\n\n", kFiles,
              kRounds);
  std::printf("| %-22s | %8s | %8s | %9s | %9s | %s |\n", "mode", "best ms", "median", "peak MiB",
              "added MiB", "doc MiB");
  std::printf("|------------------------|----------|----------|-----------|-----------|------|\n");
  std::fflush(stdout);
  int result = 0;
  for (const Mode& m : kModes) {
    char* child_argv[] = {argv[0], const_cast<char*>(m.name), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, child_argv, environ) != 0) return 1;
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) result = 1;
  }
  for (const Mode& m : kModes) std::printf("\n- %s: %s", m.name, m.what);
  std::printf("\n");
  return result;
}
