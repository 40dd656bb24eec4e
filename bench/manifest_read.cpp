// Times the reading of a 200,000-entry canonical manifest (about 30 MiB):
// our strict read plus the canonical-bytes test against nlohmann::json::parse
// of the same bytes. Each mode runs in its own process so that its peak
// resident memory is its own.
//
//   manifest_read            run every mode, print the table
//   manifest_read <mode>     run one mode, print one row
//
// A new mode is one row of kModes. "verify" is the whole signed-manifest
// check: the document is signed once, before the rounds, in minisign's
// prehashed format with a key made in-process.
#include <malloc.h>
#include <sodium.h>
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

#include "zav-release/documents.h"
#include "zav-release/object_store.h"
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

// A realistic manifest that passes every check: nested folders, sorted
// paths, real-looking sizes (about 32 GiB in all), the client among them.
std::string make_manifest() {
  std::mt19937_64 rng(42);
  Manifest m{RELEASE_DOCUMENT_FORMAT,
             "zav-manifest",
             "2026.12.14-1",
             1402,
             "windows-x86_64",
             1765700000,
             3,
             "bin/tarvenholt.exe",
             hex64(rng),
             {},
             {}};
  m.files.reserve(kFiles);
  char path[128];
  for (std::size_t i = 0; i < kFiles; ++i) {
    std::snprintf(path, sizeof path, "content/packs/region_%03zu/chunk_%04zu/asset_%06zu.pak",
                  i / 2000, (i / 40) % 10000, i);
    m.files.push_back({path, rng() % 340000, hex64(rng)});
  }
  m.files.back().path = m.entry;
  std::sort(m.files.begin(), m.files.end(),
            [](const FileEntry& a, const FileEntry& b) { return a.path < b.path; });
  m.totals.files = m.files.size();
  for (const auto& f : m.files) m.totals.bytes += f.size;
  return canonical_json(m);
}

std::string base64(const unsigned char* data, std::size_t size) {
  std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

// The document with its publisher key and minisign signature.
struct Input {
  std::string bytes;
  TrustedKey key;
  std::string signature;
};

Input make_input() {
  Input in{make_manifest(), {}, {}};
  if (sodium_init() < 0) std::abort();
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  const unsigned char key_id[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  unsigned char raw_key[42] = {'E', 'd'};
  std::memcpy(raw_key + 2, key_id, 8);
  std::memcpy(raw_key + 10, pk, 32);
  std::string line = base64(raw_key, sizeof raw_key);
  while (line.back() == '=') line.pop_back();
  in.key = *parse_public_key_text("untrusted comment: bench\n" + line + "\n");

  unsigned char digest[64];
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(in.bytes.data()),
                     in.bytes.size(), nullptr, 0);
  unsigned char sig[74] = {'E', 'D'};
  std::memcpy(sig + 2, key_id, 8);
  crypto_sign_detached(sig + 10, nullptr, digest, sizeof digest, sk);
  const std::string comment = "zav/1 manifest 2026.12.14-1 1402 " + sha256_hex(in.bytes);
  std::string global_message(reinterpret_cast<const char*>(sig + 10), 64);
  global_message += comment;
  unsigned char global[64];
  crypto_sign_detached(global, nullptr,
                       reinterpret_cast<const unsigned char*>(global_message.data()),
                       global_message.size(), sk);
  in.signature = "untrusted comment: bench\n" + base64(sig, sizeof sig) +
                 "\ntrusted comment: " + comment + "\n" + base64(global, sizeof global) + "\n";
  return in;
}

bool run_verify(const Input& in) {
  const auto v = verify_manifest(in.key, in.bytes, in.signature);
  if (!v) std::fprintf(stderr, "verify_manifest: %s\n", v.error().display().c_str());
  return v && v->manifest.files.size() == kFiles;
}

bool run_ours(const std::string& bytes) {
  const auto m = read_strict<Manifest>(bytes);
  return m && m->files.size() == kFiles && check_canonical(bytes, *m).has_value();
}

bool run_ours(const Input& in) { return run_ours(in.bytes); }

bool run_gate_and_ours(const Input& in) {
  return probe_gate(in.bytes, kManifestKind).has_value() && run_ours(in.bytes);
}

bool run_nlohmann(const Input& in) {
  const auto j = nlohmann::json::parse(in.bytes);
  return j.at("files").size() == kFiles;
}

struct Mode {
  const char* name;
  const char* what;
  bool (*run)(const Input&);
};

constexpr Mode kModes[] = {
    {"strict+canonical", "read_strict<Manifest> + check_canonical",
     static_cast<bool (*)(const Input&)>(&run_ours)},
    {"gate+strict+canonical", "probe_gate + read_strict<Manifest> + check_canonical",
     &run_gate_and_ours},
    {"verify",
     "verify_manifest: signature, gate, strict read, field rules, case folding, canonical test",
     &run_verify},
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
  const Input input = make_input();
  const std::string& bytes = input.bytes;
  malloc_trim(0);  // hand back what building the document used
  // Start the peak-memory mark afresh (Linux: "5" resets VmHWM).
  std::ofstream("/proc/self/clear_refs") << "5";
  const long start_kib = status_kib("VmRSS:");
  std::vector<double> ms;
  for (int i = 0; i < kRounds; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!mode.run(input)) {
      std::fprintf(stderr, "%s: the manifest did not read\n", mode.name);
      return 1;
    }
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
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
