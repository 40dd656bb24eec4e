// Test-only: a signed release host tree made by testkit/publisher/zav_publish.py
// with a key of its own, in a temporary folder.
//
//   zav_testkit::Publisher pub;
//   pub.publish("live", 1, "r1", {{"bin/Game.exe", "MZ"}});
//   pub.host();        // the tree to serve (ReleaseHost)
//   pub.public_key();  // text of minisign.pub
#pragma once

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "testkit/cpp/child_process.h"
#include "testkit/cpp/system_python.h"
#include "testkit/cpp/temp_dir.h"

namespace zav_testkit {

class Publisher {
 public:
  // The key is made with minisign directly, as the tool's keygen does: one
  // interpreter start less per fixture.
  Publisher() : dir_("zav-pub") {
    std::filesystem::create_directories(key_dir());
    const std::string log = (dir_.path() / "minisign.log").string();
    if (run_command({"minisign", "-G", "-f", "-W", "-p", (key_dir() / "minisign.pub").string(),
                     "-s", (key_dir() / "minisign.key").string()},
                    log) != 0) {
      throw std::runtime_error("minisign -G failed: " + read_text(log));
    }
  }

  std::filesystem::path key_dir() const { return dir_.path() / "key"; }
  std::filesystem::path host() const { return dir_.path() / "host"; }
  std::string public_key() const { return read_text((key_dir() / "minisign.pub").string()); }

  // Writes `files` (release path -> content) as release `release_id` and its
  // manifest; `extra` goes to the publisher's "release" command.
  void release(const std::string& release_id, std::uint64_t seq,
               const std::map<std::string, std::string>& files,
               std::vector<std::string> extra = {}) {
    const std::filesystem::path source = write_source(release_id, files);
    std::vector<std::string> args = {
        "release",  "--key",         key_dir().string(),  "--out",  host().string(), "--release-id",
        release_id, "--release-seq", std::to_string(seq), "--from", source.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    run(args);
  }

  // release() and channel() in one run of the tool (the channel's seq is also
  // the release's); `extra` goes to both.
  void publish(const std::string& channel, std::uint64_t seq, const std::string& release_id,
               const std::map<std::string, std::string>& files,
               std::vector<std::string> extra = {}) {
    const std::filesystem::path source = write_source(release_id, files);
    std::vector<std::string> args = {
        "publish",      "--key", key_dir().string(),  "--out",        host().string(), "--channel",
        channel,        "--seq", std::to_string(seq), "--release-id", release_id,      "--from",
        source.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    run(args);
  }

  // Points `channel` at the published `release_id`; `extra` goes to "channel"
  // (e.g. --issued, --expires, --variant).
  void channel(const std::string& channel, std::uint64_t seq, const std::string& release_id,
               std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {
        "channel", "--key", key_dir().string(),  "--out",        host().string(), "--channel",
        channel,   "--seq", std::to_string(seq), "--release-id", release_id};
    args.insert(args.end(), extra.begin(), extra.end());
    run(args);
  }

  // A launcher release: "launcher-<seq>" holding only "Tarvenholt Launcher.exe"
  // (the bytes of `build`, a signed launcher build), on the channel
  // "launcher-<channel>"; `extra` goes to "publish".
  void publish_launcher(const std::string& channel, std::uint64_t seq,
                        const std::filesystem::path& build, std::vector<std::string> extra = {}) {
    publish("launcher-" + channel, seq, "launcher-" + std::to_string(seq),
            {{"Tarvenholt Launcher.exe", read_text(build.string())}}, std::move(extra));
  }

  void run(std::vector<std::string> args) {
    run_script(std::string(ZAV_TESTKIT_DIR) + "/publisher/zav_publish.py", std::move(args));
  }

  // The publishers' own tool, tools/zav_publish.py, with this key and host:
  // `command`, then --key and --out, then `args`.
  void run_tool(const std::string& command, std::vector<std::string> args) {
    args.insert(args.begin(), {command, "--key", key_dir().string(), "--out", host().string()});
    run_script(std::string(ZAV_SOURCE_DIR) + "/tools/zav_publish.py", std::move(args));
  }

  // A source folder of `files` (release path -> content), made afresh.
  std::filesystem::path write_source(const std::string& release_id,
                                     const std::map<std::string, std::string>& files) const {
    const std::filesystem::path source = dir_.path() / ("src-" + release_id);
    std::filesystem::remove_all(source);
    for (const auto& [path, content] : files) {
      std::filesystem::create_directories((source / path).parent_path());
      write_text((source / path).string(), content);
    }
    return source;
  }

 private:
  void run_script(const std::string& script, std::vector<std::string> args) {
    args.insert(args.begin(), {system_python(), script});
    const std::string log = (dir_.path() / "publisher.log").string();
    if (run_command(args, log) != 0)
      throw std::runtime_error("zav_publish.py failed: " + read_text(log));
  }

  TempDir dir_;
};

}  // namespace zav_testkit
