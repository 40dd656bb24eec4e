// Test-only: a publisher and its release host shared by a test suite, with
// small releases that share most of their files, and the worker runs that
// install and update roots from it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testkit/cpp/child_process.h"
#include "testkit/cpp/in_process_cli.h"
#include "testkit/cpp/packaged_launcher.h"
#include "testkit/cpp/publisher.h"
#include "testkit/cpp/root_invariants.h"
#include "testkit/cpp/temp_dir.h"
#include "testkit/cpp/worker_run.h"
#include "testkit/release_host/release_host.h"

namespace zav_e2e {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

inline std::string pattern(std::size_t size, unsigned seed) {
  std::string text(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : text) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return text;
}

constexpr std::size_t kBigObject = (5 * 1024 * 1024) / 2;  // cut part-way by "download-partial"

// r1: a script client that passes its first start, a big world file, a few
// small ones and one content twice.
inline Files release_r1() {
  return {{"Game.exe",
           zav_testkit::read_text(std::string(ZAV_TESTKIT_DIR) + "/fake_client/script_client.exe")},
          {"data/world.pak", pattern(kBigObject, 1)},
          {"data/a.bin", pattern(64 * 1024, 2)},
          {"data/b.bin", pattern(32 * 1024, 3)},
          {"data/copy1.bin", pattern(16 * 1024, 4)},
          {"data/copy2.bin", pattern(16 * 1024, 4)}};
}

// r2 shares most of r1, changes one file, and adds a big file and three
// copies of one new file.
inline Files release_r2() {
  Files files = release_r1();
  files["data/b.bin"] = pattern(40 * 1024, 5);
  files["data/music.pak"] = pattern(kBigObject, 6);
  for (const char* name : {"data/new1.bin", "data/new2.bin", "data/new3.bin"}) {
    files[name] = pattern(48 * 1024, 7);
  }
  return files;
}

// Bytes of the distinct contents of `files` that `base` does not hold.
inline std::uint64_t new_bytes(const Files& files, const Files& base) {
  std::set<std::string> known;
  for (const auto& [path, bytes] : base) known.insert(bytes);
  std::uint64_t total = 0;
  for (const auto& [path, bytes] : files) {
    if (known.insert(bytes).second) total += bytes.size();
  }
  return total;
}

// One publisher key and one release host for a suite.
class Site {
 public:
  Site() { pub_.publish("c1", 1, "r1", release_r1()); }

  void serve() { host_ = std::make_unique<zav_testkit::ReleaseHost>(pub_.host()); }

  zav_testkit::Publisher& pub() { return pub_; }
  zav_testkit::ReleaseHost& host() { return *host_; }
  const zav_testkit::ReleaseHost& host() const { return *host_; }

  fs::path key_file() const { return pub_.key_dir() / "minisign.pub"; }

  std::vector<std::string> install_args(const fs::path& root, const std::string& channel) const {
    return {"--worker",        "install",   "--root", root.string(),  "--base-url",
            host_->base_url(), "--channel", channel,  "--public-key", key_file().string()};
  }

  // The launcher packaged for one channel of this site (made once per channel).
  const zav_testkit::PackagedLauncher& package(const std::string& channel) const {
    auto& made = packages_[channel];
    if (!made) {
      made = std::make_unique<zav_testkit::PackagedLauncher>(
          zav_testkit::DistributionValues{host_->base_url(), channel, pub_.public_key()});
    }
    return *made;
  }

  // The object requests (GET /objects/...) logged since `from`, waiting until
  // nginx has written the lines of responses that ended just now.
  std::vector<zav_testkit::AccessEntry> log_since(std::size_t from) const {
    std::vector<zav_testkit::AccessEntry> entries = host_->access_log();
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      auto again = host_->access_log();
      const bool stable = again.size() == entries.size();
      entries = std::move(again);
      if (stable) break;
    }
    return {entries.begin() + static_cast<std::ptrdiff_t>(std::min(from, entries.size())),
            entries.end()};
  }
  std::size_t log_size() const { return host_->access_log().size(); }

 private:
  zav_testkit::Publisher pub_;
  std::unique_ptr<zav_testkit::ReleaseHost> host_;
  mutable std::map<std::string, std::unique_ptr<zav_testkit::PackagedLauncher>> packages_;
};

// A worker run with its own registry folder and, when given, a fault point:
// the site's packaged launcher for the run's channel (the --channel given, or
// the one the root's state names). Runs with development flags, which the
// production worker refuses, go through the core's command line in process.
class Runner {
 public:
  explicit Runner(const Site& site) : site_(&site) {}

  zav_testkit::LauncherRun run(std::vector<std::string> args,
                               std::optional<std::string> fault = std::nullopt,
                               const std::map<std::string, std::string>& env = {},
                               std::optional<unsigned> as_user = std::nullopt) const {
    const std::string config = config_.path().string();
    const std::string ca_file = site_->host().ca_file().string();
    if (has_flag(args, "--ca-cert") || has_flag(args, "--registry-key")) {
      if (fault) throw std::logic_error("a fault point cannot end an in-process run");
      return zav_testkit::run_cli_in_process(
          args, {{"XDG_CONFIG_HOME", config}, {"SSL_CERT_FILE", ca_file}});
    }
    // The window always names the client arguments; the distribution holds the core's default.
    if (args.size() > 1 && args[1] == "install" && !has_flag(args, "--client-args")) {
      args.insert(args.end(), {"--client-args", "127.0.0.1 1"});
    }
    zav_testkit::LaunchOptions options;
    options.env["XDG_CONFIG_HOME"] = config;
    options.env["ZAV_FAULT"] = fault;
    for (const auto& [name, value] : env) options.env[name] = value;
    if (!as_user)
      return site_->package(channel_of(args)).run(args, options, site_->host().ca_file());
    // An unprivileged user reads the test CA from a copy it may read, and
    // keeps its registry in a folder of its own.
    options.as_user = as_user;
    const fs::path readable = shared_.path() / "ca.pem";
    fs::permissions(shared_.path(), fs::perms(0755));
    fs::copy_file(site_->host().ca_file(), readable, fs::copy_options::overwrite_existing);
    fs::permissions(readable, fs::perms(0644));
    if (::chown(config_.path().c_str(), *as_user, *as_user) != 0) {
      throw std::runtime_error("cannot hand the config folder to the user");
    }
    return site_->package(channel_of(args)).run(args, options, readable);
  }

 private:
  static bool has_flag(const std::vector<std::string>& args, const std::string& flag) {
    return std::find(args.begin(), args.end(), flag) != args.end();
  }
  static std::optional<std::string> value_of(const std::vector<std::string>& args,
                                             const std::string& flag) {
    auto it = std::find(args.begin(), args.end(), flag);
    if (it == args.end() || ++it == args.end()) return std::nullopt;
    return *it;
  }
  static std::string channel_of(const std::vector<std::string>& args) {
    if (auto channel = value_of(args, "--channel")) return *channel;
    if (auto root = value_of(args, "--root")) {
      auto state =
          nlohmann::json::parse(zav_testkit::slurp(fs::path(*root) / "state.json"), nullptr, false);
      if (state.is_object() && state["channel"].is_string())
        return state["channel"].get<std::string>();
    }
    return "c1";
  }

  const Site* site_;
  zav_testkit::TempDir config_{"zav-e2e-config"};
  zav_testkit::TempDir shared_{"zav-e2e-shared"};
};

inline std::vector<std::string> with(std::vector<std::string> args,
                                     const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

inline std::uint64_t object_bytes(const std::vector<zav_testkit::AccessEntry>& entries) {
  std::uint64_t total = 0;
  for (const auto& e : entries) {
    if (e.path.starts_with("/objects/")) total += e.bytes;
  }
  return total;
}

}  // namespace zav_e2e
