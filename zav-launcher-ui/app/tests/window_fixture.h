// Test-only: the test build of the launcher, packaged beside a distribution
// and started as the player would, in a home of its own, under the test's
// private display and session bus, against nginx serving a signed release
// whose client is the fake game client.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testkit/cpp/child_process.h"
#include "testkit/cpp/desktop_session.h"
#include "testkit/cpp/launcher_window_driver.h"
#include "testkit/cpp/packaged_launcher.h"
#include "testkit/cpp/publisher.h"
#include "testkit/cpp/self_exec.h"
#include "testkit/cpp/temp_dir.h"
#include "testkit/release_host/release_host.h"
#include "zav-launcher-platform/show_socket.h"

extern char** environ;

namespace zav_window_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Where the screenshots of the window's states are kept for a person to look at.
inline fs::path screenshot_folder() {
  const fs::path folder = ZAV_WINDOW_SHOTS_DIR;
  fs::create_directories(folder);
  return folder;
}

// One display and session bus per test process: the launchers it starts
// inherit both.
inline zav_testkit::DesktopSession& desktop() {
  static zav_testkit::DesktopSession session;
  return session;
}

// The publisher's side, once per test process: release "demo-1.0" on channel
// "live", whose entry is the fake game client. The client records how it was
// started into played_record() and writes a first start's trace that passes.
class Site {
 public:
  Site() {
    const fs::path source = scratch_.path() / "src";
    fs::create_directories(source / "data");
    fs::copy_file(fs::path(ZAV_BIN_DIR) / "zav_fake_client", source / "Tarvenholt.exe");
    zav_testkit::write_text(
        (source / "fake-client.script").string(),
        "record " + played_record().string() +
            "\ntrace init 1 0\ntrace create-scene 0 0\ntrace present-scene 1 1\n"
            "trace present-scene 2 30\ntrace destroy 0 30\nexit 0\n");
    // Big enough for several progress lines at one a MiB, paced by nginx so
    // an install lasts a few seconds.
    std::string world(4u << 20, '\0');
    std::uint32_t x = 2463534242u;
    for (char& c : world) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    zav_testkit::write_text((source / "data" / "world.pak").string(), world);
    pub_.run({"publish", "--key", pub_.key_dir().string(), "--out", pub_.host().string(),
              "--channel", "live", "--seq", "1", "--release-id", "demo-1.0", "--from",
              source.string()});
    host_ = std::make_unique<zav_testkit::ReleaseHost>(pub_.host(), std::nullopt, "1m");
  }

  zav_testkit::DistributionValues distribution() const {
    return {host_->base_url(), "live", pub_.public_key(), {"127.0.0.1", "7000"}};
  }
  const zav_testkit::ReleaseHost& host() const { return *host_; }
  fs::path played_record() const { return scratch_.path() / "played.json"; }

 private:
  zav_testkit::TempDir scratch_{"zav-window-site"};
  zav_testkit::Publisher pub_;
  std::unique_ptr<zav_testkit::ReleaseHost> host_;
};

inline Site& site() {
  static Site shared;
  return shared;
}

// The launcher as the publisher ships it: the test build beside an optional
// distribution.json.
class Package {
 public:
  explicit Package(const std::optional<zav_testkit::DistributionValues>& spec) {
    const fs::path built = fs::path(ZAV_BIN_DIR) / "zav-launcher-test-8";
    std::error_code ec;
    fs::create_hard_link(built, executable(), ec);
    if (ec) fs::copy_file(built, executable());
    if (spec) {
      zav_testkit::write_text((dir_.path() / "distribution.json").string(),
                              zav_testkit::distribution_document(*spec));
    }
  }
  fs::path executable() const { return dir_.path() / "zav-launcher"; }

 private:
  zav_testkit::TempDir dir_{"zav-window-package"};
};

// A player's account of its own: home, data, configuration and runtime
// folders, so no other launcher's lock, settings or autostart entry answers.
class Home {
 public:
  Home() {
    for (const char* name : {"home", "local", "config", "data", "runtime"}) {
      fs::create_directories(dir_.path() / name);
    }
    ::chmod((dir_.path() / "runtime").c_str(), 0700);
  }
  fs::path local_app_data() const { return dir_.path() / "local"; }
  fs::path control_socket() const { return dir_.path() / "control.sock"; }
  // Where the running launcher takes a second start's show request.
  fs::path show_socket() const {
    return zav_launcher_platform::show_socket_path(dir_.path() / "runtime");
  }
  fs::path settings_file() const { return local_app_data() / "Brindlemoor" / "launcher-ui.json"; }
  fs::path logs() const { return dir_.path(); }

  std::map<std::string, std::optional<std::string>> environment() const {
    return {{"HOME", (dir_.path() / "home").string()},
            {"LOCALAPPDATA", local_app_data().string()},
            {"XDG_CONFIG_HOME", (dir_.path() / "config").string()},
            {"XDG_DATA_HOME", (dir_.path() / "data").string()},
            {"XDG_RUNTIME_DIR", (dir_.path() / "runtime").string()},
            {"ZAV_LAUNCHER_LOCK", std::nullopt},
            {"ZAV_LAUNCHER_TRAY", std::nullopt},
            {"ZAV_TEST_CONTROL_SOCKET", std::nullopt}};
  }

 private:
  zav_testkit::TempDir dir_{"zav-window-home"};
};

// One start of the packaged launcher. It dies with the test process; one
// still running at the end is killed.
class Launcher {
 public:
  // `control`: the window answers the test's commands on the home's socket.
  Launcher(const Package& package, const Home& home, const std::vector<std::string>& args = {},
           bool control = true, const std::string& log_name = "launcher")
      : out_(home.logs() / (log_name + ".out")), err_(home.logs() / (log_name + ".err")) {
    auto changes = home.environment();
    changes["SSL_CERT_FILE"] = site().host().ca_file().string();
    if (control) changes["ZAV_TEST_CONTROL_SOCKET"] = home.control_socket().string();
    std::vector<std::string> entries;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      if (!changes.contains(entry.substr(0, entry.find('=')))) entries.push_back(entry);
    }
    for (const auto& [key, value] : changes) {
      if (value) entries.push_back(key + "=" + *value);
    }
    std::vector<std::string> argv = {package.executable().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> envp;
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argp;
    for (auto& a : argv) argp.push_back(a.data());
    argp.push_back(nullptr);

    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("cannot start the launcher");
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      const int in = open("/dev/null", O_RDONLY);
      const int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (in < 0 || out < 0 || err < 0) _exit(127);
      dup2(in, 0);
      dup2(out, 1);
      dup2(err, 2);
      execve(argp[0], argp.data(), envp.data());
      _exit(127);
    }
  }
  ~Launcher() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  // The exit code once the process ends within `limit`; none when it is still
  // running; 128 + the signal when a signal ended it.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return code_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return code_;
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
  }
  bool running() { return !wait(0ms).has_value(); }
  pid_t pid() const { return pid_; }

  std::string out() const { return zav_testkit::slurp(out_); }
  std::string err() const { return zav_testkit::slurp(err_); }

 private:
  fs::path out_;
  fs::path err_;
  pid_t pid_ = -1;
  std::optional<int> code_;
};

// The page's events and commands through the control socket.
class Window {
 public:
  explicit Window(const Home& home) : driver_(home.control_socket(), zav_testkit::kEventDeadline) {}

  zav_testkit::LauncherWindowDriver& driver() { return driver_; }

  std::string eval(const std::string& script) { return driver_.command("eval " + script); }
  std::string command(const std::string& line) { return driver_.command(line); }
  nlohmann::json state() { return driver_.json("window"); }

  // The player clicks a control of the page.
  void click(const std::string& id) {
    ASSERT_EQ(eval("document.getElementById('" + id + "').click(); 'clicked'"), "clicked") << id;
  }

  // Polls the page until `script` evaluates to `expected`; gives the last value.
  std::string wait_text(const std::string& script, const std::string& expected,
                        std::chrono::milliseconds limit = zav_testkit::kEventDeadline) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string value;
    while ((value = eval(script)) != expected && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
    }
    return value;
  }

  nlohmann::json wait_event(const std::function<bool(const nlohmann::json&)>& match,
                            std::chrono::milliseconds limit = zav_testkit::kEventDeadline) {
    return driver_.wait_event(match, limit);
  }

  // The newest snapshot's state that matches, waiting for one.
  nlohmann::json wait_snapshot(const std::function<bool(const nlohmann::json&)>& match,
                               std::chrono::milliseconds limit = zav_testkit::kEventDeadline) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const nlohmann::json all = driver_.events();
      if (all.is_array()) {
        for (auto it = all.rbegin(); it != all.rend(); ++it) {
          if (it->value("type", "") == "snapshot" && it->contains("state") &&
              match((*it)["state"])) {
            return (*it)["state"];
          }
        }
      }
      if (std::chrono::steady_clock::now() > deadline) return nullptr;
      std::this_thread::sleep_for(100ms);
    }
  }

  // Resizes the window and waits until the page has the new size.
  bool resize(int width, int height) {
    if (command("resize " + std::to_string(width) + " " + std::to_string(height)) != "ok")
      return false;
    const std::string expected = std::to_string(width) + "x" + std::to_string(height);
    return wait_text("innerWidth + 'x' + innerHeight", expected, zav_testkit::kEventDeadline) ==
           expected;
  }

  // Saves the page as it stands into the screenshot folder.
  void screenshot(const std::string& name) {
    std::this_thread::sleep_for(500ms);  // the progress bar's easing settles
    const fs::path file = screenshot_folder() / (name + ".png");
    EXPECT_EQ(command("screenshot " + file.string()), "ok") << name;
  }

 private:
  zav_testkit::LauncherWindowDriver driver_;
};

constexpr const char* kPrimary = "document.getElementById('primary-button').textContent";

// A function of element ids that starts recording, into recordedTexts, each
// text those elements are given, one by one as the page sets them.
constexpr const char* kRecordTexts =
    "(function () { var ids = Array.prototype.slice.call(arguments);"
    " window.recordedTexts = [];"
    " var o = new MutationObserver(function (records) { records.forEach(function (r) {"
    "   Array.prototype.forEach.call(r.addedNodes, function (n) {"
    "     if (n.nodeType === 3) recordedTexts.push(n.data); }); }); });"
    " ids.forEach(function (id) {"
    "   o.observe(document.getElementById(id), { childList: true }); });"
    " return 'recording'; })";

inline bool is_event(const nlohmann::json& event, const std::string& type,
                     const std::string& action = {}) {
  return event.value("type", "") == type && (action.empty() || event.value("action", "") == action);
}

// The state a launcher sends its page on a player's first start: a trusted
// distribution, nothing installed, every setting at its default.
inline nlohmann::json first_start_state() {
  return {{"installed", false},
          {"trusted", true},
          {"ready", false},
          {"active", nullptr},
          {"channel", "live"},
          {"root", "/home/player/Games/Tarvenholt"},
          {"default_root", "/home/player/Games/Tarvenholt"},
          {"configured", true},
          {"error", nullptr},
          {"folder_refusal", nullptr},
          {"installation_error", nullptr},
          {"installation_unknown", false},
          {"versions", nlohmann::json::array()},
          {"paused_action", nullptr},
          {"busy_action", nullptr},
          {"play_after_update", false},
          {"game_running", false},
          {"launcher",
           {{"version", "0.6.0-alpha"},
            {"build", 8},
            {"checking", false},
            {"ready", nullptr},
            {"required", false},
            {"unavailable", false},
            {"up_to_date", true},
            {"restarting", false},
            {"error", nullptr}}},
          {"tray", true},
          {"prefs",
           {{"close_to_tray", true},
            {"start_with_windows", false},
            {"background_updates", true},
            {"notifications", true},
            {"max_kibps", 0}}},
          {"crash_reports", true},
          {"crash_reports_available", true}};
}

}  // namespace zav_window_test
