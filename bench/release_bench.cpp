// Whole core commands on a generated release served by the testkit's nginx,
// against the shell tools that do the bare minimum of the same work. See
// README.md.
//
//   release_bench [--small] [--dir D] [--skip-resume]
//
// Every core command runs in a child process (this program again, with
// "--core"), so a fault point can end it and its peak memory is its own.
#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "testkit/cpp/child_process.h"
#include "testkit/cpp/system_python.h"
#include "testkit/release_host/release_host.h"
#include "zav-launcher/cli/run_cli.h"
#include "zav-release/object_store.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct GeneratedFile {
  std::string path;
  std::uint64_t size;
  std::string sha256;
};

std::string load_text() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// Writes `size` pseudo-random bytes (seeded) and returns their SHA-256.
std::string write_random(const fs::path& path, std::uint64_t size, std::uint64_t seed) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::mt19937_64 rng(seed);
  std::vector<std::uint64_t> buf(131072);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  for (std::uint64_t left = size; left > 0;) {
    for (auto& w : buf) w = rng();
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size() * 8));
    out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(n));
    EVP_DigestUpdate(ctx, buf.data(), n);
    left -= n;
  }
  unsigned char d[32];
  unsigned int dn = 0;
  EVP_DigestFinal_ex(ctx, d, &dn);
  EVP_MD_CTX_free(ctx);
  return zav_release::hex_lower(std::span<const std::uint8_t>(d, dn));
}

// Five big files, twenty middle ones and small ones up to `count` files in
// nested folders, sizes divided by `scale`; plus the client's entry.
std::vector<GeneratedFile> layout(unsigned count, unsigned scale) {
  std::vector<GeneratedFile> files;
  std::mt19937 rng(7);
  for (unsigned i = 0; i < count; ++i) {
    std::uint64_t size = 0;
    if (i < 5) {
      size = 200ull << 20;
    } else if (i < 25) {
      size = 20ull << 20;
    } else {
      size = 4096 + rng() % (60 * 1024);
    }
    char name[96];
    std::snprintf(name, sizeof name, "data/d%02u/s%03u/f%05u.bin", i % 37, i % 211, i);
    files.push_back({name, std::max<std::uint64_t>(1, size / scale), {}});
  }
  return files;
}

void write_source(const fs::path& dir, std::vector<GeneratedFile>& files, std::uint64_t seed_base,
                  const fs::path* link_from, const std::vector<bool>* changed) {
  fs::remove_all(dir);
  for (std::size_t i = 0; i < files.size(); ++i) {
    const fs::path target = dir / files[i].path;
    if (link_from != nullptr && !(*changed)[i]) {
      fs::create_directories(target.parent_path());
      fs::create_hard_link(*link_from / files[i].path, target);
      continue;
    }
    files[i].sha256 = write_random(target, files[i].size, seed_base + i);
  }
  // The entry: a script, so that nothing here needs a real client.
  std::ofstream(dir / "Game.exe") << "#!/bin/sh\nexit 0\n";
}

struct Timed {
  double seconds = 0;
  double peak_mib = 0;  // the child's peak resident size
  int status = 0;
  std::string load_before;
  std::string load_after;
};

// Runs argv with extra environment, stdout and stderr to `log`.
Timed timed(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
            const fs::path& log) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (!env.contains(name) && name != "ZAV_FAULT") env_text.push_back(entry);
  }
  for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env_text) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  Timed t;
  t.load_before = load_text();
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
    std::fprintf(stderr, "cannot start %s\n", args[0].c_str());
    std::exit(1);
  }
  int status = 0;
  struct rusage usage {};
  while (wait4(pid, &status, 0, &usage) < 0) {
  }
  t.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  t.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  t.status = status;
  t.load_after = load_text();
  posix_spawn_file_actions_destroy(&actions);
  return t;
}

bool exited_ok(const Timed& t) { return WIFEXITED(t.status) && WEXITSTATUS(t.status) == 0; }

void must(bool ok, const std::string& what, const fs::path& log) {
  if (ok) return;
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::fprintf(stderr, "%s failed:\n%s\n", what.c_str(), text.c_str());
  std::exit(1);
}

struct Bench {
  fs::path dir;
  fs::path self;
  fs::path publisher = fs::path(ZAV_TESTKIT_DIR) / "publisher" / "zav_publish.py";
  fs::path key() const { return dir / "key"; }
  fs::path host() const { return dir / "host"; }
  fs::path log() const { return dir / "log.txt"; }

  void publish(const std::vector<std::string>& tail) {
    std::vector<std::string> args = {zav_testkit::system_python(), publisher.string()};
    args.insert(args.end(), tail.begin(), tail.end());
    args.insert(args.end(), {"--key", key().string(), "--out", host().string()});
    must(zav_testkit::run_command(args, log().string()) == 0, "zav_publish.py", log());
  }

  Timed core(const std::vector<std::string>& tail, const std::string& fault = {}) {
    std::vector<std::string> args = {self.string(), "--core"};
    args.insert(args.end(), tail.begin(), tail.end());
    std::map<std::string, std::string> env = {{"XDG_CONFIG_HOME", (dir / "config").string()}};
    if (!fault.empty()) env["ZAV_FAULT"] = fault;
    return timed(args, env, log());
  }
};

// curl --parallel of the objects to disk, then one sha256sum -c of them.
Timed baseline_fetch(const Bench& b, const zav_testkit::ReleaseHost& host,
                     const std::vector<GeneratedFile>& objects, const fs::path& work) {
  fs::remove_all(work);
  fs::create_directories(work / "out");
  {
    std::ofstream urls(work / "urls.txt");
    std::ofstream sums(work / "sums.txt");
    for (std::size_t i = 0; i < objects.size(); ++i) {
      const std::string out = (work / "out" / std::to_string(i)).string();
      urls << "url = \"" << host.base_url() << zav_release::object_path(objects[i].sha256) << "\"\n"
           << "output = \"" << out << "\"\n";
      sums << objects[i].sha256 << "  " << out << "\n";
    }
  }
  const std::string script =
      "curl --silent --show-error --fail --http1.1 --parallel --parallel-max 8 --cacert '" +
      host.ca_file().string() + "' -K '" + (work / "urls.txt").string() +
      "' && sha256sum --quiet -c '" + (work / "sums.txt").string() + "'";
  Timed t = timed({"/bin/sh", "-c", script}, {}, b.log());
  must(exited_ok(t), "curl + sha256sum", b.log());
  fs::remove_all(work);
  return t;
}

// The distinct objects among files (the entry left out: it is tiny).
std::vector<GeneratedFile> distinct(const std::vector<GeneratedFile>& files,
                                    const std::vector<bool>* only) {
  std::vector<GeneratedFile> out;
  std::map<std::string, bool> seen;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (only != nullptr && !(*only)[i]) continue;
    if (seen.emplace(files[i].sha256, true).second) out.push_back(files[i]);
  }
  return out;
}

std::uint64_t bytes_of(const std::vector<GeneratedFile>& files) {
  std::uint64_t total = 0;
  for (const auto& f : files) total += f.size;
  return total;
}

void row(const char* name, const Timed& t, double mib) {
  std::printf("| %-44s | %8.2f | %8.0f | %9.1f | %-14s | %-14s |\n", name, t.seconds,
              t.seconds > 0 ? mib / t.seconds : 0.0, t.peak_mib, t.load_before.c_str(),
              t.load_after.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--core") {
    std::vector<std::string> args(argv + 2, argv + argc);
    return zav_launcher::run_cli(args);
  }
  bool small = false;
  bool skip_resume = false;
  fs::path dir = fs::temp_directory_path() / "zav-release-bench";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--small") {
      small = true;
    } else if (a == "--skip-resume") {
      skip_resume = true;
    } else if (a == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else {
      std::fprintf(stderr, "usage: release_bench [--small] [--dir D] [--skip-resume]\n");
      return 2;
    }
  }
  const unsigned scale = small ? 8 : 1;
  fs::remove_all(dir);
  fs::create_directories(dir / "config");
  Bench b{dir, fs::read_symlink("/proc/self/exe")};
  fs::create_directories(b.key());
  must(zav_testkit::run_command(
           {"minisign", "-G", "-f", "-W", "-p", (b.key() / "minisign.pub").string(), "-s",
            (b.key() / "minisign.key").string()},
           b.log().string()) == 0,
       "minisign -G", b.log());

  // r1, and r2 with every tenth file changed.
  std::vector<GeneratedFile> r1 = layout(20000, scale);
  write_source(dir / "src/r1", r1, 1, nullptr, nullptr);
  std::vector<bool> changed(r1.size());
  for (std::size_t i = 0; i < r1.size(); ++i) changed[i] = i % 10 == 0;
  std::vector<GeneratedFile> r2 = r1;
  const fs::path r1_src = dir / "src/r1";
  write_source(dir / "src/r2", r2, 1000000, &r1_src, &changed);
  b.publish({"publish", "--channel", "live", "--seq", "1", "--release-id", "r1", "--from",
             (dir / "src/r1").string()});
  b.publish(
      {"release", "--release-id", "r2", "--release-seq", "2", "--from", (dir / "src/r2").string()});
  fs::remove_all(dir / "src");

  zav_testkit::ReleaseHost host(b.host());
  const fs::path root = dir / "root";
  const std::vector<std::string> install = {"install",
                                            "--root",
                                            root.string(),
                                            "--base-url",
                                            host.base_url(),
                                            "--channel",
                                            "live",
                                            "--public-key",
                                            (b.key() / "minisign.pub").string(),
                                            "--ca-cert",
                                            host.ca_file().string()};
  const auto r1_objects = distinct(r1, nullptr);
  const auto r2_new = distinct(r2, &changed);
  const double r1_mib = static_cast<double>(bytes_of(r1)) / 1048576.0;
  const double r2_new_mib = static_cast<double>(bytes_of(r2_new)) / 1048576.0;
  std::printf(
      "release: %zu files, %.0f MiB; update: %zu new files, %.0f MiB (%.1f %% of the bytes)\n\n",
      r1.size() + 1, r1_mib, r2_new.size(), r2_new_mib, 100.0 * r2_new_mib / r1_mib);
  std::printf("| %-44s | %8s | %8s | %9s | %-14s | %-14s |\n", "run", "s", "MiB/s", "peak MiB",
              "load before", "load after");
  std::printf("|%s|%s|%s|%s|%s|%s|\n", std::string(46, '-').c_str(), std::string(10, '-').c_str(),
              std::string(10, '-').c_str(), std::string(11, '-').c_str(),
              std::string(16, '-').c_str(), std::string(16, '-').c_str());

  row("curl --parallel-max 8 + sha256sum -c (r1)",
      baseline_fetch(b, host, r1_objects, dir / "curl"), r1_mib);
  Timed installed = b.core(install);
  must(exited_ok(installed), "install", b.log());
  row("install r1", installed, r1_mib);

  b.publish({"channel", "--channel", "live", "--seq", "2", "--release-id", "r2"});
  row("curl --parallel-max 8 + sha256sum -c (r2 new)",
      baseline_fetch(b, host, r2_new, dir / "curl"), r2_new_mib);
  Timed updated = b.core({"update", "--root", root.string()});
  must(exited_ok(updated), "update", b.log());
  row("update r1 -> r2 (reuses the rest)", updated, r2_new_mib);

  // Every file of the active release hashed: ours against xargs -P8.
  {
    const fs::path sums = dir / "sums";
    fs::create_directories(sums);
    std::size_t chunk = 0;
    std::ofstream out;
    for (std::size_t i = 0; i < r2.size(); ++i) {
      if (i % 500 == 0) out = std::ofstream(sums / ("c" + std::to_string(chunk++)));
      const std::string sha = changed[i] ? r2[i].sha256 : r1[i].sha256;
      out << sha << "  " << (root / "versions/r2" / r2[i].path).string() << "\n";
    }
    out.close();
    const std::string script = "ls '" + sums.string() + "'/* | xargs -P8 -n1 sha256sum --quiet -c";
    Timed plain = timed({"/bin/sh", "-c", script}, {}, b.log());
    must(exited_ok(plain), "xargs sha256sum", b.log());
    row("xargs -P8 sha256sum -c (r2)", plain, r1_mib);
    Timed repair = b.core({"repair", "--root", root.string(), "--full", "--dry-run"});
    must(exited_ok(repair), "repair --full --dry-run", b.log());
    row("repair --full --dry-run (r2)", repair, r1_mib);
  }

  if (!skip_resume) {
    // A release of 1 GiB (256 files of 4 MiB, scaled) whose download was
    // complete when the run died: the next run verifies every staged file by
    // its hash before it counts.
    std::vector<GeneratedFile> big;
    for (unsigned i = 0; i < 256; ++i) {
      big.push_back({"data/p" + std::to_string(i) + ".pak", (4ull << 20) / scale, {}});
    }
    write_source(dir / "src/rbig", big, 5000000, nullptr, nullptr);
    b.publish({"publish", "--channel", "resume", "--seq", "1", "--release-id", "rbig", "--from",
               (dir / "src/rbig").string()});
    fs::remove_all(dir / "src");
    const double big_mib = static_cast<double>(bytes_of(big)) / 1048576.0;
    const fs::path fresh_root = dir / "fresh";
    std::vector<std::string> args = install;
    args[2] = fresh_root.string();
    args[6] = "resume";
    Timed fresh = b.core(args);
    must(exited_ok(fresh), "fresh install", b.log());
    row("install rbig, nothing staged", fresh, big_mib);

    const fs::path resumed_root = dir / "resumed";
    args[2] = resumed_root.string();
    Timed killed = b.core(args, "download-done");
    must(WIFSIGNALED(killed.status), "install stopped at download-done", b.log());
    Timed resumed = b.core({"update", "--root", resumed_root.string()});
    must(exited_ok(resumed), "resumed update", b.log());
    row("update rbig, everything staged (verified)", resumed, big_mib);

    std::string list;
    for (const auto& f : big)
      list += " '" + (resumed_root / "versions/rbig" / f.path).string() + "'";
    Timed hashed = timed({"/bin/sh", "-c", "sha256sum" + list + " > /dev/null"}, {}, b.log());
    row("sha256sum of the same files, one process", hashed, big_mib);
  }
  fs::remove_all(dir);
  return 0;
}
