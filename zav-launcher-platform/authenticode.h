#pragma once
// The signer of an executable. Here a signed file is the program's bytes
// followed by a detached DER CMS SignedData (SHA-256, the signer's chain, an
// optional timestamp token as an unsigned attribute), its length as 8 bytes
// little-endian, and kSignatureMagic. The signature is verified against the
// chain it carries; which signer is acceptable is the caller's pin. The leaf
// must be valid at the time a sound timestamp token gives, else now.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zav_launcher_platform {

inline constexpr std::string_view kSignatureMagic = "ZAV-AUTHENTICODE";  // 16 bytes

struct AuthenticodeSigner {
  std::string display_name;     // the leaf's simple display name, at most 255 characters
  std::string root_thumbprint;  // SHA-1 of the chain's last certificate, 40 upper-case hex digits
  std::vector<std::string> key_usages;  // the leaf's extended key usages, dotted, in order
  bool timestamped = false;             // a timestamp token over the signature verifies
};

// Errors are texts: "WinVerifyTrust: 0x{8 upper-case hex}" for a file without
// a valid signature (codes as Windows gives them; 0x800B0101 for a chain
// outside its validity period), "signature has no signer
// chain", "signer certificate is unreadable".
std::expected<AuthenticodeSigner, std::string> read_authenticode_signer(
    const std::filesystem::path& path);

}  // namespace zav_launcher_platform
