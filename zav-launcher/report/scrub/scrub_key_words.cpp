#include "zav-launcher/report/scrub/scrub_key_words.h"

#include <algorithm>
#include <bit>
#include <cstdint>

#include "zav-launcher/report/scrub/scrub_scan.h"

namespace zav_launcher::scrub {
namespace {

// The key words that begin with the character, in either case, as a set
// of their places in kKeyWords (none for most characters).
std::uint64_t key_words_beginning(char c) {
  static_assert(kKeyWords.size() <= 64);
  static const std::array<std::uint64_t, 256> kFirst = [] {
    std::array<std::uint64_t, 256> first{};
    for (std::size_t w = 0; w < kKeyWords.size(); ++w) {
      const std::uint64_t word = std::uint64_t{1} << w;
      first[static_cast<unsigned char>(kKeyWords[w].word[0])] |= word;
      first[static_cast<unsigned char>(kKeyWords[w].word[0] - 'a' + 'A')] |= word;
    }
    return first;
  }();
  return kFirst[static_cast<unsigned char>(c)];
}

// One name, read for its key word.
class NameReader {
 public:
  NameReader(std::string_view text, std::size_t name, std::size_t name_end, char before)
      : t_(text), name_(name), from_(name), end_(name_end), full_end_(name_end) {
    skip_glued_prefix(before);
    find_last_part();
  }

  std::optional<Key> key() const {
    std::optional<Key> judged;
    for (std::size_t k = part_; k < end_; ++k) {
      std::uint64_t words = key_words_beginning(t_[k]);
      if (words == 0) continue;
      const bool starts = word_may_start(k) || (k == from_ && from_ > name_);
      for (; words != 0; words &= words - 1) {
        const auto w = static_cast<std::size_t>(std::countr_zero(words));
        const KeyWord& word = kKeyWords[w];
        if (!matches_at(t_, k, word.word, true)) continue;
        const std::size_t end = k + word.word.size();
        if (end > end_) continue;
        // "pass" glued to letters before it counts only in a name of
        // capitals (SSHPASS); elsewhere it is tried where a word may start,
        // like the other weak words.
        const bool pass_in_capitals = word.kind == KeyKind::kPass && in_capitals();
        // A weak word glued to the word before it ends the name: "cdkey",
        // "dbpass"; its value decides.
        const bool glued = !starts && !word.anywhere && !pass_in_capitals;
        if (glued && (end != end_ || w == kBasic)) continue;
        if (!word_may_end(end) && !(word.anywhere && secret_suffix_at(end))) continue;
        // "pass" after a hyphen ("--ftp-pass", "-shadow-pass"): the value decides.
        const bool hyphened_pass =
            word.kind == KeyKind::kPass && k > from_ && t_[k - 1] == '-' && end == end_;
        if (word.kind == KeyKind::kPass && !glued && !hyphened_pass && !pass_stands_alone(k, end)) {
          continue;
        }
        if (w == kBasic && !(k == name_ && end == full_end_)) continue;
        if (names_public_key(end)) return std::nullopt;
        Key key{word.kind, w, k == name_ && end == full_end_,
                word.kind == KeyKind::kPass && is_inner_pass(k), false};
        key.judged = glued || hyphened_pass ||
                     (!word.anywhere && word.kind == KeyKind::kPlain &&
                      (camel_step(k) || (end != end_ && !names_the_secret(skip_joint(end)))));
        if (!key.judged) return key;
        if (!judged) judged = key;  // a later word may name the secret outright
      }
    }
    return judged;
  }

 private:
  bool in_capitals() const {
    return std::none_of(t_.begin() + static_cast<std::ptrdiff_t>(from_),
                        t_.begin() + static_cast<std::ptrdiff_t>(end_), is_ascii_lower);
  }

  // The name may begin with an encoded character ("%26token") or be glued
  // to a hexadecimal number ("0x7ffpassword"): a word may start after it.
  void skip_glued_prefix(char before) {
    if (before == '%' && end_ - name_ >= 2 && is_ascii_hex_digit(t_[name_]) &&
        is_ascii_hex_digit(t_[name_ + 1])) {
      from_ = name_ + 2;
    } else if (end_ - name_ >= 2 && t_[name_] == '0' &&
               (t_[name_ + 1] == 'x' || t_[name_ + 1] == 'X')) {
      from_ = name_ + 2;
      // The hex digits may be the key word's first letters ("0xfacekey"):
      // only a whole run of digits and "a"-"f" is skipped when a letter ends it.
      while (from_ < end_ && is_ascii_hex_digit(t_[from_])) ++from_;
    }
  }

  // The last part after "-" or "."; the one before it when that is "id".
  void find_last_part() {
    part_ = from_;
    std::size_t previous_part = from_;
    for (std::size_t k = from_; k < end_; ++k) {
      if (t_[k] == '-' || t_[k] == '.') {
        previous_part = part_;
        part_ = k + 1;
      }
    }
    if (part_ > from_ && end_ - part_ == 2 && matches_at(t_, part_, "id", true)) {
      end_ = part_ - 1;
      part_ = previous_part;
    }
  }

  bool camel_step(std::size_t k) const {
    return k > part_ && is_ascii_lower(t_[k - 1]) && is_ascii_upper(t_[k]);
  }

  // Whether a key word may begin at `k` of the last part: at its start,
  // after a character that is not a letter or digit, or at a camel-case step
  // (apiKey).
  bool word_may_start(std::size_t k) const {
    return k == part_ || !is_ascii_alnum(t_[k - 1]) || camel_step(k);
  }

  // Whether a key word ends at `end`: at the name's end, before a character
  // that is not a letter or digit, or at a camel-case step (sessionId).
  bool word_may_end(std::size_t end) const {
    return end == end_ || !is_ascii_alnum(t_[end]) ||
           (is_ascii_upper(t_[end]) && is_ascii_lower(t_[end - 1]));
  }

  std::size_t skip_joint(std::size_t at) const { return at < end_ && t_[at] == '_' ? at + 1 : at; }

  // "pass" only as a word of its own: the whole name, after "_" or ".", a
  // camel-case step (rootPass), or the end of a name in capitals (SSHPASS);
  // never inside words ("bypass") nor after a hyphen ("shadow-pass").
  bool pass_stands_alone(std::size_t k, std::size_t end) const {
    if (end != end_ && t_[end] != '_') return false;
    if (k == from_ || t_[k - 1] == '_' || is_inner_pass(k)) return true;
    for (std::size_t c = from_; c < end; ++c) {
      if (!is_ascii_upper(t_[c]) && !is_ascii_digit(t_[c]) && t_[c] != '_') return false;
    }
    return true;
  }

  bool is_inner_pass(std::size_t k) const {
    return k > from_ && (t_[k - 1] == '.' || (is_ascii_lower(t_[k - 1]) && is_ascii_upper(t_[k])));
  }

  // What follows a weak word and still names its secret (cookieValue,
  // session_id).
  bool names_the_secret(std::size_t at) const {
    return secret_suffix_at(at) || (matches_at(t_, at, "id", true) && word_may_end(at + 2));
  }

  // Words that, glued after a strong key word, still name the secret
  // (secretkey, TOKENVALUE, passwordhash).
  bool secret_suffix_at(std::size_t at) const {
    constexpr std::array<std::string_view, 12> kSuffixes = {"key",    "hash", "value", "val",
                                                            "string", "str",  "text",  "data",
                                                            "base64", "b64",  "hex",   "bytes"};
    for (std::string_view suffix : kSuffixes) {
      if (matches_at(t_, at, suffix, true) && at + suffix.size() <= end_ &&
          word_may_end(at + suffix.size())) {
        return true;
      }
    }
    return false;
  }

  // A public key's name ("PublicKeyToken", "public_key", "pubkey") names
  // nothing secret.
  bool names_public_key(std::size_t end) const {
    for (std::size_t k = from_; k < end; ++k) {
      if (t_[k] != 'p' && t_[k] != 'P') continue;
      std::size_t p = k;
      if (matches_at(t_, p, "public", true)) {
        p += 6;
      } else if (matches_at(t_, p, "pub", true)) {
        p += 3;
      } else {
        continue;
      }
      if (p < end && (t_[p] == '_' || t_[p] == '-' || t_[p] == '.')) ++p;
      if (matches_at(t_, p, "key", true)) return true;
    }
    return false;
  }

  std::string_view t_;
  std::size_t name_;
  std::size_t from_;
  std::size_t end_;
  std::size_t full_end_;
  std::size_t part_ = 0;
};

}  // namespace

bool holds_key_word(std::string_view word) {
  for (std::size_t at = 0; at < word.size(); ++at) {
    for (std::uint64_t words = key_words_beginning(word[at]); words != 0; words &= words - 1) {
      if (matches_at(word, at, kKeyWords[std::countr_zero(words)].word, true)) return true;
    }
  }
  return false;
}

std::optional<Key> key_in_name(std::string_view text, std::size_t name, std::size_t name_end,
                               char before) {
  return NameReader(text, name, name_end, before).key();
}

}  // namespace zav_launcher::scrub
