/*
 * Reads a minisign public key and checks detached signatures made with it. Parsing a key cuts the
 * text into lines, vets the key line's characters, then decodes it into fields. Checking a
 * document goes from cheap to costly: sizes, text shape, base64 decoding, the two Ed25519
 * signatures, and last the words of the trusted comment, which mean something only once the global
 * signature has covered them. Lines and decoded comments are views into the caller's text, so
 * results that outlive the call are copied into strings.
 */
#include "zav-release/minisign.h"

#include <sodium.h>

#include <cstring>
#include <span>
#include <vector>

#include "zav-portable/ascii.h"
#include "zav-release/object_store.h"
#include "zav-release/utf8.h"

namespace zav_release {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// 42 key bytes are 336 bits, or 56 characters of 6 bits, so the key line needs no padding.
constexpr std::size_t kKeyLineChars = 56;

// Cuts a text at each line feed; a carriage return right before a line feed
// belongs to the line end. A final line feed opens no further line.
std::vector<std::string_view> cut_lines(std::string_view text) {
  // "a\r\nb\n" gives "a" and "b", "a\n\n" gives "a" and an empty line, and empty text gives no
  // lines. The views point into `text`.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    // A carriage return at the very end of the text, with no line feed after it, stays in the
    // line.
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

bool any_empty(const std::vector<std::string_view>& lines) {
  for (std::string_view line : lines) {
    if (line.empty()) return true;
  }
  return false;
}

bool is_base64_char(char c) { return zav_portable::is_ascii_alnum(c) || c == '+' || c == '/'; }

// Decodes standard base64 into exactly `out.size()` bytes.
bool decode_base64_exact(std::string_view text, std::span<std::uint8_t> out, int variant) {
  std::size_t length = 0;
  // With no ignore set and no end pointer, libsodium fails on a foreign character, on trailing
  // text and on output that would overflow `out`.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, nullptr,
                        variant) != 0) {
    return false;
  }
  // Shorter input decodes without an error, so the length has to be compared as well.
  return length == out.size();
}

bool sodium_ready() {
  // sodium_init gives 0 the first time, 1 when already done and -1 on failure. The static runs it
  // once, so a failure lasts for the life of the process.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// --- the minisign format ------------------------------------------------------

struct DecodedSignature {
  std::array<std::uint8_t, 2> algorithm{};
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  // Points into the signature text, which must outlive this struct.
  std::string_view trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

std::expected<MinisignPublicKey, std::string> decode_public_key(std::string_view key_line) {
  // Layout: 2 bytes of algorithm, 8 of key id, 32 of Ed25519 key.
  std::array<std::uint8_t, 42> raw{};
  if (!decode_base64_exact(key_line, raw, sodium_base64_VARIANT_ORIGINAL_NO_PADDING)) {
    return std::unexpected("key line is not the base64 form of a 42-byte minisign key");
  }
  MinisignPublicKey key;
  std::memcpy(key.algorithm.data(), raw.data(), 2);
  std::memcpy(key.key_id.data(), raw.data() + 2, 8);
  std::memcpy(key.ed25519.data(), raw.data() + 10, 32);
  if (key.algorithm != std::array<std::uint8_t, 2>{'E', 'd'}) {
    return std::unexpected("unsupported key algorithm (expected Ed25519)");
  }
  return key;
}

// Indexes four lines without checking, so the caller must have counted them.
std::expected<DecodedSignature, std::string> decode_signature(
    const std::vector<std::string_view>& lines) {
  if (!lines[0].starts_with(kUntrustedPrefix)) {
    return std::unexpected("first line must start with \"untrusted comment: \"");
  }
  // Layout: 2 bytes of algorithm, 8 of key id, 64 of signature. That makes 100 base64 characters,
  // the last one padding.
  std::array<std::uint8_t, 74> raw{};
  if (!decode_base64_exact(lines[1], raw, sodium_base64_VARIANT_ORIGINAL)) {
    return std::unexpected("second line is not the base64 form of a 74-byte signature");
  }
  DecodedSignature sig;
  std::memcpy(sig.algorithm.data(), raw.data(), 2);
  std::memcpy(sig.key_id.data(), raw.data() + 2, 8);
  std::memcpy(sig.signature.data(), raw.data() + 10, 64);
  // "Ed" passes here although it is not accepted in the end: verify_decoded turns it down with an
  // outcome of its own, apart from unknown algorithms.
  if (sig.algorithm[0] != 'E' || (sig.algorithm[1] != 'd' && sig.algorithm[1] != 'D')) {
    return std::unexpected("unsupported signature algorithm");
  }
  if (!lines[2].starts_with(kTrustedPrefix)) {
    return std::unexpected("third line must start with \"trusted comment: \"");
  }
  // Kept byte for byte, spaces included, because the global signature covers exactly these bytes.
  sig.trusted_comment = lines[2].substr(kTrustedPrefix.size());
  if (!decode_base64_exact(lines[3], sig.global_signature, sodium_base64_VARIANT_ORIGINAL)) {
    return std::unexpected("fourth line is not the base64 form of a 64-byte global signature");
  }
  return sig;
}

// kNotUsable means libsodium could not start or hash, so nothing was learnt about the signature
// itself.
enum class VerifyOutcome { kOk, kUnexpectedKeyId, kLegacy, kInvalid, kNotUsable };

// Judges key id, then algorithm, then the document signature, then the global
// signature over the signature bytes and the trusted comment.
VerifyOutcome verify_decoded(const MinisignPublicKey& key, const DecodedSignature& sig,
                             std::string_view document) {
  if (!sodium_ready()) return VerifyOutcome::kNotUsable;
  if (sig.key_id != key.key_id) return VerifyOutcome::kUnexpectedKeyId;
  if (sig.algorithm[1] == 'd') return VerifyOutcome::kLegacy;

  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
  static_assert(crypto_generichash_BYTES_MAX == 64);
  // An "ED" signature is made over the 64-byte BLAKE2b hash of the document, not over the
  // document, so the digest is what gets verified below.
  if (crypto_generichash(digest.data(), digest.size(),
                         reinterpret_cast<const unsigned char*>(document.data()), document.size(),
                         nullptr, 0) != 0) {
    return VerifyOutcome::kNotUsable;
  }
  if (crypto_sign_verify_detached(sig.signature.data(), digest.data(), digest.size(),
                                  key.ed25519.data()) != 0) {
    return VerifyOutcome::kInvalid;
  }

  // The message is the 64 raw signature bytes followed by the comment without its prefix: a
  // 90-byte comment gives 154 bytes. This ties the comment to this one signature, so it cannot be
  // swapped for another's.
  std::vector<std::uint8_t> global_message(sig.signature.begin(), sig.signature.end());
  global_message.insert(global_message.end(), sig.trusted_comment.begin(),
                        sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), global_message.data(),
                                  global_message.size(), key.ed25519.data()) != 0) {
    return VerifyOutcome::kInvalid;
  }
  return VerifyOutcome::kOk;
}

// Splits at every single space; runs of spaces and spaces at the ends give
// empty words.
std::vector<std::string_view> split_words(std::string_view text) {
  // "a  b" gives "a", "" and "b", and empty text gives one empty word, so five words mean exactly
  // four spaces.
  std::vector<std::string_view> words;
  for (;;) {
    const std::size_t space = text.find(' ');
    words.push_back(text.substr(0, space));
    if (space == std::string_view::npos) return words;
    text.remove_prefix(space + 1);
  }
}

}  // namespace

std::expected<TrustedKey, ReleaseError> parse_public_key_text(std::string_view text) {
  const std::vector<std::string_view> lines = cut_lines(text);
  // A line feed after the key line is fine, but a further blank line makes three lines and is
  // refused.
  if (lines.size() != 2 || any_empty(lines)) {
    return fail(ReleaseError::PublicKeyText{"expected exactly 2 non-empty lines, found " +
                                            std::to_string(lines.size())});
  }
  if (!lines[0].starts_with(kUntrustedPrefix)) {
    return fail(ReleaseError::PublicKeyText{"first line must start with \"untrusted comment: \""});
  }
  const std::string_view key_line = lines[1];
  bool well_formed = key_line.size() == kKeyLineChars;
  // Padding characters are refused here too, since '=' is not in the accepted set.
  for (char c : key_line) well_formed = well_formed && is_base64_char(c);
  if (!well_formed) {
    return fail(ReleaseError::PublicKeyText{"key line must be 56 base64 characters"});
  }
  auto key = decode_public_key(key_line);
  if (!key) return fail(ReleaseError::PublicKeyText{std::move(key.error())});
  return TrustedKey{std::string(key_line), *key};
}

std::string trusted_comment_for(std::string_view kind_word, std::string_view id,
                                std::string_view seq, std::string_view sha256) {
  std::string out;
  // The 6 is the length of "zav/1 " and each 1 is a separating space.
  out.reserve(6 + kind_word.size() + 1 + id.size() + 1 + seq.size() + 1 + sha256.size());
  out.append("zav/1 ").append(kind_word).append(" ").append(id).append(" ").append(seq);
  out.append(" ").append(sha256);
  return out;
}

std::expected<VerifiedSignature, ReleaseError> verify_signed_document(const TrustedKey& key,
                                                                      std::string_view document,
                                                                      std::string_view signature,
                                                                      std::uint64_t limit,
                                                                      std::string_view kind_word) {
  // Sizes first, so an oversized input costs no decoding or hashing.
  if (signature.size() > MAX_SIGNATURE_BYTES) {
    return fail(ReleaseError::SignatureTooLarge{signature.size(), MAX_SIGNATURE_BYTES});
  }
  if (document.size() > limit) {
    return fail(ReleaseError::DocumentTooLarge{document.size(), limit});
  }
  // Prefix and line cuts fall on ASCII bytes, so the comment taken from this text is valid UTF-8
  // as well.
  if (!is_valid_utf8(signature)) return fail(ReleaseError::SignatureText{"not UTF-8"});

  const std::vector<std::string_view> lines = cut_lines(signature);
  // Must come before decode_signature, which relies on there being four lines.
  if (lines.size() != 4 || any_empty(lines)) {
    return fail(ReleaseError::SignatureText{"expected exactly 4 non-empty lines, found " +
                                            std::to_string(lines.size())});
  }
  auto decoded = decode_signature(lines);
  if (!decoded) return fail(ReleaseError::SignatureText{std::move(decoded.error())});

  switch (verify_decoded(key.key, *decoded, document)) {
    case VerifyOutcome::kOk:
      break;
    case VerifyOutcome::kUnexpectedKeyId:
      return fail(ReleaseError::SignatureRejected{"unexpected key id"});
    case VerifyOutcome::kLegacy:
      return fail(ReleaseError::SignatureRejected{"legacy non-prehashed signature"});
    case VerifyOutcome::kInvalid:
      return fail(ReleaseError::SignatureRejected{"invalid signature"});
    case VerifyOutcome::kNotUsable:
      return fail(ReleaseError::SignatureRejected{"signature not usable"});
  }

  std::string sha = sha256_hex(document);
  const std::string_view comment = decoded->trusted_comment;
  const std::vector<std::string_view> words = split_words(comment);
  // The count is tested first because the other tests index the words. The kind word keeps a
  // signature made for a manifest from passing for a channel, and the hash must match in
  // lowercase. The id and sequence are unknown here, so the expected text shows placeholders for
  // them.
  if (words.size() != 5 || words[0] != "zav/1" || words[1] != kind_word || words[4] != sha) {
    return fail(ReleaseError::TrustedCommentMismatch{
        std::string(comment), trusted_comment_for(kind_word, "<id>", "<seq>", sha)});
  }
  return VerifiedSignature{std::move(sha), std::string(comment)};
}

}  // namespace zav_release
