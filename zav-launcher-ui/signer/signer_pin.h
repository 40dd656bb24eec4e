#pragma once
// The signer pin: a downloaded launcher is staged only when its signature
// chains to the pinned root, its signing certificate carries the maker's
// signing profile among its extended key usages, and it is timestamped.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zav_launcher_ui {

struct SignerPins {
  std::string_view root_thumbprint;  // 40 upper-case hexadecimal digits
  std::string_view profile_oid;      // dotted, 58 characters
};

// The pins this build was made with (build constants).
const SignerPins& build_signer_pins();

// Test builds of the launcher pin the test signing root they are given; call
// before any thread starts. The product's entry never calls it.
void replace_build_signer_pins(std::string root_thumbprint, std::string profile_oid);

// Nothing when all three hold, else the one combined failure text.
std::expected<void, std::string> check_signer_pins(std::string_view signer_name,
                                                   std::string_view root_thumbprint,
                                                   const std::vector<std::string>& key_usages,
                                                   bool timestamped,
                                                   const SignerPins& pins = build_signer_pins());

// Reads the file's signer and checks it; a reading failure is its text.
std::expected<void, std::string> check_launcher_signer(
    const std::filesystem::path& path, const SignerPins& pins = build_signer_pins());

}  // namespace zav_launcher_ui
