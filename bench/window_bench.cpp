// The launcher window's start as a player sees it: the packaged launcher on an
// installed root, and a bare WebKitGTK window of a static dark page of the
// same size (bare_web_view), started in turn on a private Xvfb display. The
// screen is read as the program starts; the figures are the time from the
// start to the window's first frame and to the whole page (the last change of
// the screen before it stays still).
//
//   window_bench [--runs N] [--settle-ms M] [--keep DIR] [--launcher NAME=EXECUTABLE]...
//
// Without --launcher it times this build's launcher as "now". Each launcher
// is packaged beside a distribution of the bench's own release host and has
// a home of its own whose settings name the installed root; one start of
// every program is a warm-up, as a player's machine has started it before.
// With --keep the work goes to DIR and stays there, with the last screen of
// each program's first measured start as a PPM picture to look at.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testkit/cpp/desktop_session.h"
#include "testkit/cpp/packaged_launcher.h"
#include "testkit/cpp/publisher.h"
#include "testkit/cpp/temp_dir.h"
#include "testkit/release_host/release_host.h"

// Publishes and installs a small release, then starts the bare view and the launchers in rotation
// and times what appears on the screen. `time_one_start` does the measuring: it polls a
// ScreenReader, compares frame hashes and returns a Start, which `main` files under its Program.
// Order matters in `main`: the desktop session comes before anything that uses the display, the
// release host before the packages that name its address, and the install before the first start.
// The programs share one screen, so each start has to be fully ended before the next begins.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kWidth = 1180;
constexpr int kHeight = 760;

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// The window's area of the screen, read through shared memory.
class ScreenReader {
 public:
  // Connects to the display named by DISPLAY. The image is created without data first, because its
  // bytes per line give the size of the shared segment, which is then attached on both sides.
  ScreenReader() {
    display_ = XOpenDisplay(nullptr);
    if (!display_ || !XShmQueryExtension(display_))
      throw std::runtime_error("no X display with MIT-SHM");
    const int screen = DefaultScreen(display_);
    image_ =
        XShmCreateImage(display_, DefaultVisual(display_, screen), DefaultDepth(display_, screen),
                        ZPixmap, nullptr, &shm_, kWidth, kHeight);
    shm_.shmid = shmget(IPC_PRIVATE, image_->bytes_per_line * image_->height, IPC_CREAT | 0600);
    shm_.shmaddr = image_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
    shm_.readOnly = False;
    XShmAttach(display_, &shm_);
    // Marked for removal while still attached: the kernel frees the segment once the last process
    // has let go of it, even if the bench is killed.
    shmctl(shm_.shmid, IPC_RMID, nullptr);
  }
  ~ScreenReader() {
    XShmDetach(display_, &shm_);
    XDestroyImage(image_);
    shmdt(shm_.shmaddr);
    XCloseDisplay(display_);
  }

  // Two frames with the same hash are taken as the same screen.
  struct Frame {
    std::uint64_t hash = 0;
    bool uniform = true;  // one colour all over
  };

  Frame read() {
    // Copies the area from the top left corner of the root window into the shared image, replacing
    // the frame read before.
    XShmGetImage(display_, DefaultRootWindow(display_), image_, 0, 0, AllPlanes);
    const auto* words = reinterpret_cast<const std::uint64_t*>(image_->data);
    // With 4-byte pixels a line is 4720 bytes, so the loop covers 448,400 words of two pixels
    // each.
    const std::size_t count = static_cast<std::size_t>(image_->bytes_per_line) * kHeight / 8;
    Frame frame;
    std::uint64_t hash = 1469598103934665603ull;
    const std::uint64_t first = words[0];
    for (std::size_t i = 0; i < count; ++i) {
      // The multiplication after each word makes the result depend on where a word stands, not
      // just on which words occur.
      hash = (hash ^ words[i]) * 1099511628211ull;
      frame.uniform = frame.uniform && words[i] == first;
    }
    frame.hash = hash;
    return frame;
  }

  // Saves the frame that the last `read` left in the image and takes no new one.
  void save_ppm(const fs::path& file) {
    std::ofstream out(file, std::ios::binary);
    out << "P6\n" << kWidth << " " << kHeight << "\n255\n";
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        const unsigned long pixel = XGetPixel(image_, x, y);
        // Expects red in bits 16 to 23, green in 8 to 15 and blue in 0 to 7: pixel 0x1E2A38 is
        // written as 30, 42, 56.
        const char rgb[3] = {static_cast<char>((pixel >> 16) & 0xff),
                             static_cast<char>((pixel >> 8) & 0xff),
                             static_cast<char>(pixel & 0xff)};
        out.write(rgb, 3);
      }
    }
  }

 private:
  Display* display_ = nullptr;
  XImage* image_ = nullptr;
  XShmSegmentInfo shm_{};
};

// `first_frame` and `whole_page` grow together, so the same index means the same start.
// `last_screens` counts the starts that ended on each hash; its size tells how many different
// final screens were seen.
struct Program {
  std::string name;
  std::vector<std::string> argv;
  std::vector<std::string> environment;
  fs::path logs;
  std::vector<double> first_frame;
  std::vector<double> whole_page;
  std::map<std::uint64_t, int> last_screens;
  int failures = 0;
};

// `first_frame` can be set while `whole_page` is empty: something appeared, but the screen did not
// settle in time.
struct Start {
  std::optional<double> first_frame;
  std::optional<double> whole_page;
  std::uint64_t last_screen = 0;
};

// Starts the program in a process group of its own, reads the screen until
// it has stayed still for `settle` after showing more than one colour, then
// ends the whole group.
Start time_one_start(Program& program, ScreenReader& screen, std::chrono::milliseconds settle,
                     const std::optional<fs::path>& keep_screen) {
  // The baseline: the first frame is the first one whose hash differs from this, so the previous
  // program must have left the screen by now.
  const ScreenReader::Frame empty = screen.read();
  // The argument arrays are built before the clock starts and before the fork, so the child has
  // only system calls to make. They point into the strings of `program`.
  std::vector<char*> args, envp;
  for (auto& a : program.argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : program.environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string out = (program.logs / "out.log").string();
  const auto started = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    // Set by the child and by the parent, so the group exists whichever of the two runs first. The
    // kill of the whole group below depends on it.
    setpgid(0, 0);
    const int log = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (log >= 0) {
      dup2(log, 1);
      dup2(log, 2);
    }
    execve(args[0], args.data(), envp.data());
    // Reached only when execve fails. The screen then does not change, and the start counts as
    // failed once the time limit is up.
    _exit(127);
  }
  setpgid(pid, pid);

  Start start;
  std::uint64_t shown = empty.hash;
  Clock::time_point changed = started;
  bool settled = false;
  // A start gets 20 seconds to settle. Suppose a plain window appears at 400 ms, the page at 900
  // ms, and `settle` is 2000 ms: the loop ends near 2900 ms with a first frame of 400 and a whole
  // page of 900.
  while (ms_between(started, Clock::now()) < 20000) {
    const ScreenReader::Frame frame = screen.read();
    const auto now = Clock::now();
    // Each change restarts the wait for stillness. A screen of one colour does not count as
    // settled however long it lasts, so an empty window is not mistaken for the page.
    if (frame.hash != shown) {
      shown = frame.hash;
      changed = now;
      if (!start.first_frame) start.first_frame = ms_between(started, now);
    } else if (start.first_frame && !frame.uniform && now - changed >= settle) {
      settled = true;
      break;
    }
    // The pause, together with the time one read takes, limits how finely a change can be timed.
    std::this_thread::sleep_for(2ms);
  }
  if (settled) {
    // Measured to the last change, so the time spent waiting for stillness is not in the figure.
    start.whole_page = ms_between(started, changed);
    start.last_screen = shown;
    if (keep_screen) screen.save_ppm(*keep_screen);
  }
  // The negative number addresses the whole process group, not just the program itself.
  kill(-pid, SIGKILL);
  // The program is reaped first, since as a zombie it would keep its group in existence. The loop
  // after it then waits, for up to 500 times 10 ms, until no process of the group is left.
  waitpid(pid, nullptr, 0);
  // The web engine's processes of that start end with it.
  for (int i = 0; i < 500 && kill(-pid, 0) == 0; ++i) std::this_thread::sleep_for(10ms);
  return start;
}

// Needs at least one value. It sorts a copy, so the caller's values keep the order in which starts
// are paired. An even count takes the mean of the middle two: {3, 1, 2, 4} gives 2.5.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::vector<std::string> environment_with(const std::map<std::string, std::string>& changes) {
  std::vector<std::string> entries;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    // Inherited entries for the changed keys are dropped, so that no key appears twice in the
    // result.
    if (!changes.contains(entry.substr(0, entry.find('=')))) entries.push_back(entry);
  }
  for (const auto& [key, value] : changes) entries.push_back(key + "=" + value);
  return entries;
}

void write_file(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 10;
  auto settle = 2000ms;
  std::vector<std::pair<std::string, fs::path>> launchers;
  std::optional<fs::path> keep;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) {
      // Text that is no number reads as 0 and is raised to 1 round; the settle time below has a
      // floor of 200 ms in the same way.
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--settle-ms" && i + 1 < argc) {
      settle = std::chrono::milliseconds(std::max(200, std::atoi(argv[++i])));
    } else if (arg == "--keep" && i + 1 < argc) {
      keep = fs::absolute(argv[++i]);
    } else if (arg == "--launcher" && i + 1 < argc) {
      const std::string spec = argv[++i];
      const auto equals = spec.find('=');
      if (equals == std::string::npos) {
        std::fprintf(stderr, "--launcher takes NAME=EXECUTABLE\n");
        return 2;
      }
      // Split at the first equals sign, so the path may hold more of them: new=/opt/a=b gives the
      // name "new" and the path /opt/a=b.
      launchers.emplace_back(spec.substr(0, equals), fs::absolute(spec.substr(equals + 1)));
    } else {
      std::fprintf(stderr,
                   "usage: window_bench [--runs N] [--settle-ms M] [--keep DIR] "
                   "[--launcher NAME=EXECUTABLE]...\n");
      return 2;
    }
  }
  const fs::path bin = ZAV_BIN_DIR;
  if (launchers.empty()) launchers.emplace_back("now", bin / "zav-launcher");

  // Has to come before the environments are built and before the ScreenReader connects, as both
  // read this process's own environment.
  zav_testkit::DesktopSession desktop;
  zav_testkit::TempDir scratch("zav-window-bench");
  if (keep) fs::create_directories(*keep);
  const fs::path work_folder = keep ? *keep : scratch.path();

  // A release of a client stand-in and some data, served by nginx, installed
  // once by the first launcher's worker.
  zav_testkit::Publisher publisher;
  // Fills 4 MiB with pseudo-random bytes that are the same in each run. The start value must not
  // be 0, because shifts and xors would then yield nothing but zeros.
  std::string data(4u << 20, '\0');
  std::uint32_t x = 2463534242u;
  for (char& c : data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  publisher.publish("live", 1, "bench-1.0",
                    {{"Tarvenholt.exe", zav_testkit::read_text((bin / "zav_fake_client").string())},
                     {"data/world.pak", data}});
  zav_testkit::ReleaseHost host(publisher.host());
  const zav_testkit::DistributionValues distribution{host.base_url(), "live",
                                                     publisher.public_key()};
  const fs::path root = work_folder / "Tarvenholt";
  const fs::path key_file = work_folder / "minisign.pub";
  write_file(key_file, publisher.public_key());

  // The bare view goes in at index 0 and the launchers follow from index 1; the install and the
  // result table rely on these places.
  std::vector<Program> programs;
  {
    Program bare;
    bare.name = "bare view";
    bare.argv = {(bin / "bare_web_view").string()};
    bare.logs = work_folder / "bare";
    fs::create_directories(bare.logs);
    bare.environment = environment_with({{"HOME", bare.logs.string()}});
    programs.push_back(std::move(bare));
  }
  for (const auto& [name, executable] : launchers) {
    Program launcher;
    launcher.name = name;
    // Numbered by position, not by name, so two launchers given the same name still have separate
    // homes: the first gets home-1.
    const fs::path home = work_folder / ("home-" + std::to_string(programs.size()));
    const fs::path package = home / "package";
    fs::create_directories(package);
    // copy_file throws when the target exists, so a --keep folder must not hold the homes of an
    // earlier run.
    fs::copy_file(executable, package / "zav-launcher");
    write_file(package / "distribution.json", zav_testkit::distribution_document(distribution));
    for (const char* folder : {"home", "local", "config", "data", "runtime"})
      fs::create_directories(home / folder);
    // The XDG rules ask for a runtime folder that only its owner can access.
    fs::permissions(home / "runtime", fs::perms::owner_all);
    write_file(home / "local" / "Brindlemoor" / "launcher-ui.json",
               nlohmann::json{{"root", root.string()}}.dump());
    launcher.argv = {(package / "zav-launcher").string()};
    launcher.logs = home;
    // Besides the private folders, SSL_CERT_FILE names the release host's own CA, so that its
    // certificate can be verified.
    launcher.environment = environment_with({{"HOME", (home / "home").string()},
                                             {"LOCALAPPDATA", (home / "local").string()},
                                             {"XDG_CONFIG_HOME", (home / "config").string()},
                                             {"XDG_DATA_HOME", (home / "data").string()},
                                             {"XDG_RUNTIME_DIR", (home / "runtime").string()},
                                             {"SSL_CERT_FILE", host.ca_file().string()}});
    programs.push_back(std::move(launcher));
  }

  {
    // One install is enough, as the settings of all launchers name the same root.
    const Program& first = programs[1];
    std::vector<std::string> install = {
        first.argv[0],     "--worker",      "install",    "--root", root.string(),
        "--base-url",      host.base_url(), "--channel",  "live",   "--public-key",
        key_file.string(), "--client-args", "127.0.0.1 1"};
    std::vector<char*> args, envp;
    for (auto& a : install) args.push_back(a.data());
    args.push_back(nullptr);
    // Copied because `first` is const, while execve takes pointers to characters that are not.
    auto environment = first.environment;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      const int log = ::open((work_folder / "install.log").c_str(), O_WRONLY | O_CREAT, 0644);
      dup2(log, 1);
      execve(args[0], args.data(), envp.data());
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // Anything but exit code 0 ends the bench, since the starts are meant to be timed on an
    // installed root.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "install failed: %s\n",
                   zav_testkit::read_text((work_folder / "install.log").string()).c_str());
      return 1;
    }
  }

  ScreenReader screen;
  for (Program& program : programs) (void)time_one_start(program, screen, settle, std::nullopt);
  for (int round = 0; round < runs; ++round) {
    for (std::size_t k = 0; k < programs.size(); ++k) {
      // Each round begins one program further on: with three programs, round 1 runs 1, 2, 0. No
      // program keeps the first place in all rounds.
      Program& program = programs[(k + static_cast<std::size_t>(round)) % programs.size()];
      std::optional<fs::path> picture;
      // The position in the vector gives the number, so last-screen-0.ppm is the bare view.
      if (keep && round == 0)
        picture = work_folder / ("last-screen-" + std::to_string(&program - &programs[0]) + ".ppm");
      const Start start = time_one_start(program, screen, settle, picture);
      // A start that lacks either figure adds neither, which keeps the two lists in step.
      if (!start.first_frame || !start.whole_page) {
        ++program.failures;
        continue;
      }
      program.first_frame.push_back(*start.first_frame);
      program.whole_page.push_back(*start.whole_page);
      ++program.last_screens[start.last_screen];
    }
  }

  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) < 0) load[0] = -1;
  const Program& bare = programs[0];
  // Without a settled start of the bare view this stays 0, and the comparison column then prints
  // 0.00x instead of dividing by zero.
  const double bare_whole = bare.whole_page.empty() ? 0 : median(bare.whole_page);
  std::printf("window start, %d rounds, settled after %lld ms still, load average %.2f\n", runs,
              static_cast<long long>(settle.count()), load[0]);
  std::printf(
      "| program | first frame median (min) | whole page median (min) | first frame to "
      "whole page | whole page vs bare view | last screens | failed |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  for (const Program& program : programs) {
    if (program.whole_page.empty()) {
      std::printf("| %s | - | - | - | - | - | %d |\n", program.name.c_str(), program.failures);
      continue;
    }
    // The gap is taken within each start before the median. For first frames {100, 200, 300} and
    // whole pages {500, 450, 900} the gaps are {400, 250, 600} with a median of 400, while the two
    // medians differ by only 300.
    std::vector<double> gaps;
    for (std::size_t i = 0; i < program.whole_page.size(); ++i)
      gaps.push_back(program.whole_page[i] - program.first_frame[i]);
    const double whole = median(program.whole_page);
    std::printf("| %s | %.0f ms (%.0f) | %.0f ms (%.0f) | %.0f ms | %.2fx | %zu | %d |\n",
                program.name.c_str(), median(program.first_frame),
                *std::min_element(program.first_frame.begin(), program.first_frame.end()), whole,
                *std::min_element(program.whole_page.begin(), program.whole_page.end()),
                median(gaps), bare_whole > 0 ? whole / bare_whole : 0.0,
                program.last_screens.size(), program.failures);
  }
  if (keep) std::printf("work and last screens kept in %s\n", work_folder.c_str());
  return 0;
}
