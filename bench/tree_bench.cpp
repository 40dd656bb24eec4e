// Times the release-tree operations of the file layer on a generated release:
// the full comparison (every file hashed) at 1, 2, 4 and 8 processors beside
// `find | xargs -P8 sha256sum` over the same tree, sealing every file, and
// placing every file by hard link versus by verified copy.
//
//   tree_bench [--dir D] [--small] [--keep]   generate the tree, run every mode
//   tree_bench --mode <mode> --dir D          one mode, one row (run by the above)
//
// The default tree is 2 GiB in 20,000 files (sizes from 4 KiB to 200 MiB);
// --small makes it an eighth of that. Every mode runs in its own process, so
// "peak" (VmHWM) is that mode's own; the worker count of the comparison is set
// through the process's affinity mask, as a player's machine would restrict it.
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "testkit/cpp/open_root.h"
#include "zav-launcher/fsx/compare_tree.h"
#include "zav-launcher/fsx/file_hash.h"
#include "zav-launcher/fsx/seal.h"
#include "zav-launcher/fsx/verified_copy.h"
#include "zav-release/records.h"

// Builds a tree of random files with a manifest of path, size and hash, then starts this same
// binary again with --mode for one table row after another. The child reads the manifest back,
// hands `rounds` an untimed preparation and a timed operation, and prints its row to the stdout it
// shares with the parent. The modes work in turn on one tree on disk, so a mode that changes it
// has to put it back before it ends, as seal and the two placing modes do.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using zav_release::FileEntry;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 3;
constexpr std::uint64_t kMiB = 1048576;

struct Options {
  fs::path dir;
  bool small = false;
  bool keep = false;
  std::string mode;
};

// 20,000 files: five of 200 MiB, twenty of 20 MiB, the rest 4 to 64 KiB in
// 4 KiB steps (about 2 GiB in all), spread over nested folders.
std::vector<std::pair<std::string, std::uint64_t>> plan_tree(bool small) {
  // The fixed seed gives the same plan on each call; `generate` relies on that when it calls this
  // a second time just to count the files.
  std::mt19937_64 rng(7);
  std::vector<std::pair<std::string, std::uint64_t>> files;
  const std::uint64_t divisor = small ? 8 : 1;
  const int count = 20000;
  for (int i = 0; i < count; ++i) {
    std::uint64_t size;
    if (i < 5) {
      size = 200 * kMiB / divisor;
    } else if (i < 25) {
      size = 20 * kMiB / divisor;
    } else {
      // The remainder runs from 0 to 15, so sizes run from 4 KiB to 64 KiB, or from 1 KiB to 16
      // KiB with `small`.
      size = 4096 * (1 + rng() % 16) / (small ? 4 : 1);
    }
    char path[96];
    // File 100 becomes data/pack26/group02/file00100.bin: 100 % 37 is 26, and 100 / 37 is 2. The
    // number i is part of the name, so no two files share a path.
    std::snprintf(path, sizeof path, "data/pack%02d/group%02d/file%05d.bin", i % 37, (i / 37) % 23,
                  i);
    files.emplace_back(path, size);
  }
  return files;
}

// Fields are split at white space, which works because the planned paths hold none. A manifest
// that cannot be opened yields an empty list, not an error.
std::vector<FileEntry> read_manifest(const fs::path& dir) {
  std::vector<FileEntry> files;
  std::ifstream in(dir / "manifest.txt");
  FileEntry e;
  while (in >> e.path >> e.size >> e.sha256) files.push_back(e);
  return files;
}

int generate(const Options& o) {
  const fs::path tree = o.dir / "release";
  // The manifest is the mark of a finished tree: it gets its final name only after the last file
  // is written. A generation that was cut short leaves just the .part file and is done again.
  if (fs::exists(o.dir / "manifest.txt")) return 0;
  std::mt19937_64 rng(11);
  std::vector<std::uint64_t> block(kMiB / 8);
  std::ofstream manifest(o.dir / "manifest.txt.part");
  std::uint64_t total = 0;
  for (const auto& [rel, size] : plan_tree(o.small)) {
    const fs::path path = tree / rel;
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    zav_launcher::Sha256 hash;
    for (std::uint64_t left = size; left > 0;) {
      const std::uint64_t n = std::min<std::uint64_t>(left, kMiB);
      // Rounded up to whole 8-byte words, so the n bytes written and hashed below are all fresh.
      // For n = 4096 that is 512 words.
      for (std::size_t i = 0; i < (n + 7) / 8; ++i) block[i] = rng();
      const auto* bytes = reinterpret_cast<const std::byte*>(block.data());
      out.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(n));
      // The hash is taken from the same buffer that was written, so the manifest is made without
      // reading the tree back.
      hash.update(std::span(bytes, n));
      left -= n;
    }
    manifest << rel << ' ' << size << ' ' << hash.finish_hex() << '\n';
    total += size;
  }
  manifest.close();
  // Followed by a sync, so that writing the new files back to disk does not run on into the
  // timings.
  fs::rename(o.dir / "manifest.txt.part", o.dir / "manifest.txt");
  ::sync();
  std::printf("generated %zu files, %.1f MiB in %s\n", plan_tree(o.small).size(),
              static_cast<double>(total) / kMiB, tree.c_str());
  return 0;
}

double peak_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The kernel gives the figure in kB after the label, and stod skips the blanks before it:
    // 51200 kB becomes 50.0 MiB.
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// Picks the first `count` processors out of those already allowed: from {2, 3, 6, 7} a count of 2
// takes {2, 3}. It returns false, with the mask unchanged, when fewer are allowed. The mask is set
// on the calling thread and inherited by threads it starts later, so this has to come before the
// comparison.
bool limit_processors(unsigned count) {
  cpu_set_t all, chosen;
  if (sched_getaffinity(0, sizeof all, &all) != 0) return false;
  CPU_ZERO(&chosen);
  unsigned taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &chosen);
      ++taken;
    }
  }
  return taken == count && sched_setaffinity(0, sizeof chosen, &chosen) == 0;
}

// Gives the shell's exit code, or -1 when the shell could not be started or was ended by a signal.
int run_command(const std::string& command) {
  pid_t pid;
  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    return -1;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void make_writable(const fs::path& tree) {
  for (const auto& entry : fs::recursive_directory_iterator(tree)) {
    if (entry.is_regular_file()) ::chmod(entry.path().c_str(), 0644);
  }
}

// Runs one timed operation kRounds times; `prepare` (untimed) runs before each.
template <class Prepare, class Op>
void rounds(const char* label, Prepare prepare, Op op) {
  std::vector<double> ms;
  for (int r = 0; r < kRounds; ++r) {
    prepare();
    const auto start = Clock::now();
    // One failed round ends the mode with a "failed" row, so a time is never printed for work that
    // did not succeed.
    if (!op()) {
      std::printf("| %-24s | failed |\n", label);
      return;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  // With three rounds, index 1 is the median. The peak belongs to the whole process so far, so it
  // also covers the manifest and the untimed preparation.
  std::printf("| %-24s | %9.0f | %9.0f | %9.1f |\n", label, ms.front(), ms[ms.size() / 2],
              peak_mib());
}

int run_mode(const Options& o) {
  const fs::path tree = o.dir / "release";
  const auto nothing = [] {};
  if (o.mode == "quick") {
    const std::vector<FileEntry> files = read_manifest(o.dir);
    rounds("compare_tree quick", nothing, [&] {
      auto diff =
          zav_launcher::compare_tree(zav_testkit::open_root_or_fail(o.dir), tree, files, false);
      // The tree matches its manifest, so any difference found counts as a failure, just as an
      // error does.
      return diff && diff->empty();
    });
  } else if (o.mode.rfind("compare-", 0) == 0) {
    // The text after the eight characters of "compare-" is the count: "compare-4" gives 4.
    const unsigned threads = static_cast<unsigned>(std::stoul(o.mode.substr(8)));
    if (!limit_processors(threads)) {
      std::printf("| %-24s | not enough processors |\n", o.mode.c_str());
      // A machine with too few processors is no error: the row says so and the mode ends normally.
      return 0;
    }
    const std::vector<FileEntry> files = read_manifest(o.dir);
    // The temporary label string lives until the whole call to `rounds` has returned, so the
    // pointer stays valid through all rounds.
    rounds(("compare_tree full, " + std::to_string(threads) + "t").c_str(), nothing, [&] {
      auto diff =
          zav_launcher::compare_tree(zav_testkit::open_root_or_fail(o.dir), tree, files, true);
      return diff && diff->empty();
    });
  } else if (o.mode == "sha256sum") {
    // Names are passed with a NUL between them, and the pipe's exit code is that of xargs, which
    // is not 0 when a sha256sum fails.
    const std::string command =
        "find '" + tree.string() + "' -type f -print0 | xargs -0 -P8 sha256sum > /dev/null";
    rounds("find | xargs -P8 sha256sum", nothing, [&] { return run_command(command) == 0; });
  } else if (o.mode == "seal") {
    rounds(
        "seal_files",
        [&] {
          // Each round has to start from writable files, or the later rounds would time files that
          // are already sealed.
          make_writable(tree);
          ::sync();
        },
        [&] {
          return zav_launcher::seal_files(zav_testkit::open_root_or_fail(o.dir), tree).has_value();
        });
    // The link and copy modes use the same tree after this one, so the files get their write
    // permission back.
    make_writable(tree);
  } else if (o.mode == "link" || o.mode == "copy") {
    const std::vector<FileEntry> files = read_manifest(o.dir);
    // Placed beside the release folder, under the same directory, as hard links cannot cross file
    // systems.
    const fs::path target = o.dir / "placed";
    const bool link = o.mode == "link";
    const zav_launcher::RootFs in = zav_testkit::open_root_or_fail(o.dir);
    rounds(
        link ? "link_or_copy (links)" : "copy_verified",
        [&] {
          fs::remove_all(target);
          ::sync();
        },
        [&] {
          for (const FileEntry& f : files) {
            auto placed = link ? zav_launcher::link_or_copy_verified(
                                     in, tree / f.path, target / f.path, f.sha256, f.size)
                               : zav_launcher::copy_verified(in, tree / f.path, target / f.path,
                                                             f.sha256, f.size);
            // The call can fail outright, or succeed and hold an Unusable; either one fails the
            // round.
            if (!placed || std::holds_alternative<zav_launcher::Unusable>(*placed)) {
              return false;
            }
          }
          return true;
        });
    fs::remove_all(target);
  } else {
    std::fprintf(stderr, "unknown mode %s\n", o.mode.c_str());
    return 2;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  o.dir = fs::temp_directory_path() / "zav-tree-bench";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--dir" && i + 1 < argc) {
      o.dir = argv[++i];
    } else if (a == "--small") {
      o.small = true;
    } else if (a == "--keep") {
      o.keep = true;
    } else if (a == "--mode" && i + 1 < argc) {
      o.mode = argv[++i];
    } else {
      std::fprintf(stderr, "usage: tree_bench [--dir D] [--small] [--keep]\n");
      return 2;
    }
  }
  // A child stops here, before the lines that delete and generate the tree its parent prepared.
  if (!o.mode.empty()) return run_mode(o);

  // Without --keep the whole directory is deleted, here and again at the end, with anything else
  // it holds. So --dir must name a folder that can be lost.
  if (!o.keep) fs::remove_all(o.dir);
  fs::create_directories(o.dir);
  if (int rc = generate(o); rc != 0) return rc;
  // Warm the page cache once so every mode reads the same cached tree.
  run_command("find '" + (o.dir / "release").string() + "' -type f -exec cat {} + > /dev/null");

  std::printf("| %-24s | %9s | %9s | %9s |\n", "mode", "best ms", "median", "peak MiB");
  std::printf("|--------------------------|-----------|-----------|-----------|\n");
  // The children write their rows to the same stdout. An unflushed heading would come out after
  // them when the output goes to a file or a pipe.
  std::fflush(stdout);
  // Taken from /proc so that the children run this very binary, whatever the working directory or
  // PATH.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  for (const char* mode : {"quick", "compare-1", "compare-2", "compare-4", "compare-8", "sha256sum",
                           "seal", "link", "copy"}) {
    // The exit code is not looked at, so a mode that fails does not keep the later ones from
    // running.
    run_command("'" + self + "' --mode " + mode + " --dir '" + o.dir.string() + "'");
  }
  if (!o.keep) fs::remove_all(o.dir);
  return 0;
}
