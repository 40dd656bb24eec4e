// Test-only: key texts and a distribution document for the configuration tests.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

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
