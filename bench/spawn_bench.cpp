// What a process start costs the process that starts it: the window's UI
// process starts every worker, and it holds tens of MiB and a few dozen
// threads. Through the product's own ChildProcess::spawn, from a process with
// a touched heap and idle threads, each round times the start of a program
// (to the moment it runs) and then one write to every page of the heap,
// against the same rewrite in a round that starts nothing. See README.md.
//
//   spawn_bench [--runs N] [--heap-mib M] [--threads T] [--program PATH]
//
// Defaults: 32 rounds, 32 MiB, 24 threads (this one among them), /bin/true.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zav-launcher-platform/child_process.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One write to every page, as the process's own work would after a start.
double rewrite(std::vector<unsigned char>& heap, unsigned char value) {
  const auto start = Clock::now();
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  for (std::size_t at = 0; at < heap.size(); at += page) heap[at] = value;
  return ms_since(start);
}

struct Figures {
  std::vector<double> values;
  double min() const { return *std::min_element(values.begin(), values.end()); }
  double median() const {
    std::vector<double> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    return sorted[sorted.size() / 2];
  }
  double max() const { return *std::max_element(values.begin(), values.end()); }
};

std::string load_text() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return one;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 32;
  std::size_t heap_mib = 32;
  int threads = 24;
  std::string program = "/bin/true";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--runs")
      runs = std::atoi(argv[i + 1]);
    else if (flag == "--heap-mib")
      heap_mib = std::strtoull(argv[i + 1], nullptr, 10);
    else if (flag == "--threads")
      threads = std::atoi(argv[i + 1]);
    else if (flag == "--program")
      program = argv[i + 1];
  }
  if (runs < 1 || threads < 1) {
    std::fprintf(stderr, "spawn_bench: --runs and --threads take a number of at least 1\n");
    return 2;
  }

  std::vector<unsigned char> heap(heap_mib << 20, 1);
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  std::vector<std::thread> idle;
  for (int i = 1; i < threads; ++i) {
    idle.emplace_back([&] {
      std::unique_lock lock(mutex);
      done.wait(lock, [&] { return finished; });
    });
  }

  zav_launcher_platform::ChildCommand command;
  command.executable = program;
  Figures start, after_start, alone;
  const std::string load_before = load_text();
  for (int round = 0; round <= runs; ++round) {
    const auto started = Clock::now();
    auto child = zav_launcher_platform::ChildProcess::spawn(command);
    const double start_ms = ms_since(started);
    if (!child) {
      std::fprintf(stderr, "spawn_bench: %s did not start: %s\n", program.c_str(),
                   child.error().message().c_str());
      return 1;
    }
    (void)child->wait();
    const double after_ms = rewrite(heap, static_cast<unsigned char>(round));
    const double alone_ms = rewrite(heap, static_cast<unsigned char>(round + 1));
    if (round == 0) continue;  // the warm-up
    start.values.push_back(start_ms);
    after_start.values.push_back(after_ms);
    alone.values.push_back(alone_ms);
  }
  {
    const std::lock_guard lock(mutex);
    finished = true;
  }
  done.notify_all();
  for (std::thread& thread : idle) thread.join();

  std::printf(
      "spawn_bench: %s from %zu MiB of touched heap and %d threads, %d rounds, load %s "
      "to %s\n",
      program.c_str(), heap_mib, threads, runs, load_before.c_str(), load_text().c_str());
  std::printf("| figure | min ms | median ms | max ms |\n|---|---|---|---|\n");
  const struct {
    const char* name;
    const Figures& figures;
  } rows[] = {
      {"ChildProcess::spawn to the program's start", start},
      {"rewrite of the heap after the start", after_start},
      {"rewrite of the heap, nothing started", alone},
  };
  for (const auto& row : rows) {
    std::printf("| %s | %.3f | %.3f | %.3f |\n", row.name, row.figures.min(), row.figures.median(),
                row.figures.max());
  }
  return 0;
}
