// Object downloads over HTTPS from a local nginx, against curl's own parallel
// transfer of the same URLs, and the rate limiter's accuracy. See README.md.
//
//   download_bench [--quick]     (--quick: 1/16 of the data and 3 s rate runs)
#include <openssl/evp.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "testkit/cpp/child_process.h"
#include "testkit/cpp/open_root.h"
#include "testkit/cpp/temp_dir.h"
#include "testkit/cpp/test_ca.h"
#include "testkit/release_host/release_host.h"
#include "zav-launcher/net/download.h"
#include "zav-launcher/update/transfer.h"
#include "zav-release/object_store.h"

namespace {

namespace fs = std::filesystem;
using namespace zav_launcher;
using Clock = std::chrono::steady_clock;

// One published file, as publish() returns it and as ours() and with_curl() consume it. The hash
// is lower-case hex and fixes where the file lies in the tree; the size is in bytes.
struct Object {
  std::string sha256;
  std::uint64_t size;
};

// Writes `count` objects of `size` pseudo-random bytes into the host tree,
// streaming (1 MiB at a time) so the benchmark's own memory stays small.
std::vector<Object> publish(const fs::path& tree, unsigned count, std::uint64_t size,
                            unsigned seed) {
  std::vector<Object> out;
  // The seed fixes the contents and so the object paths. main passes a new seed for each call, so
  // no two sets share data.
  std::mt19937_64 rng(seed);
  std::vector<std::uint64_t> buf(131072);
  for (unsigned i = 0; i < count; ++i) {
    // An object's path comes from its hash, which is known only after the last byte. The data
    // therefore goes to a temporary name inside the same tree and is renamed into place.
    const fs::path tmp = tree / "incoming";
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    for (std::uint64_t left = size; left > 0;) {
      for (auto& w : buf) w = rng();
      // The last chunk may be short: 1,572,864 bytes take one pass of 1,048,576 and one of
      // 524,288. The file and the digest get the same n bytes.
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size() * 8));
      f.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(n));
      EVP_DigestUpdate(ctx, buf.data(), n);
      left -= n;
    }
    // Closing flushes the stream's buffer, so the file has its full length before it gets its
    // served name.
    f.close();
    unsigned char d[32];
    unsigned int dn = 0;
    EVP_DigestFinal_ex(ctx, d, &dn);
    EVP_MD_CTX_free(ctx);
    const std::string h = zav_release::hex_lower(std::span<const std::uint8_t>(d, dn));
    const fs::path dest = tree / zav_release::object_path(h);
    fs::create_directories(dest.parent_path());
    fs::rename(tmp, dest);
    out.push_back({h, size});
  }
  return out;
}

// Peak resident size since the last reset, in MiB.
double peak_rss_mib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The value follows the label in kB; stod skips the blanks before it and stops at the unit, so
    // 20480 kB gives 20.0.
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}
// Writing 5 sets the kernel's high-water mark back to the current resident size, not to zero, so
// memory already held still counts in the next peak. The temporary stream is flushed and closed at
// the end of the statement.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Run {
  double seconds;
  double mib_per_s;
  double peak_mib;
};

// Times one download of all objects into an emptied work folder with the launcher's own code, in
// this process. The throughput rows pass 0 for max_kbps, the rate rows the limit under test. A
// failure ends the benchmark, so no row is printed from a partial transfer.
Run ours(const zav_testkit::ReleaseHost& host, const std::vector<Object>& objects,
         const fs::path& work, std::uint64_t max_kbps, unsigned parallel) {
  fs::remove_all(work);
  fs::create_directories(work / "downloads");
  auto client = build_http_client(host.ca_file().string());
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().message.c_str());
    std::exit(1);
  }
  TransferContext ctx(host.base_url(), work / "downloads", *client,
                      make_progress("download", 0, 0, 1ull << 40));
  // Filled completely before the jobs are built from it, so no later growth moves the strings.
  std::vector<std::string> names;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    names.push_back(std::to_string(i));
    total += objects[i].size;
  }
  std::vector<DownloadJob> jobs;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    jobs.push_back({names[i], objects[i].sha256, objects[i].size});
  }
  auto limiter = make_rate_limiter(max_kbps);
  // Client, context and job list exist by now, so their setup is outside the timing, and the peak
  // starts from what they already occupy.
  reset_peak_rss();
  const auto start = Clock::now();
  auto done = run_downloads(zav_testkit::open_root_or_fail(work), ctx, work / "out", jobs,
                            limiter.get(), parallel);
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  const double peak = peak_rss_mib();
  if (!done) {
    std::fprintf(stderr, "%s\n", done.error().message.c_str());
    std::exit(1);
  }
  fs::remove_all(work);
  return {s, static_cast<double>(total) / 1048576.0 / s, peak};
}

Run with_curl(const zav_testkit::ReleaseHost& host, const std::vector<Object>& objects,
              const fs::path& work) {
  fs::remove_all(work);
  fs::create_directories(work / "out");
  const fs::path config = work / "urls.txt";
  // The inner scope below closes the config file before curl is started to read it.
  std::uint64_t total = 0;
  {
    std::ofstream c(config);
    for (std::size_t i = 0; i < objects.size(); ++i) {
      c << "url = \"" << host.base_url() << zav_release::object_path(objects[i].sha256) << "\"\n"
        << "output = \"" << (work / "out" / std::to_string(i)).string() << "\"\n";
      total += objects[i].size;
    }
  }
  const auto start = Clock::now();
  // Eight transfers at most, the same number ours() gets in the throughput rows. With --fail an
  // HTTP error gives a nonzero exit code instead of a saved error page. The time includes curl's
  // own start.
  const int rc = zav_testkit::run_command(
      {"curl", "--silent", "--show-error", "--fail", "--http1.1", "--parallel", "--parallel-max",
       "8", "--cacert", host.ca_file().string(), "-K", config.string()});
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  if (rc != 0) {
    std::fprintf(stderr, "curl failed: %d\n", rc);
    std::exit(1);
  }
  fs::remove_all(work);
  // curl runs in another process, whose memory is not measured here, hence the 0.
  return {s, static_cast<double>(total) / 1048576.0 / s, 0};
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
  const std::uint64_t scale = quick ? 16 : 1;
  const double rate_seconds = quick ? 3 : 10;
  zav_testkit::TempDir dir("zav-bench");
  const fs::path tree = dir / "tree";
  fs::create_directories(tree);
  zav_testkit::ReleaseHost host(tree);

  std::printf("throughput, 1 GiB%s over HTTPS from nginx on loopback, 8 at once\n",
              quick ? " / 16" : "");
  std::printf(
      "| set | ours s | ours MiB/s | curl s | curl MiB/s | ours/curl | our peak RSS MiB |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  // Both sets hold the same amount, 8 x 128 MiB or 4,096 x 256 KiB. A quick run shrinks the object
  // size in the first and the count in the second, leaving 64 MiB in each.
  struct Set {
    const char* name;
    unsigned count;
    std::uint64_t size;
  } sets[] = {{"8 objects", 8, (128ull << 20) / scale},
              {"4,096 objects", 4096 / static_cast<unsigned>(scale), 256ull << 10}};
  unsigned seed = 1;
  for (const auto& set : sets) {
    auto objects = publish(tree, set.count, set.size, seed++);
    // Warm the page cache and the server once, then take the better of two runs each.
    (void)with_curl(host, objects, dir / "curl");
    Run o = ours(host, objects, dir / "ours", 0, 8);
    Run c = with_curl(host, objects, dir / "curl");
    Run o2 = ours(host, objects, dir / "ours", 0, 8);
    Run c2 = with_curl(host, objects, dir / "curl");
    // Time and rate come from the faster run, but the peak is the larger of the two: 2.0 s at 30
    // MiB and 1.8 s at 28 MiB are reported as 1.8 s and 30 MiB.
    if (o2.seconds < o.seconds) o = {o2.seconds, o2.mib_per_s, std::max(o.peak_mib, o2.peak_mib)};
    if (c2.seconds < c.seconds) c = c2;
    std::printf("| %s | %.2f | %.0f | %.2f | %.0f | %.2f | %.1f |\n", set.name, o.seconds,
                o.mib_per_s, c.seconds, c.mib_per_s, o.mib_per_s / c.mib_per_s, o.peak_mib);
    std::fflush(stdout);
    // Frees the disk before the next set; publish() creates the folders it needs again.
    fs::remove_all(tree / "objects");
  }

  std::printf("\nrate limit, about %.0f s per run\n", rate_seconds);
  std::printf("| limit | downloads | bytes | seconds | measured/limit | peak RSS MiB |\n");
  std::printf("|---|---|---|---|---|---|\n");
  for (std::uint64_t kbps : {512ull, 20480ull}) {
    for (unsigned n : {1u, 8u}) {
      // Sized to last rate_seconds at exactly the limit: 512 KiB/s for 10 s is 5,242,880 bytes.
      // Each total used here divides evenly by 8, so the n objects add up to it.
      const std::uint64_t total = static_cast<std::uint64_t>(kbps * 1024 * rate_seconds);
      auto objects = publish(tree, n, total / n, seed++);
      // n is both the number of objects and the number fetched at once, so the 8-download row
      // shows whether the limit holds for the sum of them.
      Run r = ours(host, objects, dir / "ours", kbps, n);
      const double measured = static_cast<double>(total) / r.seconds;
      // A ratio of 1.000 is exactly the limit; 5,242,880 bytes in 10.2 s at 512 KiB/s print as
      // 0.980.
      std::printf("| %llu KiB/s | %u | %llu | %.2f | %.3f | %.1f |\n",
                  static_cast<unsigned long long>(kbps), n, static_cast<unsigned long long>(total),
                  r.seconds, measured / (kbps * 1024.0), r.peak_mib);
      std::fflush(stdout);
      fs::remove_all(tree / "objects");
    }
  }
  return 0;
}
