// Test-only: an installation root laid out by hand with releases that ship the
// fake game client, signed by the publisher tool with a throw-away key.
#pragma once

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testkit/cpp/child_process.h"
#include "testkit/cpp/open_root.h"
#include "testkit/cpp/packaged_launcher.h"
#include "testkit/cpp/scoped_env.h"
#include "testkit/cpp/system_python.h"
#include "testkit/cpp/temp_dir.h"
#include "zav-launcher/state/state_store.h"
#include "zav-release/object_store.h"

namespace zav_launcher::launch_test {

namespace fs = std::filesystem;

// A client run that passes its launch check: it presents its scene, then ends.
inline constexpr const char* kPassingRun =
    "trace init 1 0\ntrace create-scene 0 1\ntrace present-scene 1 2\ntrace destroy 0 30\nexit 0\n";

inline std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void spit(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class LaunchRoot {
 public:
  LaunchRoot() {
    fs::create_directories(root());
    fs::create_directories(records());
    spit(root() / "trust" / "minisign.pub", slurp(keys() / "minisign.pub"));
    std::istringstream pub(slurp(keys() / "minisign.pub"));
    std::string comment;
    std::getline(pub, comment);
    std::getline(pub, state_.public_key);
    state_.channel = "live";
    state_.base_url = "https://cdn.example/";
    state_.client_args = {"127.0.0.1", "1"};
    state_.registry_key = "Software\\Brindlemoor\\Cindergate";
  }
  ~LaunchRoot() {
    // Every client a test started is gone with it.
    for (const auto& entry : fs::directory_iterator(records())) {
      if (entry.path().extension() != ".json") continue;
      auto record = nlohmann::json::parse(slurp(entry.path()), nullptr, false);
      if (record.is_object() && record.contains("pid")) kill(record["pid"].get<int>(), SIGKILL);
    }
  }

  fs::path root() const { return dir_.path() / "root"; }
  fs::path records() const { return dir_.path() / "records"; }
  // One publisher key for every root of the test binary.
  static fs::path keys() {
    static zav_testkit::TempDir dir{"zav-launch-keys"};
    static const bool made = (publish({"keygen", "--key", (dir / "k").string()}), true);
    (void)made;
    return dir / "k";
  }
  State& state() { return state_; }

  // The files of a release whose client follows `script` (the fake client's
  // commands), written into `folder`.
  static void write_client(const fs::path& folder, const std::string& script) {
    fs::create_directories(folder);
    fs::copy_file(fs::path(ZAV_BIN_DIR) / "zav_fake_client", folder / "Cindergate.exe");
    spit(folder / "fake-client.script", script);
  }
  // Publishes the files of `folder` as release `id` of channel "live" at `seq`
  // on the host folder `host`.
  static void publish_live(const fs::path& folder, const fs::path& host, const std::string& id,
                           int seq) {
    publish({"publish", "--key", keys().string(), "--out", host.string(), "--channel", "live",
             "--seq", std::to_string(seq), "--release-id", id, "--from", folder.string()});
  }

  // A release whose client follows `script` (the fake client's commands).
  void add_release(const std::string& id, const std::string& script, VersionStatus status,
                   bool protected_assets = false) {
    const fs::path folder = dir_.path() / "src" / id;
    write_client(folder, script);
    if (protected_assets) spit(folder / "protected-assets.idx", "index\n");
    const fs::path host = dir_.path() / "host";
    publish({"release", "--key", keys().string(), "--out", host.string(), "--release-id", id,
             "--release-seq", std::to_string(++seq_), "--from", folder.string()});
    const std::string manifest = slurp(host / "releases" / id / "manifest.json");
    spit(root() / "meta" / id / "manifest.json", manifest);
    spit(root() / "meta" / id / "manifest.json.minisig",
         slurp(host / "releases" / id / "manifest.json.minisig"));
    fs::create_directories(root() / "versions");
    fs::copy(folder, root() / "versions" / id, fs::copy_options::recursive);
    state_.versions[id] = VersionEntry{zav_release::sha256_hex(manifest), status};
  }

  // The script line that makes the client record itself as `name`.
  std::string record_line(const std::string& name) const {
    return "record " + (records() / (name + ".json")).string() + "\n";
  }
  std::optional<nlohmann::json> record(const std::string& name) const {
    const fs::path path = records() / (name + ".json");
    if (!fs::exists(path)) return std::nullopt;
    return nlohmann::json::parse(slurp(path));
  }
  nlohmann::json wait_record(const std::string& name) const {
    std::optional<nlohmann::json> found;
    zav_testkit::wait_for([&] { return (found = record(name)).has_value(); });
    return found.value_or(nlohmann::json());
  }

  void save() {
    auto saved = save_state(zav_testkit::open_root_or_fail(root()), state_, std::nullopt);
    if (!saved) throw std::runtime_error(saved.error().message);
  }
  LoadedState load() const {
    auto loaded = load_state(zav_testkit::open_root_or_fail(root()));
    if (!loaded) throw std::runtime_error(loaded.error().message);
    return std::move(*loaded);
  }

  // Runs the worker (the launcher packaged for the root it names, or for the
  // install it is asked for) and answers its exit code and output, standard
  // error after standard output. `ca_file` is trusted as a system root.
  std::pair<int, std::string> worker(std::vector<std::string> args,
                                     const std::optional<fs::path>& ca_file = std::nullopt,
                                     zav_testkit::LaunchOptions options = {}) const {
    auto value = [&](const std::string& flag) {
      auto it = std::find(args.begin(), args.end(), flag);
      return it != args.end() && it + 1 != args.end() ? *(it + 1) : std::string();
    };
    std::optional<zav_testkit::PackagedLauncher> package;
    if (!args.empty() && args.front() == "install") {
      package.emplace(zav_testkit::DistributionValues{value("--base-url"), value("--channel"),
                                                      slurp(value("--public-key"))});
      if (std::find(args.begin(), args.end(), "--client-args") == args.end()) {
        args.insert(args.end(), {"--client-args", "127.0.0.1 1"});
      }
    } else if (fs::exists(fs::path(value("--root")) / "state.json")) {
      package.emplace(zav_testkit::PackagedLauncher::distribution_for_root(value("--root")));
    } else {
      package.emplace(zav_testkit::DistributionValues{state_.base_url, state_.channel,
                                                      slurp(keys() / "minisign.pub")});
    }
    args.insert(args.begin(), "--worker");
    const auto run = package->run(args, std::move(options), ca_file);
    return {run.exit_code, run.out + run.err};
  }
  // The result line's object.
  static nlohmann::json result_of(const std::string& output) {
    const std::string marker = "zav-launcher: result ";
    const std::size_t at = output.rfind(marker);
    if (at == std::string::npos) return nlohmann::json();
    const std::size_t end = output.find('\n', at);
    return nlohmann::json::parse(output.substr(at + marker.size(), end - at - marker.size()),
                                 nullptr, false);
  }

 public:
  static void publish(const std::vector<std::string>& args) {
    std::string command = zav_testkit::system_python() + " " + std::string(ZAV_TESTKIT_DIR) +
                          "/publisher/zav_publish.py";
    for (const auto& a : args) command += " '" + a + "'";
    command += " > /dev/null";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("publish failed: " + command);
  }

 private:
  zav_testkit::TempDir dir_{"zav-launch"};
  zav_testkit::ScopedEnv config_home_{"XDG_CONFIG_HOME", (dir_.path() / "config").string()};
  State state_;
  int seq_ = 0;
};

}  // namespace zav_launcher::launch_test
