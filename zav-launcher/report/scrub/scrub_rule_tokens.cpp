// Values whose shape alone says they are secret: well-known token formats
// and long random-looking words.
#include <array>
#include <string_view>

#include "zav-launcher/report/scrub/scrub.h"
#include "zav-launcher/report/scrub/scrub_rules.h"
#include "zav-launcher/report/scrub/scrub_scan.h"

namespace zav_launcher::scrub {
namespace {

struct TokenPrefix {
  std::string_view text;
  std::size_t min_rest;  // token characters after the prefix
  bool needs_dot;
};
// The base64url start of a JSON object (a JSON Web Token's header), the
// payment service's live, test and restricted key prefixes and its webhook
// signing secret prefix, then the personal access tokens of the common code
// hosts and chat services.
constexpr std::array<TokenPrefix, 18> kTokenPrefixes = {{
    {"eyj", 8, true},
    {"sk_live_", 8, false},
    {"sk_test_", 8, false},
    {"rk_live_", 8, false},
    {"whsec_", 8, false},
    {"glpat-", 16, false},
    {"github_pat_", 20, false},
    {"ghp_", 20, false},
    {"gho_", 20, false},
    {"ghu_", 20, false},
    {"ghs_", 20, false},
    {"ghr_", 20, false},
    {"xoxb-", 10, false},
    {"xoxp-", 10, false},
    {"xoxa-", 10, false},
    {"xoxr-", 10, false},
    {"xoxs-", 10, false},
    {"xoxe-", 10, false},
}};

// Access-key ids: four fixed letters and sixteen capitals or digits.
constexpr std::array<std::string_view, 4> kAccessKeyPrefixes = {"AKIA", "ASIA", "AGPA", "AIDA"};

}  // namespace

bool may_begin_token(char c) {
  static const std::array<bool, 256> kFirst = [] {
    std::array<bool, 256> first{};
    for (const TokenPrefix& prefix : kTokenPrefixes) {
      first[static_cast<unsigned char>(prefix.text[0])] = true;
      first[static_cast<unsigned char>(prefix.text[0] - 'a' + 'A')] = true;
    }
    for (std::string_view prefix : kAccessKeyPrefixes) {
      first[static_cast<unsigned char>(prefix[0])] = true;
    }
    return first;
  }();
  return kFirst[static_cast<unsigned char>(c)];
}

namespace {

class Tokens : WalkView {
 public:
  explicit Tokens(SecretWalk& walk) : WalkView(walk) {}

  bool well_known_token() {
    // A token may follow "=" directly (what=eyJ...), though "=" is a token character.
    if (!may_begin_token(t_[i_]) || (is_token(before()) && before() != '=')) return false;
    for (std::string_view prefix : kAccessKeyPrefixes) {
      if (!matches_at(t_, i_, prefix, false)) continue;
      std::size_t end = i_ + prefix.size();
      while (end < t_.size() && end - i_ < 20 &&
             (is_ascii_upper(t_[end]) || is_ascii_digit(t_[end])))
        ++end;
      if (end - i_ == 20 && (end == t_.size() || !is_ascii_alnum(t_[end]))) {
        replace_until(end);
        return true;
      }
    }
    const TokenPrefix* prefix = nullptr;
    for (const TokenPrefix& p : kTokenPrefixes) {
      if (matches_at(t_, i_, p.text, true)) {
        prefix = &p;
        break;
      }
    }
    if (prefix == nullptr) return false;
    const TokenRun& run = token_run(i_);
    if (run.end - i_ < prefix->text.size() + prefix->min_rest) return false;
    if (prefix->needs_dot && (run.last_dot == std::string::npos || run.last_dot < i_)) return false;
    replace_until(run.end);
    return true;
  }

  // A run of 32 or more word characters with a digit or both cases. What
  // its label names public stays: a hash of content, a commit, a GUID, an
  // ssh public key and its fingerprint. In "name=value" only the value is
  // judged.
  bool random_word() {
    if (!is_word(t_[i_]) || is_word(before())) return false;
    std::size_t end = i_;
    while (end < t_.size() && is_word(t_[end])) ++end;
    if (end - i_ < 32) return false;
    if (const PublicLabel label = public_label(); label != PublicLabel::kNone) {
      copy_until(label == PublicLabel::kEncoded ? base64_end(end) : end);
      return true;
    }
    std::size_t value = i_;
    if (const std::size_t equals = pair_equals(end); equals != 0) {
      if (names_public(i_, equals)) {
        copy_until(end);
        return true;
      }
      value = equals + 1;
      // A pair inside the value ("--from-literal=password=V"): the key-and-
      // value rule reads it where its name starts.
      if (key_with_separator_at(value)) {
        copy_until(value);
        return true;
      }
    }
    if (!random_run(value, end)) {
      if (value == i_) return false;
      copy_until(end);
      return true;
    }
    copy_until(value);
    replace_until(end);
    return true;
  }

 private:
  enum class PublicLabel { kNone, kWord, kEncoded };

  bool random_run(std::size_t from, std::size_t end) const {
    if (end - from < 32) return false;
    bool digit = false, upper = false, lower = false;
    for (std::size_t k = from; k < end; ++k) {
      digit = digit || is_ascii_digit(t_[k]);
      upper = upper || is_ascii_upper(t_[k]);
      lower = lower || is_ascii_lower(t_[k]);
    }
    return digit || (upper && lower);
  }

  // "name=value" inside the word: where its "=" stands (a name before it
  // that is no random word itself, not base64's closing padding; the value
  // may be a replacement that follows the word); 0 for none.
  std::size_t pair_equals(std::size_t end) const {
    for (std::size_t k = i_; k < end; ++k) {
      if (t_[k] != '=') continue;
      const bool replaced = k + 1 == end && matches_at(t_, end, kScrubbed, false);
      if (k == i_ || (k + 1 == end && !replaced) || (k + 1 < end && t_[k + 1] == '=')) return 0;
      for (std::size_t n = i_; n < k; ++n) {
        if (!is_ascii_alnum(t_[n]) && t_[n] != '_' && t_[n] != '-') return 0;
      }
      return random_run(i_, k) ? 0 : k;
    }
    return 0;
  }

  // A name that says its value is public: a hash, a commit, a GUID.
  static bool public_name(std::string_view name) {
    constexpr std::array<std::string_view, 22> kPublic = {
        "guid",   "uuid",     "hash",    "sha1",        "sha256",  "sha384",  "sha512", "md5",
        "sha-1",  "sha-256",  "sha-384", "sha-512",     "blake2b", "blake2s", "blake3", "xxh64",
        "commit", "checksum", "digest",  "fingerprint", "crc32",   "etag"};
    for (std::string_view word : kPublic) {
      if (ends_with_ignoring_case(name, word)) return true;
    }
    return false;
  }

  bool names_public(std::size_t from, std::size_t end) const {
    return public_name(std::string_view(t_).substr(from, end - from));
  }

  // The label written before the word: "sha256 V", "md5: V", "commit V",
  // "SHA256:V" (a fingerprint, in base64), "ssh-ed25519 V" (a public key).
  PublicLabel public_label() const {
    std::string_view left(out_);
    const bool glued = left.ends_with(':');
    while (!left.empty() && (left.back() == ' ' || left.back() == '\t')) left.remove_suffix(1);
    const bool spaced = left.size() < out_.size();
    if (!left.empty() && (left.back() == ':' || left.back() == '=')) left.remove_suffix(1);
    while (!left.empty() && (left.back() == ' ' || left.back() == '\t')) left.remove_suffix(1);
    if (left.size() == out_.size()) return PublicLabel::kNone;
    // A label is a short word: it is read back within reach.
    constexpr std::size_t kLongestLabel = 32;
    std::size_t name = left.size();
    while (name > 0 && left.size() - name < kLongestLabel &&
           (is_ascii_alnum(left[name - 1]) || left[name - 1] == '-' || left[name - 1] == '_' ||
            left[name - 1] == '.' || left[name - 1] == '@')) {
      --name;
    }
    const std::string_view label = left.substr(name);
    if (label.empty()) return PublicLabel::kNone;
    if (spaced && (label.starts_with("ssh-") || label.starts_with("ecdsa-") ||
                   label.starts_with("sk-ssh-") || label.starts_with("sk-ecdsa-"))) {
      return PublicLabel::kEncoded;
    }
    if (!public_name(label)) return PublicLabel::kNone;
    return glued ? PublicLabel::kEncoded : PublicLabel::kWord;
  }

  // A public key or fingerprint in base64: "+" and "/" do not end it.
  std::size_t base64_end(std::size_t end) const {
    while (end < t_.size() &&
           (is_ascii_alnum(t_[end]) || t_[end] == '+' || t_[end] == '/' || t_[end] == '=')) {
      ++end;
    }
    return end;
  }
};

}  // namespace

bool well_known_token(SecretWalk& walk) { return Tokens(walk).well_known_token(); }
bool random_word(SecretWalk& walk) { return Tokens(walk).random_word(); }

}  // namespace zav_launcher::scrub
