// The start of a worker that does nothing: the packaged launcher (the
// executable a player runs) as `--worker status` of a root that does not
// exist, against `curl --version`, interleaved in one run. See README.md.
//
//   worker_bench [--runs N] [--launcher PATH]...
//
// Each --launcher adds a row for another build of the launcher (an earlier
// one, say); the default is the zav-launcher built beside this program.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/timed_run.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Sample {
  double ms = 0;
  double peak_mib = 0;
};

// Wall time to the child's end and its peak resident size. This program stays
// a few MiB, so the peak (which counts the parent's pages up to the exec) is
// the child's own.
Sample run(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {}) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  for (const auto& e : extra_env) env_text.push_back(e);
  const auto run = zav_bench::run_timed(argv, std::move(env_text), "/dev/null", "/dev/null");
  return {run.seconds * 1000.0, static_cast<double>(run.usage.ru_maxrss) / 1024.0};
}

// The shared objects the loader maps for the program at start (its own
// record, as ldd prints it).
int library_count(const std::string& program) {
  const fs::path out =
      fs::temp_directory_path() / ("zav-worker-bench-" + std::to_string(::getpid()));
  std::string command =
      "LD_TRACE_LOADED_OBJECTS=1 '" + program + "' > '" + out.string() + "' 2>/dev/null";
  if (std::system(command.c_str()) != 0) return -1;
  std::ifstream in(out);
  int count = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find(".so") != std::string::npos) ++count;
  }
  fs::remove(out);
  return count;
}

std::string load_text() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

struct Row {
  std::string name;
  std::vector<std::string> argv;
  int libraries = 0;
  std::vector<Sample> samples;
  double min() const {
    double m = 1e18;
    for (const auto& s : samples) m = std::min(m, s.ms);
    return m;
  }
  double median() const {
    std::vector<double> v;
    for (const auto& s : samples) v.push_back(s.ms);
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
  }
  double peak() const {
    double m = 0;
    for (const auto& s : samples) m = std::max(m, s.peak_mib);
    return m;
  }
};

}  // namespace

int main(int argc, char** argv) {
  int runs = 30;
  std::vector<std::string> launchers;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--runs") runs = std::stoi(argv[i + 1]);
    if (flag == "--launcher") launchers.push_back(fs::absolute(argv[i + 1]).string());
  }
  const fs::path self = fs::read_symlink("/proc/self/exe");
  if (launchers.empty()) launchers.push_back((self.parent_path() / "zav-launcher").string());
  const fs::path missing = fs::temp_directory_path() / "zav-worker-bench-no-such-root";
  fs::remove_all(missing);

  std::vector<Row> rows;
  for (const auto& launcher : launchers) {
    rows.push_back({launcher + " --worker status",
                    {launcher, "--worker", "status", "--root", missing.string()},
                    library_count(launcher),
                    {}});
  }
  const std::string curl = "/usr/bin/curl";
  rows.push_back({"curl --version", {curl, "--version"}, library_count(curl), {}});

  std::printf("%d interleaved runs after one warm-up each; load average %s at the start\n\n", runs,
              load_text().c_str());
  for (auto& row : rows) (void)run(row.argv);
  for (int r = 0; r < runs; ++r) {
    for (auto& row : rows) row.samples.push_back(run(row.argv));
  }
  const Row& baseline = rows.back();
  std::printf(
      "| program | min ms | median ms | median / curl | peak RSS MiB | libraries at start |\n");
  std::printf("|---|---|---|---|---|---|\n");
  for (const auto& row : rows) {
    std::printf("| %s | %.1f | %.1f | %.2f | %.1f | %d |\n", row.name.c_str(), row.min(),
                row.median(), row.median() / baseline.median(), row.peak(), row.libraries);
  }
  std::printf("\nload average %s at the end\n", load_text().c_str());
  return 0;
}
