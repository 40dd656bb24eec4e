// Test-only: signed releases made with the publisher tool, and installation
// roots that retain some of them the way a finished update leaves them.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "testkit/cpp/child_process.h"
#include "testkit/cpp/open_root.h"
#include "testkit/cpp/system_python.h"
#include "testkit/cpp/temp_dir.h"
#include "zav-launcher/fsx/file_ops.h"
#include "zav-launcher/fsx/seal.h"
#include "zav-launcher/state/state_document.h"
#include "zav-launcher/state/state_store.h"
#include "zav-release/documents.h"
#include "zav-release/minisign.h"
#include "zav-release/object_store.h"

namespace zav_update_test {

namespace fs = std::filesystem;
using zav_testkit::read_text;
using zav_testkit::TempDir;

// Release contents: manifest path -> bytes.
using Files = std::map<std::string, std::string>;

inline void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string pattern(std::size_t size, char seed) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>(seed + (i * 7 + i / 251) % 61);
  return text;
}

struct Published {
  zav_release::Manifest manifest;
  std::string sha256;  // of the manifest document
};

// A publisher key and a release host tree below one temporary folder.
class Publisher {
 public:
  Publisher() : owned_(std::in_place, "zav-pub"), dir_(owned_->path()) {
    run({"keygen", "--key", key_dir().string()});
    load_key();
  }
  // Uses the key and host tree that another process's publisher made.
  explicit Publisher(fs::path existing) : dir_(std::move(existing)) { load_key(); }

  const fs::path& dir() const { return dir_; }
  const zav_release::TrustedKey& key() const { return key_; }
  fs::path host() const { return dir_ / "host"; }

  // The entry is the one file whose name ends in ".exe".
  Published publish(const std::string& release_id, int seq, const Files& files) {
    const fs::path src = dir_ / ("src-" + release_id);
    fs::remove_all(src);
    fs::create_directories(src);
    for (const auto& [path, bytes] : files) write_file(src / path, bytes);
    run({"release", "--key", key_dir().string(), "--out", host().string(), "--release-id",
         release_id, "--release-seq", std::to_string(seq), "--from", src.string()});
    return load(release_id);
  }

  // A release published before, read back from the host tree.
  Published load(const std::string& release_id) const {
    const fs::path folder = host() / "releases" / release_id;
    auto verified =
        zav_release::verify_manifest(key_, read_text((folder / "manifest.json").string()),
                                     read_text((folder / "manifest.json.minisig").string()));
    if (!verified)
      throw std::runtime_error("published manifest does not verify: " + verified.error().display());
    return Published{verified->manifest, verified->sha256};
  }

  // Copies a published manifest and its signature into root/meta/<id>/.
  void cache_manifest(const fs::path& root, const std::string& release_id) const {
    const fs::path from = host() / "releases" / release_id;
    const fs::path to = root / "meta" / release_id;
    fs::create_directories(to);
    fs::copy_file(from / "manifest.json", to / "manifest.json",
                  fs::copy_options::overwrite_existing);
    fs::copy_file(from / "manifest.json.minisig", to / "manifest.json.minisig",
                  fs::copy_options::overwrite_existing);
  }

 private:
  fs::path key_dir() const { return dir_ / "key"; }
  void load_key() {
    auto key = zav_release::parse_public_key_text(read_text((key_dir() / "minisign.pub").string()));
    if (!key) throw std::runtime_error("publisher key does not parse");
    key_ = *key;
  }
  void run(std::vector<std::string> args) {
    args.insert(args.begin(), {zav_testkit::system_python(),
                               std::string(ZAV_TESTKIT_DIR) + "/publisher/zav_publish.py"});
    const fs::path log = dir_ / "publish.log";
    if (zav_testkit::run_command(args, log.string()) != 0) {
      throw std::runtime_error("zav_publish.py failed: " + read_text(log.string()));
    }
  }

  std::optional<TempDir> owned_;
  fs::path dir_;
  zav_release::TrustedKey key_;
};

// Puts a published release into the root as a sealed, retained release:
// versions/<id> with its files read-only, its manifest under meta/<id>, and a
// state entry of the given status.
inline void retain(const Publisher& publisher, const fs::path& root, zav_launcher::State& state,
                   const Published& release, const Files& files,
                   zav_launcher::VersionStatus status) {
  const std::string& id = release.manifest.release_id;
  for (const auto& [path, bytes] : files) {
    write_file(zav_launcher::release_file_path(root / "versions" / id, path), bytes);
  }
  if (!release.manifest.entry.empty()) {
    // As sealing leaves it: the client's entry is startable.
    ASSERT_TRUE(zav_launcher::make_executable(
        zav_launcher::release_file_path(root / "versions" / id, release.manifest.entry)));
  }
  ASSERT_TRUE(zav_launcher::mark_tree_readonly(zav_testkit::open_root_or_fail(root),
                                               root / "versions" / id));
  publisher.cache_manifest(root, id);
  state.versions[id] = zav_launcher::VersionEntry{release.sha256, status};
}

inline struct stat stat_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info;
}

inline std::string log_text(const fs::path& root) {
  return read_text((root / "logs" / "launcher.log").string());
}

}  // namespace zav_update_test
