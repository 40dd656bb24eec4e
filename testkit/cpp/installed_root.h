// Test-only: an installation root whose state document and trust key load, laid
// out by hand with a throw-away publisher key (one per test binary).
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "testkit/cpp/child_process.h"
#include "testkit/cpp/open_root.h"
#include "testkit/cpp/temp_dir.h"
#include "zav-launcher/state/state_store.h"

namespace zav_testkit {

inline std::filesystem::path publisher_key_dir() {
  static zav_testkit::TempDir dir{"zav-ui-keys"};
  static const bool made = [] {
    const std::string log = (dir.path() / "minisign.log").string();
    if (zav_testkit::run_command(
            {"minisign", "-G", "-f", "-W", "-p", (dir.path() / "minisign.pub").string(), "-s",
             (dir.path() / "minisign.key").string()},
            log) != 0) {
      throw std::runtime_error("minisign -G failed");
    }
    return true;
  }();
  (void)made;
  return dir.path();
}

// Lays out `root` with a state whose active release is `active` (none when empty).
inline void make_installed_root(const std::filesystem::path& root) {
  std::filesystem::create_directories(root / "trust");
  const std::string pub = zav_testkit::read_text((publisher_key_dir() / "minisign.pub").string());
  zav_testkit::write_text((root / "trust" / "minisign.pub").string(), pub);
  zav_launcher::State state;
  std::istringstream lines(pub);
  std::string comment;
  std::getline(lines, comment);
  std::getline(lines, state.public_key);
  state.channel = "live";
  state.base_url = "https://cdn.example/";
  state.client_args = {"127.0.0.1", "1"};
  state.registry_key = "Software\\Brindlemoor\\Cindergate";
  if (auto saved =
          zav_launcher::save_state(zav_testkit::open_root_or_fail(root), state, std::nullopt);
      !saved) {
    throw std::runtime_error(saved.error().message);
  }
  if (auto loaded = zav_launcher::load_state(zav_testkit::open_root_or_fail(root)); !loaded) {
    throw std::runtime_error("fixture root does not load: " + loaded.error().message);
  }
}

}  // namespace zav_testkit
