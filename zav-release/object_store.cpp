/*
 * Builds the storage paths of objects from their hash text, produces that text from raw bytes
 * through OpenSSL, and searches a manifest for one index file.
 */
#include "zav-release/object_store.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

#include "zav-portable/ascii.h"
#include "zav-portable/text.h"

namespace zav_release {

std::string object_path(std::string_view hash_text) {
  std::string_view prefix = hash_text;
  // "ab12" gives "objects/sha256/ab/ab12". Text under two bytes, or with a UTF-8 character running
  // across the cut, serves whole as its own folder name.
  if (hash_text.size() >= 2 &&
      (hash_text.size() == 2 || !zav_portable::is_utf8_continuation(hash_text[2]))) {
    prefix = hash_text.substr(0, 2);
  }
  std::string out;
  // 15 is the length of "objects/sha256/".
  out.reserve(15 + prefix.size() + 1 + hash_text.size());
  out.append("objects/sha256/").append(prefix).append("/").append(hash_text);
  return out;
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = zav_portable::lower_hex_digit(bytes[i] >> 4);
    // The whole byte is passed, so this relies on lower_hex_digit looking at the low four bits
    // alone.
    out[2 * i + 1] = zav_portable::lower_hex_digit(bytes[i]);
  }
  return out;
}

std::string hex_lower(std::string_view bytes) {
  // Viewed as unsigned, so the shift for the high digit cannot carry a sign.
  return hex_lower(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1 ||
      length != 32) {
    // Only a broken OpenSSL installation gets here; a wrong hash would be
    // far worse than stopping.
    std::fputs("sha256_hex: OpenSSL SHA-256 failed\n", stderr);
    std::abort();
  }
  return hex_lower(std::span<const std::uint8_t>(digest, length));
}

bool lists_protected_assets_index(const Manifest& manifest) {
  static constexpr std::string_view kIndex = "protected-assets.idx";
  for (const FileEntry& file : manifest.files) {
    // The whole path is compared, so the same name inside a folder does not count.
    if (zav_portable::ascii_equal_ignoring_case(file.path, kIndex)) return true;
  }
  return false;
}

}  // namespace zav_release
