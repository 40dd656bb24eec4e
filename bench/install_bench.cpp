// Whole installs, updates and status runs of the packaged launcher (the
// executable a player runs, beside its distribution.json, in worker mode),
// each in its own process, against curl and openssl doing the same transfer
// and hashing, side by side in one run. See README.md.
//
//   install_bench [--scale N] [--runs N] [--dir D] [--only SETS]
//                 [--launcher PATH] [--before PATH]
//
// SETS: any of install, small, update, status, reuse (e.g. "small,status"); all by default.
// --scale N divides every size (and the small set's file count) by N.
// --dir D: the work folder, new or empty (one an earlier run filled is refused).
// --launcher PATH: the launcher to measure (zav-launcher beside this program
// by default); --before PATH adds rows for another build of the launcher (an
// earlier version), run in turn with the others.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench/timed_run.h"
#include "testkit/cpp/child_process.h"
#include "testkit/cpp/system_python.h"
#include "testkit/cpp/temp_dir.h"
#include "testkit/release_host/release_host.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string self_path() { return fs::read_symlink("/proc/self/exe").string(); }

// Pseudo-random file contents, cheap to make.
void write_pattern(const fs::path& path, std::uint64_t size, std::uint64_t seed) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<std::uint64_t> block(16384);
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::uint64_t left = size; left > 0;) {
    for (auto& w : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size() * 8));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
}

struct SourceFile {
  std::string path;
  std::uint64_t size;
  std::uint64_t seed;
};

std::uint64_t total_bytes(const std::vector<SourceFile>& files) {
  std::uint64_t sum = 0;
  for (const auto& f : files) sum += f.size;
  return sum;
}

// 1 GiB in 2,000 files: four of 128 MiB, the rest 4 KiB to 508 KiB, fifty to a folder.
std::vector<SourceFile> mixed_release(std::uint64_t scale) {
  std::vector<SourceFile> files;
  for (int i = 0; i < 4; ++i)
    files.push_back({"data/big" + std::to_string(i) + ".pak", (128ull << 20) / scale, 1000u + i});
  std::uint64_t x = 12345;
  for (int i = 0; i < 1995; ++i) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    const std::uint64_t size = ((4 + (x >> 33) % 505) << 10) / scale;
    files.push_back({"data/d" + std::to_string(i / 50) + "/f" + std::to_string(i) + ".bin",
                     std::max<std::uint64_t>(size, 1), 2000u + i});
  }
  return files;
}

// 50,000 files of 4 KiB, 500 to a folder.
std::vector<SourceFile> small_release(std::uint64_t scale) {
  std::vector<SourceFile> files;
  const int count = static_cast<int>(50000 / scale);
  for (int i = 0; i < count - 1; ++i) {
    files.push_back({"data/s" + std::to_string(i / 500) + "/f" + std::to_string(i) + ".bin", 4096,
                     100000u + i});
  }
  return files;
}

// One object of 512 MiB beside 200 small files; r2 changes only the big one.
std::vector<SourceFile> update_release(std::uint64_t scale, std::uint64_t big_seed) {
  std::vector<SourceFile> files{{"data/world.pak", (512ull << 20) / scale, big_seed}};
  for (int i = 0; i < 199; ++i)
    files.push_back({"data/u/f" + std::to_string(i) + ".bin", 16384, 300000u + i});
  return files;
}

// 2 GiB in 20,000 files: five of 200 MiB, twenty of 20 MiB, the rest 4 to
// 64 KiB, a hundred to a folder. The second release changes every tenth file
// (2,000 files, about 306 MiB).
std::vector<SourceFile> reuse_release(std::uint64_t scale, bool second) {
  std::vector<SourceFile> files;
  std::uint64_t x = 777;
  for (int i = 0; i < 20000; ++i) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    std::uint64_t size = i < 5 ? 200ull << 20 : i < 25 ? 20ull << 20 : (4 + (x >> 33) % 61) << 10;
    size = std::max<std::uint64_t>(size / scale, 1);
    const std::uint64_t seed = 500000u + i + (second && i % 10 == 0 ? 1000000u : 0u);
    files.push_back(
        {"data/r" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".bin", size, seed});
  }
  return files;
}

const char* kGame = "#!/bin/sh\nexit 0\n";

fs::path write_source(const fs::path& dir, const std::vector<SourceFile>& files) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (const auto& f : files) write_pattern(dir / f.path, f.size, f.seed);
  zav_testkit::write_text((dir / "Game.exe").string(), kGame);
  return dir;
}

void publish(const fs::path& key, const fs::path& host, const std::string& channel, int seq,
             const std::string& id, const fs::path& source) {
  const int rc = zav_testkit::run_command(
      {zav_testkit::system_python(), std::string(ZAV_TESTKIT_DIR) + "/publisher/zav_publish.py",
       "publish", "--key", key.string(), "--out", host.string(), "--channel", channel, "--seq",
       std::to_string(seq), "--release-id", id, "--from", source.string()},
      (host.parent_path() / "publish.log").string());
  if (rc != 0) {
    std::fprintf(stderr, "publish failed\n");
    std::exit(1);
  }
}

struct Sample {
  double seconds = 0;
  double peak_kib = 0;  // of the measured process (children included for shell runs)
};

// Runs argv with extra environment, returns wall time and the peak RSS of the
// process tree's largest process. GNU time starts the command from its own
// small process and reports that peak: a child spawned straight from this
// benchmark would count the benchmark's pages up to its exec.
Sample spawn_timed(const std::vector<std::string>& command,
                   const std::map<std::string, std::string>& env,
                   const std::string& out_file = "/dev/null") {
  const std::string peak_file =
      fs::temp_directory_path() / ("zav-bench-peak-" + std::to_string(::getpid()));
  std::vector<std::string> argv{"/usr/bin/time", "-f", "%M", "-o", peak_file};
  // ZAV_BENCH_PROFILE=<folder>: each launcher run is recorded by `perf record -g`
  // into that folder (the figures are then perf's, not the launcher's).
  // ZAV_BENCH_PROFILE_ONLY=<command> limits that to one worker command,
  // ZAV_BENCH_PROFILE_CALLS=dwarf records call chains from the stack copies
  // (the build keeps no frame pointers); ZAV_BENCH_PROFILE_TOOL=heaptrack
  // records allocations instead, ZAV_BENCH_PROFILE_TOOL=strace counts system calls,
  // ZAV_BENCH_PROFILE_TOOL=strace-log records each one with its thread.
  static int profiled = 0;
  const char* only = std::getenv("ZAV_BENCH_PROFILE_ONLY");
  const char* calls = std::getenv("ZAV_BENCH_PROFILE_CALLS");
  if (const char* dir = std::getenv("ZAV_BENCH_PROFILE");
      dir && fs::path(command[0]).filename() == "zav-launcher" &&
      (only == nullptr || command[2] == only)) {
    const std::string out =
        (fs::path(dir) / (command[2] + "-" + std::to_string(profiled++) + ".data")).string();
    const char* tool = std::getenv("ZAV_BENCH_PROFILE_TOOL");
    if (tool && std::string_view(tool) == "heaptrack") {
      argv.insert(argv.end(), {"heaptrack", "-o", out});
    } else if (tool && std::string_view(tool) == "strace-log") {
      argv.insert(argv.end(), {"strace", "-f", "-o", out});
    } else if (tool && std::string_view(tool) == "strace") {
      argv.insert(argv.end(), {"strace", "-f", "-c", "-o", out});
    } else {
      argv.insert(argv.end(), {"perf", "record", "-q", "-o", out, "--call-graph",
                               calls ? std::string(calls) : std::string("fp"), "--"});
    }
  }
  argv.insert(argv.end(), command.begin(), command.end());
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string s(*e);
    const auto name = s.substr(0, s.find('='));
    if (!env.contains(name)) env_text.push_back(s);
  }
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  const auto run = zav_bench::run_timed(argv, std::move(env_text), out_file);
  if (!WIFEXITED(run.status) || WEXITSTATUS(run.status) != 0) {
    std::fprintf(stderr, "%s failed (status %d), output in %s\n", command[0].c_str(), run.status,
                 out_file.c_str());
    std::exit(1);
  }
  double peak_kib = 0;
  std::ifstream(peak_file) >> peak_kib;
  fs::remove(peak_file);
  return {run.seconds, peak_kib};
}

void settle_disk(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  ::sync();
}

struct Bench {
  fs::path dir;
  fs::path key;
  fs::path host_tree;
  std::unique_ptr<zav_testkit::ReleaseHost> host;
  std::string no_flush_lib;
  int runs = 5;

  std::string launcher;  // the launcher measured
  std::string before;    // another build of the launcher, or empty

  // The launcher as the publisher ships it for one channel: a copy beside a
  // distribution.json naming this host, channel and key.
  std::string package(const std::string& channel, bool earlier) {
    const std::string& built = earlier ? before : launcher;
    const fs::path folder = dir / ("package-" + channel + (earlier ? "-before" : ""));
    const fs::path program = folder / "zav-launcher";
    if (fs::exists(program)) return program.string();
    fs::create_directories(folder);
    fs::copy_file(built, program);
    std::ifstream key_in(key / "minisign.pub");
    const std::string key_text((std::istreambuf_iterator<char>(key_in)),
                               std::istreambuf_iterator<char>());
    std::string escaped;
    for (char c : key_text) {
      if (c == '\n')
        escaped += "\\n";
      else if (c == '"' || c == '\\')
        escaped += std::string("\\") + c;
      else
        escaped += c;
    }
    zav_testkit::write_text((folder / "distribution.json").string(),
                            "{\"base_url\":\"" + host->base_url() + "\",\"channel\":\"" + channel +
                                "\",\"public_key\":\"" + escaped +
                                "\",\"client_args\":[\"127.0.0.1\",\"1\"]}");
    return program.string();
  }

  std::vector<std::string> install_args(const fs::path& root, const std::string& channel,
                                        bool earlier) {
    return {package(channel, earlier),
            "--worker",
            "install",
            "--root",
            root.string(),
            "--base-url",
            host->base_url(),
            "--channel",
            channel,
            "--public-key",
            (key / "minisign.pub").string(),
            "--client-args",
            "127.0.0.1 1"};
  }
  // The host's test CA stands in for a system root, as for a player.
  std::map<std::string, std::string> env() const {
    return {{"XDG_CONFIG_HOME", (dir / "config").string()},
            {"SSL_CERT_FILE", host->ca_file().string()}};
  }

  Sample install(const fs::path& root, const std::string& channel, bool flushes,
                 bool earlier = false) {
    settle_disk(root);
    auto e = env();
    if (!flushes) e["LD_PRELOAD"] = no_flush_lib;
    return spawn_timed(install_args(root, channel, earlier), e, (dir / "install.out").string());
  }

  // curl fetching every object of `files` to its release path, 8 at once.
  Sample curl(const std::vector<SourceFile>& files, const fs::path& source, const fs::path& out,
              bool hash) {
    settle_disk(out);
    const fs::path config = dir / "urls.txt";
    {
      std::ofstream c(config);
      for (const auto& f : files) {
        c << "url = \"" << host->base_url() << object_url(source / f.path) << "\"\n"
          << "output = \"" << (out / f.path).string() << "\"\n";
      }
    }
    std::string script =
        "curl --silent --no-progress-meter --show-error --fail --http1.1 --parallel --parallel-max "
        "8 --create-dirs --cacert '" +
        host->ca_file().string() + "' -K '" + config.string() + "'";
    if (hash)
      script += " && find '" + out.string() +
                "' -type f -print0 | xargs -0 -P8 -n 64 openssl dgst -sha256 > /dev/null";
    return spawn_timed({"sh", "-c", script}, {});
  }

  // The object path of a source file, read back from the hashes the publisher wrote.
  std::map<fs::path, std::string> object_of;
  std::string object_url(const fs::path& source_file) { return object_of.at(source_file); }
  void learn_objects(const fs::path& source, const std::vector<SourceFile>& files) {
    // sha256sum over the tree, in one process.
    const fs::path list = dir / "sums.txt";
    std::string script = "cd '" + source.string() +
                         "' && find . -type f -print0 | xargs -0 sha256sum > '" + list.string() +
                         "'";
    if (zav_testkit::run_command({"sh", "-c", script}) != 0) std::exit(1);
    std::ifstream in(list);
    std::string hash, name;
    while (in >> hash >> name) {
      object_of[source / fs::path(name).lexically_normal()] =
          "objects/sha256/" + hash.substr(0, 2) + "/" + hash;
    }
    (void)files;
  }
};

struct Row {
  Row() = default;
  Row(const char* n) : name(n) {}
  std::string name;
  std::vector<Sample> samples;
  void add(Sample s) { samples.push_back(s); }
  double median() const {
    std::vector<double> v;
    for (auto& s : samples) v.push_back(s.seconds);
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
  }
  double min() const {
    double m = 1e18;
    for (auto& s : samples) m = std::min(m, s.seconds);
    return m;
  }
  double peak_mib() const {
    double m = 0;
    for (auto& s : samples) m = std::max(m, s.peak_kib);
    return m / 1024.0;
  }
};

double load_average() {
  double l = 0;
  std::ifstream("/proc/loadavg") >> l;
  return l;
}

void print_rows(const std::vector<Row>& rows, std::size_t reference) {
  std::printf("| mode | median s | min s | median / %s | peak RSS MiB |\n|---|---|---|---|---|\n",
              rows[reference].name.c_str());
  for (const auto& r : rows) {
    std::printf("| %s | %.3f | %.3f | %.2f | %.1f |\n", r.name.c_str(), r.median(), r.min(),
                r.median() / rows[reference].median(), r.peak_mib());
  }
  std::printf("(load average %.1f at the end)\n\n", load_average());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t scale = 1;
  std::string only;
  Bench b;
  fs::path base;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--scale")
      scale = std::stoull(argv[i + 1]);
    else if (flag == "--runs")
      b.runs = std::stoi(argv[i + 1]);
    else if (flag == "--dir")
      base = argv[i + 1];
    else if (flag == "--only")
      only = argv[i + 1];
    else if (flag == "--before")
      b.before = fs::absolute(argv[i + 1]).string();
    else if (flag == "--launcher")
      b.launcher = fs::absolute(argv[i + 1]).string();
  }
  // A folder of an earlier run holds releases signed with that run's key and
  // sequences; a new key and sequence 1 over them would break that host.
  if (!base.empty() && fs::exists(base) && !fs::is_empty(base)) {
    std::fprintf(stderr,
                 "install_bench: %s is not empty; give --dir a new or empty folder (an earlier "
                 "run's releases and key are in it)\n",
                 base.c_str());
    return 2;
  }
  std::optional<zav_testkit::TempDir> temp;
  if (base.empty()) {
    temp.emplace("zav-install-bench");
    base = temp->path();
  }
  if (b.launcher.empty())
    b.launcher = (fs::path(self_path()).parent_path() / "zav-launcher").string();
  b.dir = base;
  b.key = base / "key";
  b.host_tree = base / "host";
  b.no_flush_lib = (fs::path(self_path()).parent_path() / ".." / "lib" / "libzav_no_flush.so")
                       .lexically_normal()
                       .string();
  if (!fs::exists(b.no_flush_lib))
    b.no_flush_lib = (fs::path(self_path()).parent_path() / "libzav_no_flush.so").string();
  fs::create_directories(b.key);
  fs::create_directories(b.host_tree);
  fs::create_directories(base / "config");
  if (zav_testkit::run_command(
          {"minisign", "-G", "-f", "-W", "-p", (b.key / "minisign.pub").string(), "-s",
           (b.key / "minisign.key").string()},
          (base / "minisign.log").string()) != 0) {
    return 1;
  }
  b.host = std::make_unique<zav_testkit::ReleaseHost>(b.host_tree);
  std::printf("scale 1/%llu, %d runs per mode, side by side; load average %.1f at the start\n\n",
              static_cast<unsigned long long>(scale), b.runs, load_average());

  auto want = [&](const char* name) {
    return only.empty() || only.find(name) != std::string::npos;
  };

  if (want("install")) {
    const auto files = mixed_release(scale);
    const fs::path source = write_source(base / "src-mixed", files);
    publish(b.key, b.host_tree, "mixed", 1, "mixed-1", source);
    b.learn_objects(source, files);
    std::printf("fresh install, %zu files, %.0f MiB\n", files.size() + 1,
                total_bytes(files) / 1048576.0);
    std::vector<Row> rows{{"launcher install"},
                          {"launcher install, flushes off"},
                          {"curl + openssl dgst x8"},
                          {"earlier launcher install"},
                          {"earlier launcher install, flushes off"}};
    if (b.before.empty()) rows.resize(3);
    (void)b.install(base / "root", "mixed", true);  // warm-up: server page cache, connections
    (void)b.curl(files, source, base / "curl", true);
    for (int r = 0; r < b.runs; ++r) {
      rows[0].add(b.install(base / "root", "mixed", true));
      rows[1].add(b.install(base / "root", "mixed", false));
      rows[2].add(b.curl(files, source, base / "curl", true));
      if (b.before.empty()) continue;
      rows[3].add(b.install(base / "root", "mixed", true, true));
      rows[4].add(b.install(base / "root", "mixed", false, true));
    }
    settle_disk(base / "root");
    settle_disk(base / "curl");
    print_rows(rows, 2);
    fs::remove_all(source);
  }

  if (want("small") || want("status")) {
    const auto files = small_release(scale);
    const fs::path source = write_source(base / "src-small", files);
    publish(b.key, b.host_tree, "small", 1, "small-1", source);
    b.learn_objects(source, files);
    // The baseline process: the same install of a release of one file.
    const std::vector<SourceFile> one{};
    const fs::path one_source = write_source(base / "src-one", one);
    publish(b.key, b.host_tree, "one", 1, "one-1", one_source);
    if (want("small")) {
      std::printf("fresh install, %zu files of 4 KiB\n", files.size() + 1);
      std::vector<Row> rows{{"launcher install"},
                            {"launcher install, flushes off"},
                            {"curl"},
                            {"launcher install of 1 file"},
                            {"earlier launcher install"},
                            {"earlier launcher install, flushes off"},
                            {"earlier launcher install of 1 file"}};
      if (b.before.empty()) rows.resize(4);
      (void)b.install(base / "root", "small", true);
      (void)b.curl(files, source, base / "curl", false);
      for (int r = 0; r < b.runs; ++r) {
        rows[0].add(b.install(base / "root", "small", true));
        rows[1].add(b.install(base / "root", "small", false));
        rows[2].add(b.curl(files, source, base / "curl", false));
        rows[3].add(b.install(base / "root-one", "one", true));
        if (b.before.empty()) continue;
        rows[4].add(b.install(base / "root", "small", true, true));
        rows[5].add(b.install(base / "root", "small", false, true));
        rows[6].add(b.install(base / "root-one", "one", true, true));
      }
      settle_disk(base / "curl");
      print_rows(rows, 2);
      std::printf("peak RSS above the one-file install: %.0f bytes per file\n",
                  (rows[0].peak_mib() - rows[3].peak_mib()) * 1048576.0 /
                      static_cast<double>(files.size() + 1));
      if (!b.before.empty()) {
        std::printf("earlier launcher: %.0f bytes per file\n",
                    (rows[4].peak_mib() - rows[6].peak_mib()) * 1048576.0 /
                        static_cast<double>(files.size() + 1));
      }
      std::printf("\n");
    }
    if (want("status")) {
      const fs::path root = base / "root-status";
      (void)b.install(root, "small", true);
      std::printf("status of an install of %zu files\n", files.size() + 1);
      std::vector<Row> rows{{"launcher status"}, {"find -printf %s"}, {"earlier launcher status"}};
      if (b.before.empty()) rows.resize(2);
      const fs::path release = root / "versions" / "small-1";
      for (int r = 0; r < b.runs + 1; ++r) {
        Sample s = spawn_timed(
            {b.package("small", false), "--worker", "status", "--root", root.string()}, b.env());
        Sample f = spawn_timed({"find", release.string(), "-printf", "%s\\n"}, {});
        std::optional<Sample> e;
        if (!b.before.empty()) {
          e = spawn_timed({b.package("small", true), "--worker", "status", "--root", root.string()},
                          b.env());
        }
        if (r == 0) continue;  // warm-up
        rows[0].add(s);
        rows[1].add(f);
        if (e) rows[2].add(*e);
      }
      print_rows(rows, 1);
      // ZAV_BENCH_KEEP=<folder>: the installed root is kept there for profiling.
      if (const char* keep = std::getenv("ZAV_BENCH_KEEP")) {
        fs::remove_all(keep);
        fs::rename(root, keep);
      }
      settle_disk(root);
    }
    settle_disk(base / "root");
    settle_disk(base / "root-one");
    fs::remove_all(source);
  }

  if (want("update")) {
    const auto r1 = update_release(scale, 7001);
    const auto r2 = update_release(scale, 7002);
    const fs::path source1 = write_source(base / "src-u1", r1);
    publish(b.key, b.host_tree, "upd", 1, "upd-1", source1);
    const fs::path tmpl = base / "root-template";
    (void)b.install(tmpl, "upd", true);
    const fs::path source2 = write_source(base / "src-u2", r2);
    publish(b.key, b.host_tree, "upd", 2, "upd-2", source2);
    b.learn_objects(source2, r2);
    const std::vector<SourceFile> big{r2.front()};
    std::printf("update whose one changed file is %.0f MiB\n", r2.front().size / 1048576.0);
    std::vector<Row> rows{{"launcher update"},
                          {"launcher update, flushes off"},
                          {"curl of the object"},
                          {"earlier launcher update"},
                          {"earlier launcher update, flushes off"}};
    if (b.before.empty()) rows.resize(3);
    auto run_update = [&](bool flushes, bool earlier = false) {
      const fs::path root = base / "root-upd";
      settle_disk(root);
      if (zav_testkit::run_command({"cp", "-a", tmpl.string(), root.string()}) != 0) std::exit(1);
      ::sync();
      auto e = b.env();
      if (!flushes) e["LD_PRELOAD"] = b.no_flush_lib;
      return spawn_timed({b.package("upd", earlier), "--worker", "update", "--root", root.string()},
                         e, (base / "update.out").string());
    };
    (void)run_update(true);
    (void)b.curl(big, source2, base / "curl", false);
    for (int r = 0; r < b.runs; ++r) {
      rows[0].add(run_update(true));
      rows[1].add(run_update(false));
      rows[2].add(b.curl(big, source2, base / "curl", false));
      if (b.before.empty()) continue;
      rows[3].add(run_update(true, true));
      rows[4].add(run_update(false, true));
    }
    settle_disk(base / "root-upd");
    settle_disk(base / "curl");
    settle_disk(tmpl);
    print_rows(rows, 2);
  }
  if (want("reuse")) {
    const auto r1 = reuse_release(scale, false);
    const auto r2 = reuse_release(scale, true);
    const fs::path source1 = write_source(base / "src-r1", r1);
    publish(b.key, b.host_tree, "reuse", 1, "reuse-1", source1);
    const fs::path tmpl = base / "root-reuse-template";
    (void)b.install(tmpl, "reuse", true);
    const fs::path source2 = write_source(base / "src-r2", r2);
    publish(b.key, b.host_tree, "reuse", 2, "reuse-2", source2);
    b.learn_objects(source2, r2);
    std::vector<SourceFile> changed;
    std::uint64_t changed_bytes = 0;
    for (std::size_t i = 0; i < r2.size(); i += 10) {
      changed.push_back(r2[i]);
      changed_bytes += r2[i].size;
    }
    std::printf("update of %zu files, %.0f MiB, with %zu changed (%.0f MiB)\n", r2.size() + 1,
                total_bytes(r2) / 1048576.0, changed.size(), changed_bytes / 1048576.0);
    std::vector<Row> rows{{"launcher update"},
                          {"curl + openssl dgst x8 of the changed objects"},
                          {"rsync -r --checksum --link-dest"},
                          {"earlier launcher update"}};
    if (b.before.empty()) rows.resize(3);
    const fs::path installed = tmpl / "versions" / "reuse-1";
    // Each run starts from hard links of the installed root: the files the
    // update reuses are the installed ones, in the page cache. The lock file
    // is the root's own (the launcher refuses a lock with a second name).
    auto run_update = [&](bool earlier) {
      const fs::path root = base / "root-reuse";
      settle_disk(root);
      if (zav_testkit::run_command({"cp", "-al", tmpl.string(), root.string()}) != 0) std::exit(1);
      const fs::path lock = root / "launcher.lock";
      fs::remove(lock);
      fs::copy_file(tmpl / "launcher.lock", lock);
      ::sync();
      return spawn_timed(
          {b.package("reuse", earlier), "--worker", "update", "--root", root.string()}, b.env(),
          (base / "update.out").string());
    };
    auto run_rsync = [&] {
      const fs::path out = base / "rsync-new";
      settle_disk(out);
      return spawn_timed({"rsync", "-r", "--checksum", "--link-dest=" + installed.string(),
                          source2.string() + "/", out.string() + "/"},
                         {});
    };
    (void)run_update(false);
    (void)b.curl(changed, source2, base / "curl", true);
    (void)run_rsync();
    for (int r = 0; r < b.runs; ++r) {
      rows[0].add(run_update(false));
      rows[1].add(b.curl(changed, source2, base / "curl", true));
      rows[2].add(run_rsync());
      if (!b.before.empty()) rows[3].add(run_update(true));
    }
    settle_disk(base / "root-reuse");
    settle_disk(base / "curl");
    settle_disk(base / "rsync-new");
    settle_disk(tmpl);
    print_rows(rows, 1);
    std::printf("launcher update / rsync: %.2f\n\n", rows[0].median() / rows[2].median());
    fs::remove_all(source1);
    fs::remove_all(source2);
  }
  return 0;
}
