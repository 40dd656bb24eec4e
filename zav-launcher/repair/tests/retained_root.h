// Test-only: an installation root holding releases signed by the testkit
// publisher, laid out as updates leave them: sealed folders under versions/
// (files shared between releases are hard links to one inode), manifests in
// meta/, the trust key and a saved state.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include "testkit/cpp/child_process.h"
#include "testkit/cpp/open_root.h"
#include "testkit/cpp/publisher.h"
#include "testkit/cpp/temp_dir.h"
#include "zav-launcher/fsx/file_ops.h"
#include "zav-launcher/fsx/seal.h"
#include "zav-launcher/state/state_store.h"
#include "zav-release/documents.h"
#include "zav-release/object_store.h"

namespace zav_repair_test {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;
using zav_testkit::read_text;
using zav_testkit::write_text;

inline struct stat stat_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info;
}

inline bool read_only(const fs::path& path) { return (stat_of(path).st_mode & 0222) == 0; }

// Replaces a file by a new one (a new inode), as a patcher or a player's tool
// would, so a release sharing the old inode keeps its bytes.
inline void replace_file(const fs::path& path, const std::string& bytes) {
  fs::remove(path);
  fs::create_directories(path.parent_path());
  write_text(path.string(), bytes);
}

// One publisher key and host tree for the whole test binary: publishing runs
// the publisher tool and minisign, which dominates a fixture's cost.
inline zav_testkit::Publisher& shared_publisher() {
  static zav_testkit::Publisher publisher;
  return publisher;
}

// Publishes a release unless its id was last published with the same files.
// Objects accumulate in the host tree, so earlier roots stay servable.
inline void publish_once(const std::string& id, std::uint64_t seq, const Files& files) {
  static std::map<std::string, Files> published;
  auto found = published.find(id);
  if (found != published.end() && found->second == files) return;
  shared_publisher().release(id, seq, files);
  published[id] = files;
}

class RetainedRoot {
 public:
  RetainedRoot() {
    fs::create_directories(root() / "trust");
    const std::string key = publisher().public_key();
    write_text((root() / "trust/minisign.pub").string(), key);
    state_.channel = "live";
    state_.base_url = "https://127.0.0.1:9/";
    state_.public_key = key.substr(key.find('\n') + 1, 56);
    state_.client_args = {"127.0.0.1", "1"};
    state_.registry_key = "Software\\Brindlemoor\\Cindergate";
  }

  const fs::path& root() const { return dir_.path(); }
  static zav_testkit::Publisher& publisher() { return shared_publisher(); }
  zav_launcher::State& state() { return state_; }
  fs::path version(const std::string& id) const { return root() / "versions" / id; }
  fs::path file(const std::string& id, const std::string& path) const {
    return zav_launcher::release_file_path(version(id), path);
  }

  // Publishes `files` as release `id`, places it sealed in the root and gives
  // it a state entry. A file with the same path and bytes in `link_from` is
  // hard-linked from there, as an update reuses it.
  void retain(const std::string& id, std::uint64_t seq, const Files& files,
              zav_launcher::VersionStatus status, const std::string& link_from = {}) {
    publish_once(id, seq, files);
    const fs::path from = publisher().host() / "releases" / id;
    fs::create_directories(root() / "meta" / id);
    for (const char* name : {"manifest.json", "manifest.json.minisig"}) {
      fs::copy_file(from / name, root() / "meta" / id / name, fs::copy_options::overwrite_existing);
    }
    for (const auto& [path, bytes] : files) {
      const fs::path target = file(id, path);
      fs::create_directories(target.parent_path());
      if (!link_from.empty() && fs::exists(file(link_from, path)) &&
          read_text(file(link_from, path).string()) == bytes) {
        fs::create_hard_link(file(link_from, path), target);
      } else {
        write_text(target.string(), bytes);
      }
      // The publisher's entry, startable as sealing leaves it.
      if (path.ends_with(".exe")) {
        ASSERT_TRUE(zav_launcher::make_executable(target));
      }
    }
    ASSERT_TRUE(
        zav_launcher::mark_tree_readonly(zav_testkit::open_root_or_fail(version(id)), version(id)));
    state_.versions[id] = zav_launcher::VersionEntry{
        zav_release::sha256_hex(read_text((from / "manifest.json").string())), status};
  }

  void save() {
    ASSERT_TRUE(
        zav_launcher::save_state(zav_testkit::open_root_or_fail(root()), state_, std::nullopt));
  }
  std::string state_bytes() const { return read_text((root() / "state.json").string()); }
  zav_launcher::State loaded_state() const {
    auto loaded = zav_launcher::load_state(zav_testkit::open_root_or_fail(root()));
    EXPECT_TRUE(loaded) << loaded.error().message;
    return loaded ? loaded->state : zav_launcher::State{};
  }
  std::string log_text() const { return read_text((root() / "logs/launcher.log").string()); }

 private:
  zav_testkit::TempDir dir_{"zav-root"};
  zav_launcher::State state_;
};

}  // namespace zav_repair_test
