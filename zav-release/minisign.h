#pragma once
// The publisher's minisign key and the signature layer shared by the channel
// and manifest checks: size limits, signature text shape, the prehashed
// Ed25519 signature, the global signature over the trusted comment, and a
// first reading of that comment.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "zav-release/release_error.h"

namespace zav_release {

inline constexpr std::uint64_t MAX_SIGNATURE_BYTES = 2048;

// The 42 bytes a minisign key line decodes to.
struct MinisignPublicKey {
  std::array<std::uint8_t, 2> algorithm{};  // "Ed"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> ed25519{};

  friend bool operator==(const MinisignPublicKey&, const MinisignPublicKey&) = default;
};

struct TrustedKey {
  std::string line;  // the 56-character key line; keys are compared by it alone
  MinisignPublicKey key;

  friend bool operator==(const TrustedKey& a, const TrustedKey& b) { return a.line == b.line; }
};

struct VerifiedSignature {
  std::string sha256;           // SHA-256 of the document bytes, hash text
  std::string trusted_comment;  // without the "trusted comment: " prefix
};

// Parses a minisign public key file as read: an "untrusted comment: " line and
// the key line.
std::expected<TrustedKey, ReleaseError> parse_public_key_text(std::string_view text);

// Checks a detached minisign signature of `document`. `limit` is the largest
// document accepted; `kind_word` is "channel" or "manifest", the second word
// of the trusted comment. Words 3 and 4 of the comment (id and sequence) are
// left to the caller, who knows the parsed document.
std::expected<VerifiedSignature, ReleaseError> verify_signed_document(const TrustedKey& key,
                                                                      std::string_view document,
                                                                      std::string_view signature,
                                                                      std::uint64_t limit,
                                                                      std::string_view kind_word);

// The trusted comment a document must carry: "zav/1 <kind> <id> <seq> <sha256>".
std::string trusted_comment_for(std::string_view kind_word, std::string_view id,
                                std::string_view seq, std::string_view sha256);

}  // namespace zav_release
