// Test-only: key texts and a distribution document for the configuration tests.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace zav_config_test {

inline const std::string kKeyLine = "RWQBAgMEBQYHCAoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygp";
inline const std::string kOtherKeyLine = "RWQCAwQFBgcICTIzNDU2Nzg5Ojs8PT4/QEFCQ0RFRkdISUpLTE1OT1BR";

inline std::string key_text(const std::string& line, const std::string& comment = "publisher key") {
  return "untrusted comment: " + comment + "\n" + line + "\n";
}

// A valid distribution as a loose JSON object, for tests to bend.
inline nlohmann::json distribution_json() {
  return {{"base_url", "https://releases.example.com/game"},
          {"channel", "live"},
          {"public_key", key_text(kKeyLine)},
          {"client_args", {"127.0.0.1", "1"}},
          {"website_url", "https://www.example.com"}};
}

}  // namespace zav_config_test

#include <filesystem>
#include <stdexcept>

#include "testkit/cpp/child_process.h"
#include "testkit/cpp/open_root.h"
#include "zav-launcher/state/state_store.h"

namespace zav_config_test {

// An installed root as far as the state document and trust key go: the
// distribution_json() publisher's, with no release yet.
inline zav_launcher::State installed_state() {
  zav_launcher::State state;
  state.channel = "live";
  state.base_url = "https://releases.example.com/game/";
  state.public_key = kKeyLine;
  state.client_args = {"127.0.0.1", "1"};
  state.registry_key = "Software\\Brindlemoor\\Cindergate";
  return state;
}

inline void make_installed_root(const std::filesystem::path& root,
                                const zav_launcher::State& state = installed_state()) {
  std::filesystem::create_directories(root / "trust");
  zav_testkit::write_text((root / "trust" / "minisign.pub").string(), key_text(state.public_key));
  if (auto saved =
          zav_launcher::save_state(zav_testkit::open_root_or_fail(root), state, std::nullopt);
      !saved) {
    throw std::runtime_error(saved.error().message);
  }
}

}  // namespace zav_config_test
