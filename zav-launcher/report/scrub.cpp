#include "zav-launcher/report/scrub.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "zav-launcher-platform/known_folders.h"
#include "zav-launcher/core/unicode_text.h"
#include "zav-launcher/report/text_utf8.h"
#include "zav-portable/ascii.h"
#include "zav-portable/text.h"
#include "zav-release/utf8.h"

// Both scrubbers walk the text once from left to right. What a rule looks
// back at is the output written so far, the text a second scrub will read:
// so a rule that matched once sees the same left side again, and a
// replacement ("[scrubbed]", "<user>") reads as a value of its own. Every
// forward scan either ends inside a run that the walk then leaves behind or
// is remembered for the later starts inside the same run, so every input
// costs linear time.

namespace zav_launcher {
namespace {

using zav_portable::ascii_equal_ignoring_case;
using zav_portable::is_ascii_alnum;
using zav_portable::is_ascii_digit;
using zav_portable::is_ascii_hex_digit;
using zav_portable::is_ascii_lower;
using zav_portable::is_ascii_upper;

bool matches_at(std::string_view text, std::size_t at, std::string_view word, bool fold_case) {
  if (at > text.size() || text.size() - at < word.size()) return false;
  const std::string_view here = text.substr(at, word.size());
  return fold_case ? ascii_equal_ignoring_case(here, word) : here == word;
}

// The code point that starts at `at` (a valid text), with its length.
zav_release::Utf8Char char_at(std::string_view text, std::size_t at) {
  return zav_release::decode_utf8(text.substr(at, 4));
}

bool is_line_break_code(char32_t c) {
  return c == U'\n' || c == U'\r' || c == U'\v' || c == U'\f' || c == U'\u0085' || c == U'\u2028' ||
         c == U'\u2029';
}

// A blank inside a line: any Unicode space but the line breaks; 0 for none.
std::size_t blank_length(std::string_view text, std::size_t at) {
  if (at >= text.size()) return 0;
  const unsigned char byte = static_cast<unsigned char>(text[at]);
  if (byte < 0x80) return byte == ' ' || byte == '\t' ? 1 : 0;
  const auto c = char_at(text, at);
  return c.valid && is_unicode_space(c.code_point) && !is_line_break_code(c.code_point) ? c.length
                                                                                        : 0;
}

std::size_t skip_blanks(std::string_view text, std::size_t at) {
  for (std::size_t n = blank_length(text, at); n != 0; n = blank_length(text, at)) at += n;
  return at;
}

// "\r\n", "\n" or "\r" at `at`; 0 for none.
std::size_t line_break_length(std::string_view text, std::size_t at) {
  if (at >= text.size()) return 0;
  if (text[at] == '\r') return at + 1 < text.size() && text[at + 1] == '\n' ? 2 : 1;
  return text[at] == '\n' ? 1 : 0;
}

// Where a value that its key's line leaves to the next line begins: after
// the line break and the next line's indent. Nothing without an indent.
std::optional<std::size_t> indented_next_line(std::string_view text, std::size_t at) {
  const std::size_t line_break = line_break_length(text, at);
  if (line_break == 0) return std::nullopt;
  const std::size_t value = skip_blanks(text, at + line_break);
  if (value == at + line_break || value == text.size() || line_break_length(text, value) != 0) {
    return std::nullopt;
  }
  return value;
}

// ---- key words ----

enum class KeyKind { kPlain, kAuthorization, kCookie, kBearer, kSignature, kPass };

struct KeyWord {
  std::string_view word;
  KeyKind kind;
  bool anywhere;  // also glued after other letters ("PGPASSWORD", "authtoken")
  bool spaced;    // also "word value" without a separator, as netrc writes it
};

// Tried in this order at each place of a name's last part; a longer word
// comes before the shorter one it begins with.
constexpr std::array<KeyWord, 24> kKeyWords = {{
    {"passphrase", KeyKind::kPlain, true, true},
    {"password", KeyKind::kPlain, true, true},
    {"passwd", KeyKind::kPlain, true, true},
    {"pwd", KeyKind::kPlain, false, false},
    {"pass", KeyKind::kPass, false, false},
    {"credentials", KeyKind::kPlain, true, false},
    {"credential", KeyKind::kPlain, true, false},
    {"secret", KeyKind::kPlain, true, true},
    {"token", KeyKind::kPlain, true, true},
    {"sessionid", KeyKind::kPlain, true, false},
    {"sessid", KeyKind::kPlain, true, false},
    {"session", KeyKind::kPlain, false, false},
    {"ticket", KeyKind::kPlain, false, false},
    {"authorization", KeyKind::kAuthorization, false, false},
    {"auth", KeyKind::kPlain, false, false},
    {"cookie", KeyKind::kCookie, false, false},
    {"bearer", KeyKind::kBearer, false, false},
    {"apikey", KeyKind::kPlain, true, false},
    {"accesskey", KeyKind::kPlain, true, false},
    {"privatekey", KeyKind::kPlain, true, false},
    {"key", KeyKind::kPlain, false, false},
    {"signature", KeyKind::kSignature, false, false},
    {"sig", KeyKind::kSignature, false, false},
    {"basic", KeyKind::kPlain, false, false},  // only as a scheme, see below
}};
constexpr std::size_t kBasic = kKeyWords.size() - 1;

// Whether a key word may begin with the character: the first letters of the
// words, in either case.
bool may_begin_key_word(char c) {
  static const std::array<bool, 256> kFirst = [] {
    std::array<bool, 256> first{};
    for (const KeyWord& key : kKeyWords) {
      first[static_cast<unsigned char>(key.word[0])] = true;
      first[static_cast<unsigned char>(key.word[0] - 'a' + 'A')] = true;
    }
    return first;
  }();
  return kFirst[static_cast<unsigned char>(c)];
}

// Whether the word holds a key word anywhere (what follows a profile path
// after a blank may be a secret's key rather than more of the name).
bool holds_key_word(std::string_view word) {
  for (std::size_t at = 0; at < word.size(); ++at) {
    for (const KeyWord& key : kKeyWords) {
      if (matches_at(word, at, key.word, true)) return true;
    }
  }
  return false;
}

// ---- user paths -------------------------------------------------------------

bool is_path_name_byte(char c) {
  return is_ascii_alnum(c) || c == '_' || c == '-' || c == '.' || c == '~';
}

// A path separator as report texts carry it: plain, JSON-escaped ("\/",
// "\u002F", a doubled backslash), URL-encoded once or twice ("%2F", "%252F")
// or as an HTML character reference ("&#47;", "&#x2F;").
struct Separator {
  std::size_t length = 0;  // 0: none
  char kind = 0;           // '/' or '\\'
  char escape = 0;         // what starts a further escape inside a name: '%', '&' or 0
};

Separator separator_at(std::string_view text, std::size_t at) {
  if (at >= text.size()) return {};
  switch (text[at]) {
    case '/':
      return {1, '/', 0};
    case '\\':
      if (matches_at(text, at, "\\/", false)) return {2, '/', 0};
      if (matches_at(text, at, "\\u002f", true)) return {6, '/', 0};
      if (matches_at(text, at, "\\u005c", true)) return {6, '\\', 0};
      if (matches_at(text, at, "\\\\", false)) return {2, '\\', 0};
      return {1, '\\', 0};
    case '%':
      for (std::string_view encoded : {"%2f", "%252f"}) {
        if (matches_at(text, at, encoded, true)) return {encoded.size(), '/', '%'};
      }
      for (std::string_view encoded : {"%5c", "%255c"}) {
        if (matches_at(text, at, encoded, true)) return {encoded.size(), '\\', '%'};
      }
      return {};
    case '&':
      for (std::string_view entity : {"&#47;", "&#x2f;", "&#x002f;"}) {
        if (matches_at(text, at, entity, true)) return {entity.size(), '/', '&'};
      }
      for (std::string_view entity : {"&#92;", "&#x5c;", "&#x005c;"}) {
        if (matches_at(text, at, entity, true)) return {entity.size(), '\\', '&'};
      }
      return {};
    default:
      return {};
  }
}

// Homes that are shared system folders: their paths name no one.
bool is_shared_folder(std::string_view home) {
  constexpr std::array<std::string_view, 22> kShared = {
      "/",     "/tmp", "/var/tmp", "/dev/shm", "/run",         "/var",      "/usr", "/opt",
      "/srv",  "/mnt", "/media",   "/etc",     "/dev",         "/proc",     "/sys", "/bin",
      "/sbin", "/lib", "/boot",    "/var/lib", "/nonexistent", "/var/empty"};
  for (std::string_view shared : kShared) {
    if (home == shared) return true;
  }
  return false;
}

// The folders of the running user's home ("/srv/players/al": srv, players,
// al); none for a home that names no one.
std::vector<std::string_view> home_pieces(std::string_view home) {
  while (home.size() > 1 && home.back() == '/') home.remove_suffix(1);
  if (home.empty() || home[0] != '/' || is_shared_folder(home)) return {};
  std::vector<std::string_view> pieces;
  std::size_t at = 1;
  while (at <= home.size()) {
    const std::size_t slash = std::min(home.find('/', at), home.size());
    if (slash == at) return {};  // "//": not a home to look for
    pieces.push_back(home.substr(at, slash - at));
    at = slash + 1;
  }
  return pieces;
}

// A Windows account name never holds these.
bool ends_windows_name(char c) {
  constexpr std::string_view kForbidden = "\"/\\:*?<>|[];=,+";
  return static_cast<unsigned char>(c) < ' ' || c == 0x7f ||
         kForbidden.find(c) != std::string_view::npos;
}

bool ascii_ends_with_ignoring_case(std::string_view text, std::string_view end) {
  return text.size() >= end.size() &&
         ascii_equal_ignoring_case(text.substr(text.size() - end.size()), end);
}

class UserPathScrubber {
 public:
  UserPathScrubber(std::string_view text, const OwnUser& user)
      : t_(text), home_(home_pieces(user.home)), name_(user.name) {
    out_.reserve(text.size());
  }

  std::string run() {
    while (i_ < t_.size()) {
      // A name replaced before is read whole: it ends no web address.
      if (matches_at(t_, i_, kUserPlaceholder, false)) {
        out_ += kUserPlaceholder;
        i_ += kUserPlaceholder.size();
        continue;
      }
      follow_urls();
      if (own_home() || own_name() || account_pair() || profile_marker()) continue;
      out_.push_back(t_[i_++]);
    }
    return std::move(out_);
  }

 private:
  // Inside a web address's path ("https://host/home/news"), folders name
  // no one; a file address's path is a path like any other.
  void follow_urls() {
    const char c = t_[i_];
    if (in_url_path_) {
      // "," and ";" end a value that the secret scrubber may replace with
      // the address it begins, so they end the address here too.
      if (static_cast<unsigned char>(c) <= ' ' || c == '"' || c == '\'' || c == '<' || c == '>' ||
          c == '?' || c == '#' || c == '`' || c == ',' || c == ';') {
        in_url_path_ = false;
      }
      return;
    }
    // A scheme replaced as a long word was one glued to more letters: not "file".
    if (c == ':' && matches_at(t_, i_, "://", false) && !out_.empty() &&
        (is_ascii_alnum(out_.back()) || out_.ends_with(kScrubbed))) {
      const bool file =
          out_.size() >= 4 &&
          ascii_equal_ignoring_case(std::string_view(out_).substr(out_.size() - 4), "file") &&
          (out_.size() == 4 || !is_ascii_alnum(out_[out_.size() - 5]));
      in_url_path_ = !file;
    }
  }

  bool after_placeholder() const {
    return out_.ends_with(kUserPlaceholder) || out_.ends_with(kScrubbed);
  }

  // A name ends where no name character follows, or at full stops that end
  // a sentence rather than begin an extension ("/home/al." or "/home/al...").
  // Not before a replacement: what the secret scrubber replaced after the
  // stops was a name's start, and a second scrub must read it as the first.
  bool name_ends_at(std::size_t at) const {
    if (at == t_.size() || !is_path_name_byte(t_[at])) return true;
    std::size_t end = at;
    while (end < t_.size() && t_[end] == '.') ++end;
    return end > at &&
           (end == t_.size() || (!is_path_name_byte(t_[end]) && t_[end] != '[' && t_[end] != '<'));
  }

  // The running user's home wherever it stands and in any separator
  // spelling, the same spelling throughout: only its last folder goes.
  bool own_home() {
    if (home_.empty() || in_url_path_) return false;
    const Separator first = separator_at(t_, i_);
    if (first.length == 0) return false;
    const std::string_view spelling = t_.substr(i_, first.length);
    // A separator may be doubled ("//home//al"); a run of them was tried
    // from its first one already.
    if (ascii_ends_with_ignoring_case(out_, spelling)) return false;
    std::size_t p = i_;
    std::size_t last = 0;
    for (std::size_t k = 0; k < home_.size(); ++k) {
      if (!matches_at(t_, p, spelling, true)) return false;
      while (matches_at(t_, p, spelling, true)) p += spelling.size();
      if (!matches_at(t_, p, home_[k], false)) return false;
      last = p;
      p += home_[k].size();
    }
    if (!name_ends_at(p)) return false;
    out_.append(t_.substr(i_, last - i_));
    out_ += kUserPlaceholder;
    i_ = p;
    return true;
  }

  // "~name", the shell's short form of the home folder.
  bool own_name() {
    if (name_.empty() || t_[i_] != '~' || (!out_.empty() && is_path_name_byte(out_.back())) ||
        after_placeholder()) {
      return false;
    }
    if (!matches_at(t_, i_ + 1, name_, false) || !name_ends_at(i_ + 1 + name_.size())) return false;
    out_ += '~';
    out_ += kUserPlaceholder;
    i_ += 1 + name_.size();
    return true;
  }

  // The account name as a value: any value of the environment's USER,
  // LOGNAME and USERNAME; the running user's own name after "user", "User:",
  // "login" and the like in any case.
  bool account_pair() {
    if (!out_.empty() && (is_ascii_alnum(out_.back()) || out_.back() == '_')) return false;
    const char first = t_[i_];
    if (first != 'u' && first != 'U' && first != 'l' && first != 'L') return false;
    bool environment = false;
    std::size_t key_end = 0;
    for (std::string_view key : {"username", "logname", "login", "user"}) {
      if (!matches_at(t_, i_, key, true)) continue;
      key_end = i_ + key.size();
      environment = key != "login" &&
                    std::all_of(t_.begin() + static_cast<std::ptrdiff_t>(i_),
                                t_.begin() + static_cast<std::ptrdiff_t>(key_end), is_ascii_upper);
      break;
    }
    if (key_end == 0) return false;
    std::size_t p = key_end;
    if (p < t_.size() && t_[p] == '"' && !out_.empty() && out_.back() == '"') ++p;
    if (!environment) p = skip_blanks(t_, p);
    if (environment) {
      if (p == t_.size() || t_[p] != '=') return false;
      ++p;
    } else if (p < t_.size() && (t_[p] == '=' || t_[p] == ':')) {
      p = skip_blanks(t_, p + 1);
    } else if (p == key_end) {
      return false;  // "login al" as netrc writes it needs its blank
    }
    char quote = 0;
    if (p < t_.size() && (t_[p] == '"' || t_[p] == '\'')) quote = t_[p++];
    if (matches_at(t_, p, kUserPlaceholder, false)) return false;
    // Only the user's own name is looked for after "user" and "login": a
    // failed look must not run on to the end of the text at every key.
    std::size_t end = p;
    if (environment) {
      while (end < t_.size() && !ends_account_name(t_[end]) && t_[end] != quote) ++end;
    } else if (!name_.empty() && matches_at(t_, p, name_, false)) {
      end = p + name_.size();
      if (end < t_.size() && !ends_account_name(t_[end]) && t_[end] != quote) return false;
    }
    if (end == p) return false;
    out_.append(t_.substr(i_, p - i_));
    out_ += kUserPlaceholder;
    i_ = end;
    return true;
  }

  static bool ends_account_name(char c) {
    return static_cast<unsigned char>(c) <= ' ' || c == '"' || c == '\'' || c == ';' || c == ',' ||
           c == '&' || c == '/' || c == '\\' || c == ')' || c == ']' || c == '}' || c == 0x7f;
  }

  // "\Users\" and "/Users/" in any case and separator spelling: the name
  // after it goes. It runs to a character no account name holds, to a line's
  // end, or to a blank that is followed by something other than a word
  // ("C:\Users\Mira Vell\x" loses "Mira Vell", "...\al -x" only "al") or
  // by a secret's key and its separator.
  bool profile_marker() {
    const Separator first = separator_at(t_, i_);
    if (first.length == 0) return false;
    std::size_t p = i_ + first.length;
    if (!matches_at(t_, p, "users", true)) return false;
    p += 5;
    const Separator second = separator_at(t_, p);
    if (second.length == 0 || second.kind != first.kind) return false;
    p += second.length;
    // Separators right after the marker are kept: an escaped "C:\\Users\\name"
    // loses the name too.
    for (Separator more = separator_at(t_, p); more.length != 0; more = separator_at(t_, p)) {
      p += more.length;
    }
    out_.append(t_.substr(i_, p - i_));
    i_ = p;
    // A name replaced before stays as it is.
    if (matches_at(t_, p, kUserPlaceholder, false)) return true;
    if (const auto end = profile_folder_end(p, first)) {
      out_ += kUserPlaceholder;
      i_ = *end;
      return true;
    }
    while (p < t_.size() && !ends_windows_name(t_[p]) &&
           !(first.escape != 0 && t_[p] == first.escape)) {
      if (t_[p] == ' ' && !name_goes_on_after_blank(p + 1)) break;
      ++p;
    }
    out_ += kUserPlaceholder;
    i_ = p;
    return true;
  }

  // A profile folder followed by a separator on its line ends there, blanks,
  // brackets and encoded blanks included ("C:\Users\Mira (Admin)\",
  // "%5CUsers%5CMira%20Vell%5C"); none when no separator follows.
  std::optional<std::size_t> profile_folder_end(std::size_t from, const Separator& first) const {
    std::size_t p = from;
    while (p < t_.size()) {
      if (separator_at(t_, p).length != 0) {
        if (p == from) return std::nullopt;
        return p;
      }
      if (first.escape != 0 && t_[p] == first.escape) {
        const std::size_t encoded = first.escape == '%' ? percent_encoded_length(p) : 0;
        if (encoded == 0) return std::nullopt;
        p += encoded;
        continue;
      }
      if (ends_windows_name(t_[p])) return std::nullopt;
      ++p;
    }
    return std::nullopt;
  }

  // "%XX", or "%25XX" for an encoding repeated; 0 for none.
  std::size_t percent_encoded_length(std::size_t at) const {
    std::size_t k = at + 1;
    if (matches_at(t_, k, "25", false) && k + 3 < t_.size() && is_ascii_hex_digit(t_[k + 2]) &&
        is_ascii_hex_digit(t_[k + 3])) {
      k += 2;
    }
    if (k + 1 >= t_.size() || !is_ascii_hex_digit(t_[k]) || !is_ascii_hex_digit(t_[k + 1])) {
      return 0;
    }
    return k + 2 - at;
  }

  // A word after a blank goes on the name: it may begin with a letter beyond
  // ASCII ("C:\Users\Ünal Öz"), though not with the punctuation and symbols
  // of U+0080-U+00BF and U+2000-U+2FFF.
  bool name_goes_on_after_blank(std::size_t at) const {
    auto word_byte = [](char c) {
      return is_ascii_alnum(c) || static_cast<unsigned char>(c) >= 0x80;
    };
    if (at >= t_.size() || !word_byte(t_[at]) || t_[at] == '\xC2' || t_[at] == '\xE2') {
      return false;
    }
    std::size_t end = at;
    while (end < t_.size() && (word_byte(t_[end]) || t_[end] == '_' || t_[end] == '-')) {
      ++end;
    }
    const std::size_t separator = skip_blanks(t_, end);
    return separator == t_.size() || (t_[separator] != '=' && t_[separator] != ':') ||
           !holds_key_word(t_.substr(at, end - at));
  }

  std::string_view t_;
  std::vector<std::string_view> home_;
  std::string_view name_;
  std::string out_;
  std::size_t i_ = 0;
  bool in_url_path_ = false;
};

// ---- secrets ----------------------------------------------------------------

// Words before "key" that make a spaced key of it: "secret key V".
constexpr std::array<std::string_view, 4> kKeyQualifiers = {"secret", "api", "access", "private"};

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

constexpr std::array<std::string_view, 2> kSchemes = {"basic", "bearer"};

bool is_word(char c) { return is_ascii_alnum(c) || c == '+' || c == '-' || c == '=' || c == '_'; }
bool is_token(char c) { return is_word(c) || c == '.'; }
bool is_name(char c) { return is_ascii_alnum(c) || c == '_' || c == '-' || c == '.'; }
// What may stand between "://" and "@" as a URL's user and password.
bool is_user_info(char c) {
  return static_cast<unsigned char>(c) > ' ' && c != '/' && c != '?' && c != '#' && c != '@' &&
         c != '"' && c != '\'' && c != '<' && c != '>' && c != '\\' && c != '[' && c != ']';
}
// What a signature or a credential in base64, base64url, hex or URL-encoded
// base64 is written with.
bool is_signature_char(char c) {
  return is_ascii_alnum(c) || c == '+' || c == '/' || c == '=' || c == '_' || c == '-' ||
         c == '%' || c == '~' || c == '.';
}

// A value stop: white space but the no-break spaces (which a value may hold),
// "&", "," and ";".
std::size_t stop_length_at(std::string_view text, std::size_t at) {
  const unsigned char byte = static_cast<unsigned char>(text[at]);
  if (byte < 0x80) {
    return byte == '&' || byte == ',' || byte == ';' || is_unicode_space(byte) ? 1 : 0;
  }
  const auto c = char_at(text, at);
  if (!c.valid || !is_unicode_space(c.code_point)) return 0;
  const bool no_break =
      c.code_point == U'\u00A0' || c.code_point == U'\u2007' || c.code_point == U'\u202F';
  return no_break ? 0 : c.length;
}

class SecretScrubber {
 public:
  explicit SecretScrubber(std::string_view text) : t_(decode_utf8_lossy(text)) {
    out_.reserve(t_.size());
  }

  std::string run() {
    while (i_ < t_.size()) {
      if (earlier_replacement() || private_block() || private_end_without_begin() ||
          putty_private_lines() || url_credentials() || webhook_path() || user_flag_credentials() ||
          key_and_value() || well_known_token() || base64_line() || random_word()) {
        continue;
      }
      out_.push_back(t_[i_++]);
    }
    return std::move(out_);
  }

 private:
  char before() const { return out_.empty() ? '\0' : out_.back(); }

  void copy_until(std::size_t end) {
    out_.append(t_, i_, end - i_);
    i_ = end;
  }

  void replace_until(std::size_t end) {
    out_ += kScrubbed;
    i_ = end;
  }

  // A replacement read again is a value of its own; what follows it starts
  // afresh.
  bool earlier_replacement() {
    if (t_[i_] != '[' || !matches_at(t_, i_, kScrubbed, false)) return false;
    replace_until(i_ + kScrubbed.size());
    return true;
  }

  // ---- armored blocks ----

  static constexpr std::size_t kLongestLabel = 64;

  // The label that starts at `label` (after "BEGIN " or "END "), when it
  // says the block is private or secret: where the dashes after it start.
  std::optional<std::size_t> private_label_end(std::size_t label) const {
    std::size_t k = label;
    while (k < t_.size() && k - label < kLongestLabel &&
           (is_ascii_upper(t_[k]) || is_ascii_digit(t_[k]) || t_[k] == ' ')) {
      ++k;
    }
    if (k == t_.size() || t_[k] != '-') return std::nullopt;
    const std::string_view words = std::string_view(t_).substr(label, k - label);
    if (words.find("PRIVATE") == std::string_view::npos &&
        words.find("SECRET") == std::string_view::npos) {
      return std::nullopt;
    }
    return k;
  }

  // The END line of a private block that no BEGIN line opened: the text was
  // cut inside the block (a log's tail whose window starts in it), and all
  // before the END line is the block's body, wherever the text starts.
  bool private_end_without_begin() {
    if (t_[i_] != '-') return false;
    std::size_t dashes = 0;
    while (i_ + dashes < t_.size() && t_[i_ + dashes] == '-' && dashes < 5) ++dashes;
    if (dashes < 4) return false;
    const std::size_t word = skip_blanks(t_, i_ + dashes);
    if (!matches_at(t_, word, "END ", false)) return false;
    const auto label_end = private_label_end(word + 4);
    if (!label_end) return false;
    std::size_t end = *label_end;
    while (end < t_.size() && t_[end] == '-') ++end;
    out_.clear();
    replace_until(end);
    return true;
  }

  // "-----BEGIN <label>-----" whose label says the block is private or
  // secret, to its END line (or the text's end): the whole block goes.
  std::optional<std::size_t> private_block_end(std::size_t pos) const {
    std::size_t dashes = 0;
    while (pos + dashes < t_.size() && t_[pos + dashes] == '-' && dashes < 5) ++dashes;
    if (dashes < 4) return std::nullopt;  // SSH2 keys use four
    std::size_t label = skip_blanks(t_, pos + dashes);
    if (!matches_at(t_, label, "BEGIN ", false)) return std::nullopt;
    const auto k = private_label_end(label + 6);
    if (!k) return std::nullopt;
    std::size_t body = *k;
    while (body < t_.size() && t_[body] == '-') ++body;
    const std::size_t end_line = t_.find("END ", body);
    if (end_line == std::string::npos) return t_.size();
    std::size_t e = end_line + 4;
    while (e < t_.size() && e - end_line < 4 + kLongestLabel &&
           (is_ascii_upper(t_[e]) || is_ascii_digit(t_[e]) || t_[e] == ' ')) {
      ++e;
    }
    while (e < t_.size() && t_[e] == '-') ++e;
    return e;
  }

  bool private_block() {
    // Not glued to a name ("root-----BEGIN"); a JSON-escaped line feed may
    // stand before it.
    if (t_[i_] != '-' || (is_name(before()) && !out_.ends_with("\\n")) || before() == '~') {
      return false;
    }
    const auto end = private_block_end(i_);
    if (!end) return false;
    replace_until(*end);
    return true;
  }

  // PuTTY's key file: "Private-Lines: N" and the N lines after it.
  bool putty_private_lines() {
    if (t_[i_] != 'P' || !(out_.empty() || out_.back() == '\n' || out_.back() == ' ') ||
        !matches_at(t_, i_, "Private-Lines:", false)) {
      return false;
    }
    const std::size_t count_at = skip_blanks(t_, i_ + 14);
    std::size_t end = count_at;
    while (end < t_.size() && is_ascii_digit(t_[end])) ++end;
    if (end == count_at || end - count_at > 6) return false;
    const auto lines = zav_portable::parse_digits(t_.substr(count_at, end - count_at));
    for (std::uint64_t n = 0; lines && n < *lines && end < t_.size(); ++n) {
      const std::size_t line_break = line_break_length(t_, end);
      if (line_break == 0) break;
      end += line_break;
      while (end < t_.size() && line_break_length(t_, end) == 0) ++end;
    }
    copy_until(count_at);
    replace_until(end);
    return true;
  }

  // ---- addresses ----

  // "curl -u name:password", "--user=name:password", "--proxy-user ...": the
  // password goes. A uid:gid pair of digits stays.
  bool user_flag_credentials() {
    if (t_[i_] != '-') return false;
    const char b = before();
    if (!(b == '\0' || b == ' ' || b == '\t' || b == '"' || b == '\'')) return false;
    std::size_t p = 0;
    for (std::string_view flag : {"--proxy-user", "--user", "-u", "-U"}) {
      if (!matches_at(t_, i_, flag, false)) continue;
      p = i_ + flag.size();
      if (flag.size() > 2 && p < t_.size() && t_[p] == '=') {
        ++p;
      } else if (blank_length(t_, p) != 0) {
        p = skip_blanks(t_, p);
      } else {
        return false;
      }
      break;
    }
    if (p == 0 || p == t_.size()) return false;
    char quote = 0;
    if (t_[p] == '"' || t_[p] == '\'') quote = t_[p++];
    auto ends_part = [&](std::size_t at) {
      return at == t_.size() || t_[at] == quote || (quote == 0 && stop_length_at(t_, at) != 0);
    };
    std::size_t colon = p;
    while (!ends_part(colon) && t_[colon] != ':') ++colon;
    if (colon == p || colon == t_.size() || t_[colon] != ':') return false;
    std::size_t end = colon + 1;
    while (!ends_part(end)) ++end;
    if (end == colon + 1) return false;
    auto digits_only = [&](std::size_t from, std::size_t to) {
      return std::all_of(t_.begin() + static_cast<std::ptrdiff_t>(from),
                         t_.begin() + static_cast<std::ptrdiff_t>(to), is_ascii_digit);
    };
    if (digits_only(p, colon) && digits_only(colon + 1, end)) return false;
    copy_until(colon + 1);
    replace_until(end);
    return true;
  }

  // "scheme://user:password@host": the user and password go.
  bool url_credentials() {
    if (t_[i_] != ':' || !matches_at(t_, i_, "://", false)) return false;
    const std::size_t from = i_ + 3;
    std::size_t end = from;
    while (end < t_.size() && is_user_info(t_[end])) ++end;
    if (end == from || end == t_.size() || t_[end] != '@') return false;
    copy_until(from);
    replace_until(end);
    return true;
  }

  // A webhook's address holds its secret in the path after "webhooks/"
  // (or "services/" at the chat service's hooks host): when a part of that
  // path is long enough to be a secret, the rest of the path goes.
  bool webhook_path() {
    if (t_[i_] != '/') return false;
    std::size_t from = 0;
    for (std::string_view segment : {"/webhooks/", "/webhook/", "/services/"}) {
      if (!matches_at(t_, i_, segment, true)) continue;
      if (segment == "/services/" && !out_.ends_with("hooks.slack.com")) continue;
      from = i_ + segment.size();
      break;
    }
    if (from == 0) return false;
    if (webhook_memo_.end == 0 || from > webhook_memo_.end || from < webhook_memo_.from) {
      webhook_memo_ = {from, from, std::string::npos};
      std::size_t segment = from;
      std::size_t& end = webhook_memo_.end;
      auto ends_segment = [&](std::size_t at) {
        if (at - segment >= 16) webhook_memo_.last_long = segment;
      };
      while (end < t_.size() && (is_user_info(t_[end]) || t_[end] == '/') && t_[end] != ')' &&
             t_[end] != ',') {
        if (t_[end] == '/') {
          ends_segment(end);
          segment = end + 1;
        }
        ++end;
      }
      ends_segment(end);
    }
    if (webhook_memo_.last_long == std::string::npos || webhook_memo_.last_long < from)
      return false;
    copy_until(from);
    replace_until(webhook_memo_.end);
    return true;
  }

  // ---- tokens and words ----

  bool well_known_token() {
    // A token may follow "=" directly (what=eyJ...), though "=" is a token character.
    if (!is_token(t_[i_]) || (is_token(before()) && before() != '=')) return false;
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

  // A line of a key file's base64 body, 64 to 76 characters (the widths at
  // which key files wrap), is one word though "/" splits it. Random-looking
  // as the rule below asks, and more: at least eight digits and case steps
  // (a capital after a small letter), which a folder path of words has not.
  bool base64_line() {
    const char b = before();
    std::size_t start = i_;
    if (b == '\\' && t_[i_] == 'n') {
      ++start;  // a JSON-escaped line break before it
    } else if (!(b == '\0' || b == '\n' || b == '\r' || b == ' ' || b == '\t' || b == '"' ||
                 b == '\'')) {
      return false;
    }
    std::size_t end = start;
    bool slash = false;
    std::size_t random_signs = 0;
    for (; end < t_.size() && (is_ascii_alnum(t_[end]) || t_[end] == '+' || t_[end] == '/');
         ++end) {
      slash = slash || t_[end] == '/';
      if (is_ascii_digit(t_[end]) ||
          (end > start && is_ascii_upper(t_[end]) && is_ascii_lower(t_[end - 1]))) {
        ++random_signs;
      }
    }
    for (int pad = 0; pad < 2 && end < t_.size() && t_[end] == '='; ++pad) ++end;
    const std::size_t length = end - start;
    if (!slash || length < 64 || length > 76 || random_signs < 8) return false;
    if (end < t_.size() && blank_length(t_, end) == 0 && line_break_length(t_, end) == 0 &&
        t_[end] != '"' && t_[end] != '\'' && t_[end] != '\\') {
      return false;
    }
    copy_until(start);
    replace_until(end);
    return true;
  }

  bool random_word() {
    if (!is_word(t_[i_]) || is_word(before())) return false;
    std::size_t end = i_;
    bool digit = false, upper = false, lower = false;
    for (; end < t_.size() && is_word(t_[end]); ++end) {
      digit = digit || is_ascii_digit(t_[end]);
      upper = upper || is_ascii_upper(t_[end]);
      lower = lower || is_ascii_lower(t_[end]);
    }
    if (end - i_ < 32 || (!digit && !(upper && lower))) return false;
    replace_until(end);
    return true;
  }

  // ---- keys and values ----

  struct Key {
    KeyKind kind;
    std::size_t index;  // in kKeyWords
    bool whole;         // the name is the key word alone ("password", "--password")
    bool inner_pass;    // "pass" ending a dotted or camel-case name: may count a render pass
  };

  // Whether a key word may begin at `k` of the name part that starts at
  // `part`: at the part's start, after a character that is not a letter or
  // digit, or at a camel-case step (apiKey).
  bool word_may_start(std::size_t part, std::size_t k) const {
    return k == part || !is_ascii_alnum(t_[k - 1]) ||
           (is_ascii_lower(t_[k - 1]) && is_ascii_upper(t_[k]));
  }

  // Whether a key word ends at `end` of a name that ends at `name_end`: at
  // the name's end, before a character that is not a letter or digit, or at
  // a camel-case step (sessionId).
  bool word_may_end(std::size_t end, std::size_t name_end) const {
    return end == name_end || !is_ascii_alnum(t_[end]) ||
           (is_ascii_upper(t_[end]) && is_ascii_lower(t_[end - 1]));
  }

  // "pass" only as a word of its own: the whole name, after "_" or ".", a
  // camel-case step (rootPass), or the end of a name in capitals (SSHPASS);
  // never inside words ("bypass") nor after a hyphen ("shadow-pass").
  bool pass_stands_alone(std::size_t name, std::size_t k, std::size_t end,
                         std::size_t name_end) const {
    if (end != name_end && t_[end] != '_') return false;
    if (k == name || t_[k - 1] == '_' || is_inner_pass(name, k)) return true;
    for (std::size_t c = name; c < end; ++c) {
      if (!is_ascii_upper(t_[c]) && !is_ascii_digit(t_[c]) && t_[c] != '_') return false;
    }
    return true;
  }

  bool is_inner_pass(std::size_t name, std::size_t k) const {
    return k > name && (t_[k - 1] == '.' || (is_ascii_lower(t_[k - 1]) && is_ascii_upper(t_[k])));
  }

  // Words that, glued after a strong key word, still name the secret
  // (secretkey, TOKENVALUE, passwordhash).
  bool secret_suffix_at(std::size_t at, std::size_t name_end) const {
    constexpr std::array<std::string_view, 12> kSuffixes = {"key",    "hash", "value", "val",
                                                            "string", "str",  "text",  "data",
                                                            "base64", "b64",  "hex",   "bytes"};
    for (std::string_view suffix : kSuffixes) {
      if (matches_at(t_, at, suffix, true) && at + suffix.size() <= name_end &&
          word_may_end(at + suffix.size(), name_end)) {
        return true;
      }
    }
    return false;
  }

  // A public key's name ("PublicKeyToken", "public_key", "pubkey") names
  // nothing secret.
  bool names_public_key(std::size_t from, std::size_t end) const {
    for (std::size_t k = from; k < end; ++k) {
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

  // The key word in the last part of the name [name, name_end) (after its
  // last "-" or "."; the part before it when that is "id", as in
  // "X-Session-Id"), if any. `name` is past a flag's dashes.
  std::optional<Key> key_in_name(std::size_t name, std::size_t name_end) const {
    // The name may begin with an encoded character ("%26token") or be glued
    // to a hexadecimal number ("0x7ffpassword"): a word may start after it.
    std::size_t from = name;
    if (before() == '%' && name_end - name >= 2 && is_ascii_hex_digit(t_[name]) &&
        is_ascii_hex_digit(t_[name + 1])) {
      from = name + 2;
    } else if (name_end - name >= 2 && t_[name] == '0' &&
               (t_[name + 1] == 'x' || t_[name + 1] == 'X')) {
      from = name + 2;
      while (from < name_end && is_ascii_hex_digit(t_[from])) ++from;
      // The hex digits may be the key word's first letters ("0xfacekey"):
      // only a whole run of digits and "a"-"f" is skipped when a letter ends it.
    }
    std::size_t part = from;
    std::size_t previous_part = from;
    for (std::size_t k = from; k < name_end; ++k) {
      if (t_[k] == '-' || t_[k] == '.') {
        previous_part = part;
        part = k + 1;
      }
    }
    const std::size_t full_end = name_end;
    if (part > from && name_end - part == 2 && matches_at(t_, part, "id", true)) {
      name_end = part - 1;
      part = previous_part;
    }
    // "pass" glued to letters before it counts only in a name of capitals
    // (SSHPASS); elsewhere it is tried where a word may start, like the
    // other weak words.
    const bool capitals =
        std::none_of(t_.begin() + static_cast<std::ptrdiff_t>(from),
                     t_.begin() + static_cast<std::ptrdiff_t>(name_end), is_ascii_lower);
    for (std::size_t k = part; k < name_end; ++k) {
      if (!may_begin_key_word(t_[k])) continue;
      const bool starts = word_may_start(part, k) || (k == from && from > name);
      for (std::size_t w = 0; w < kKeyWords.size(); ++w) {
        const KeyWord& word = kKeyWords[w];
        if (!starts && !word.anywhere && !(word.kind == KeyKind::kPass && capitals)) continue;
        if (!matches_at(t_, k, word.word, true)) continue;
        const std::size_t end = k + word.word.size();
        if (end > name_end) continue;
        if (!word_may_end(end, name_end) && !(word.anywhere && secret_suffix_at(end, name_end))) {
          continue;
        }
        if (word.kind == KeyKind::kPass && !pass_stands_alone(from, k, end, name_end)) continue;
        if (w == kBasic && !(k == name && end == full_end)) continue;
        if (names_public_key(from, end)) return std::nullopt;
        // The key name runs on to the name's end over letters, digits and "_".
        return Key{word.kind, w, k == name && end == full_end,
                   word.kind == KeyKind::kPass && is_inner_pass(from, k)};
      }
    }
    return std::nullopt;
  }

  // The quote at `pos` that opens or closes a quoted text: a plain quote, a
  // JSON-escaped double quote or an HTML-escaped quote; empty for none.
  std::string_view quote_at(std::size_t pos) const {
    if (pos >= t_.size()) return {};
    const std::string_view rest = std::string_view(t_).substr(pos);
    if (t_[pos] == '"' || t_[pos] == '\'') return rest.substr(0, 1);
    if (rest.starts_with("\\\"")) return rest.substr(0, 2);
    if (t_[pos] == '&') {
      for (std::string_view entity : {"&quot;", "&#34;", "&#39;", "&apos;"}) {
        if (rest.starts_with(entity)) return rest.substr(0, entity.size());
      }
    }
    return {};
  }

  // The length of the encoded character at `pos` whose two hex digits are
  // `code` (lowered): "%3D", or "%253D" and so on for an encoding repeated.
  std::size_t encoded_length(std::size_t pos, std::string_view code) const {
    if (pos >= t_.size() || t_[pos] != '%') return 0;
    std::size_t k = pos + 1;
    for (;;) {
      if (matches_at(t_, k, code, true)) return k + 2 - pos;
      if (!matches_at(t_, k, "25", false)) return 0;
      k += 2;
    }
  }

  struct KeySeparator {
    std::size_t length = 0;  // 0: none
    char kind = 0;           // ':' or '='
  };

  // A separator: ":", "=", "=>", the fullwidth colon and equals sign, and
  // both JSON-escaped ("\u003d") and as HTML character references ("&#61;").
  KeySeparator separator_at(std::size_t pos) const {
    if (pos >= t_.size()) return {};
    if (t_[pos] == ':') return {1, ':'};
    if (t_[pos] == '=') return {pos + 1 < t_.size() && t_[pos + 1] == '>' ? 2u : 1u, '='};
    if (matches_at(t_, pos, "\xEF\xBC\x9A", false)) return {3, ':'};
    if (matches_at(t_, pos, "\xEF\xBC\x9D", false)) return {3, '='};
    if (t_[pos] == '\\') {
      if (matches_at(t_, pos, "\\u003d", true)) return {6, '='};
      if (matches_at(t_, pos, "\\u003a", true)) return {6, ':'};
    } else if (t_[pos] == '&') {
      for (std::string_view entity : {"&#61;", "&#x3d;", "&#x003d;", "&equals;"}) {
        if (matches_at(t_, pos, entity, true)) return {entity.size(), '='};
      }
      for (std::string_view entity : {"&#58;", "&#x3a;", "&#x003a;", "&colon;"}) {
        if (matches_at(t_, pos, entity, true)) return {entity.size(), ':'};
      }
    }
    return {};
  }
  std::size_t separator_length(std::size_t pos) const { return separator_at(pos).length; }

  // A name that holds a key word and is followed by its separator: the
  // next key, never the value of the one before it.
  bool key_with_separator_at(std::size_t at) const {
    // Where the walk would read a key: after no name character.
    if (at >= t_.size() || !(is_ascii_alnum(t_[at]) || t_[at] == '_') ||
        (at > 0 && is_name(t_[at - 1]))) {
      return false;
    }
    std::size_t name_end = at;
    while (name_end < t_.size() && is_name(t_[name_end])) ++name_end;
    if (name_end == at || !key_in_name(at, name_end)) return false;
    return separator_length(skip_blanks(t_, name_end)) != 0;
  }

  // A count or a time ("2", "16", "2.35ms"): what a render pass is given.
  bool is_measure(std::size_t from, std::size_t end) const {
    std::size_t k = from;
    while (k < end && (is_ascii_digit(t_[k]) || t_[k] == '.')) ++k;
    if (k == from || !is_ascii_digit(t_[from])) return false;
    const std::size_t unit = k;
    while (k < end && (is_ascii_upper(t_[k]) || is_ascii_lower(t_[k]))) ++k;
    return k == end && k - unit <= 3;
  }

  // Whether the name just written stands as the value of a "name" field
  // ("- name: API_TOKEN", `"name":"password"`), so that its value may
  // follow in a "value" field on the next line.
  bool named_by_name_field() const {
    std::string_view left(out_);
    if (!left.empty() && (left.back() == '"' || left.back() == '\'')) left.remove_suffix(1);
    while (!left.empty() && (left.back() == ' ' || left.back() == '\t')) left.remove_suffix(1);
    if (left.empty() || (left.back() != ':' && left.back() != '=')) return false;
    left.remove_suffix(1);
    if (!left.empty() && (left.back() == '"' || left.back() == '\'')) left.remove_suffix(1);
    if (!ascii_ends_with_ignoring_case(left, "name")) return false;
    left.remove_suffix(4);
    return left.empty() || !is_name(left.back());
  }

  bool key_and_value() {
    const char c = t_[i_];
    if (is_name(before()) || !(is_ascii_alnum(c) || c == '-' || c == '_' || c == '+')) return false;
    // A flag: "-ticket", "--password", "+password", as a word of its own.
    std::size_t name = i_;
    while (name < t_.size() && name - i_ < 2 && t_[name] == '-') ++name;
    if (c == '+') ++name;
    const bool flag = name > i_;
    if (flag) {
      const char b = before();
      if (!(b == '\0' || b == ' ' || b == '\t' || b == '"' || b == '\'' || b == '[' || b == ',' ||
            b == '\n' || b == '=' || b == ':') ||
          name == t_.size() || !is_ascii_alnum(t_[name])) {
        return false;
      }
    }
    std::size_t name_end = name;
    while (name_end < t_.size() && is_name(t_[name_end])) ++name_end;
    if (name_end == name) return false;
    const auto key = key_in_name(name, name_end);
    if (!key) return false;

    // A quoted name's closing quote, when its opening quote stands before it
    // ("token", \"password\", &quot;password&quot;); an array dump's
    // "[password]"; an element "<password>".
    std::size_t p = name_end;
    bool quoted = false;
    if (const std::string_view close = quote_at(p); !close.empty() && out_.ends_with(close)) {
      p += close.size();
      quoted = true;
      // "$config['db_pass'] = V", `env["TOKEN"]: V`
      if (p < t_.size() && t_[p] == ']' && out_.size() > close.size() &&
          out_[out_.size() - close.size() - 1] == '[') {
        ++p;
      } else if (p < t_.size() && t_[p] == '>') {
        return element_value(p + 1);  // <entry key="smtp.password">V</entry>
      }
    } else if (p < t_.size() && t_[p] == ']' && before() == '[') {
      ++p;
    } else if (p < t_.size() && t_[p] == '>' && before() == '<') {
      return element_value(p + 1);
    }

    const std::size_t after_name = p;
    p = skip_blanks(t_, p);
    std::size_t value = 0;
    bool encoded = false;
    bool needs_credential = false;
    char separator = 0;
    if (const KeySeparator found = separator_at(p); found.length != 0) {
      separator = found.kind;
      value = skip_blanks(t_, p + found.length);
      if (const auto next = indented_next_line(t_, value)) value = *next;
    } else if (const std::size_t length =
                   std::max(encoded_length(p, "3d"), encoded_length(p, "3a"));
               length != 0) {
      encoded = true;
      value = skip_blanks(t_, p + length);
    } else if (const auto field = value_field(p); field && (quoted || p > after_name)) {
      value = *field;  // `key="DbPassword" value=V`, `<password value="V"/>`
    } else if (const auto next = indented_next_line(t_, p); next && named_by_name_field()) {
      // "- name: API_TOKEN" and on the next line "  value: V"
      const auto field = value_field(*next);
      if (!field) return false;
      value = *field;
    } else if (flag && (p > after_name || (p < t_.size() && t_[p] == ','))) {
      value = p < t_.size() && t_[p] == ',' ? skip_blanks(t_, p + 1) : p;
      if (value < t_.size() && t_[value] == '-') return false;  // the next flag
    } else if (key->kind == KeyKind::kBearer && key->whole && p > after_name && p < t_.size() &&
               is_word(t_[p])) {
      value = p;
    } else if (!key->whole && p > after_name && !quoted &&
               (!quote_at(p).empty() || matches_at(t_, p, kScrubbed, false)) &&
               (kKeyWords[key->index].anywhere ||
                (key->kind == KeyKind::kPass && !key->inner_pass))) {
      value = p;  // rcon_password "V", as game servers' configurations write it
    } else if (key->whole && p > after_name && !quoted && qualifies_key(name, name_end) &&
               matches_at(t_, p, "key", true) && blank_length(t_, p + 3) != 0) {
      value = skip_blanks(t_, p + 3);  // "secret key V"
      needs_credential = true;
    } else if (key->whole && p > after_name && !quoted &&
               (key->index == kBasic || kKeyWords[key->index].spaced)) {
      value = p;
      needs_credential = true;
    } else {
      return false;
    }
    if (value >= t_.size() || (stop_length_at(t_, value) != 0 && quote_at(value).empty())) {
      return false;
    }
    if (line_break_length(t_, value) != 0) return false;
    // "Enter password: Authorization: V": the value is the next key's.
    if (quote_at(value).empty() && key_with_separator_at(value)) {
      copy_until(value);
      return true;
    }
    std::size_t value_end = value_end_at(value, encoded, *key, separator);
    if (value_end == value) return false;
    // `key="DbPassword" value="V"`, `key=DbPassword value=V`, `<entry
    // key="smtp.password">V</entry>`: the value is itself the name of what
    // the next field or the element holds, so the walk goes on inside it.
    if (const auto name_value = key->whole && kKeyWords[key->index].word == "key"
                                    ? named_value(value, value_end)
                                    : std::nullopt) {
      copy_until(*name_value);
      return true;
    }
    if (key->inner_pass && is_measure(value, value_end)) return false;
    if (!matches_at(t_, value, kScrubbed, false)) {
      if (needs_credential && !looks_like_credential(value, value_end)) return false;
      if (key->kind == KeyKind::kSignature && !looks_like_signature(value, value_end)) return false;
    }
    copy_until(value);
    replace_until(value_end);
    return true;
  }

  // Where the name inside the value of a "key" starts when the value names
  // what a later field or the element's text holds.
  std::optional<std::size_t> named_value(std::size_t value, std::size_t value_end) const {
    const std::string_view quote = quote_at(value);
    std::size_t from = value;
    std::size_t end = value_end;
    if (!quote.empty()) {
      if (value_end - value <= 2 * quote.size() ||
          !matches_at(t_, value_end - quote.size(), quote, false)) {
        return std::nullopt;
      }
      from += quote.size();
      end -= quote.size();
    }
    // The next field, or a replacement that may have taken it with its value.
    std::size_t next = skip_blanks(t_, value_end);
    const bool replaced_field =
        matches_at(t_, next < t_.size() && t_[next] == ',' ? skip_blanks(t_, next + 1) : next,
                   kScrubbed, false);
    const bool next_field =
        (value_field(next) || replaced_field) && (!quote.empty() || value_end < t_.size());
    const bool element_text = !quote.empty() && value_end < t_.size() && t_[value_end] == '>';
    if (!(next_field || element_text) || !names_only(from, end)) return std::nullopt;
    return from;
  }

  // Name characters alone, or replacements made in them.
  bool names_only(std::size_t from, std::size_t end) const {
    while (from < end) {
      if (matches_at(t_, from, kScrubbed, false)) {
        from += kScrubbed.size();
      } else if (is_name(t_[from])) {
        ++from;
      } else {
        return false;
      }
    }
    return true;
  }

  bool qualifies_key(std::size_t name, std::size_t name_end) const {
    for (std::string_view word : kKeyQualifiers) {
      if (name_end - name == word.size() && matches_at(t_, name, word, true)) return true;
    }
    return false;
  }

  // A name and its value in two fields: ` value="V"` after `key="DbPassword"`,
  // `, "value": "V"` after `"name": "password"`. Gives where V starts.
  std::optional<std::size_t> value_field(std::size_t p) const {
    if (p < t_.size() && t_[p] == ',') p = skip_blanks(t_, p + 1);
    const std::string_view open = quote_at(p);
    p += open.size();
    if (!matches_at(t_, p, "value", true)) return std::nullopt;
    p += 5;
    if (!open.empty()) {
      if (!matches_at(t_, p, open, false)) return std::nullopt;
      p += open.size();
    }
    p = skip_blanks(t_, p);
    if (p >= t_.size() || (t_[p] != '=' && t_[p] != ':')) return std::nullopt;
    return skip_blanks(t_, p + 1);
  }

  // "<password>V</password>": the element's text up to its closing tag.
  bool element_value(std::size_t value) {
    // The next "<" serves every element that opens before it.
    if (value < next_tag_from_ || value > next_tag_) {
      next_tag_from_ = value;
      next_tag_ = std::min(t_.find('<', value), t_.size());
    }
    const std::size_t close = next_tag_;
    if (close == t_.size() || close == value || close + 1 == t_.size() || t_[close + 1] != '/') {
      return false;
    }
    copy_until(value);
    replace_until(close);
    return true;
  }

  // The end of the value that starts at `value`, or `value` when there is none.
  std::size_t value_end_at(std::size_t value, bool encoded, const Key& key, char separator) {
    if (matches_at(t_, value, kScrubbed, false)) return value + kScrubbed.size();
    if (const auto block = private_block_end(value)) return *block;
    std::size_t end = 0;
    if (const std::string_view quote = quote_at(value); !quote.empty()) {
      end = quoted_end(value, quote);
    } else if (const std::size_t length = encoded ? encoded_length(value, "22") : 0; length != 0) {
      const std::size_t close = t_.find(t_.substr(value, length), value + length);
      end = close == std::string::npos ? line_end(value) : close + length;
    } else if (t_[value] == '{' && separator == '=') {
      end = braced_end(value);
    } else {
      end = value_run(value, encoded).end;
      if (end == value) return value;
      end = past_scheme(value, end, encoded, key.kind);
    }
    if (key.kind == KeyKind::kCookie) end = later_pairs(end, ';');
    return end;
  }

  std::size_t line_end(std::size_t from) const {
    std::size_t end = from;
    while (end < t_.size() && line_break_length(t_, end) == 0) ++end;
    return end;
  }

  // To and with the closing quote; a backslash escapes the character after
  // it. An unclosed quote ends with its line.
  std::size_t quoted_end(std::size_t value, std::string_view quote) const {
    std::size_t k = value + quote.size();
    if (k == t_.size()) return value;  // an opening quote at the very end
    while (k < t_.size()) {
      if (line_break_length(t_, k) != 0) return k;
      if (quote == "\\\"") {
        if (matches_at(t_, k, "\\\\\\\"", false)) {
          k += 4;  // an escaped quote inside an escaped text
          continue;
        }
        if (matches_at(t_, k, quote, false)) return k + quote.size();
        k += matches_at(t_, k, "\\\\", false) ? 2 : 1;
        continue;
      }
      if (quote.size() == 1 && t_[k] == '\\' && k + 1 < t_.size()) {
        k += 2;
        continue;
      }
      if (matches_at(t_, k, quote, false)) return k + quote.size();
      ++k;
    }
    return k;
  }

  // "{a;b}" of a connection string, "}}" standing for a "}" inside.
  std::size_t braced_end(std::size_t value) const {
    std::size_t k = value + 1;
    while (k < t_.size() && line_break_length(t_, k) == 0) {
      if (t_[k] == '}') {
        if (k + 1 < t_.size() && t_[k + 1] == '}') {
          k += 2;
          continue;
        }
        return k + 1;
      }
      ++k;
    }
    return k;
  }

  // An authorization scheme and its credential go together ("Basic V",
  // "Bearer V", for an authorization header any scheme with its further
  // parameters); the credential may stand on the next line.
  std::size_t past_scheme(std::size_t value, std::size_t end, bool encoded, KeyKind kind) {
    if (end == t_.size()) return end;
    bool scheme = false;
    for (std::string_view known : kSchemes) {
      scheme = scheme || (end - value == known.size() && matches_at(t_, value, known, true));
    }
    const bool any_scheme = kind == KeyKind::kAuthorization && is_scheme_word(value, end);
    if (!scheme && !any_scheme) return end;
    std::size_t credential = 0;
    if (t_[end] == ' ' || t_[end] == '\t') {
      credential = skip_blanks(t_, end);
    } else if (const auto next = indented_next_line(t_, end)) {
      credential = *next;
    } else {
      return end;
    }
    if (credential >= t_.size() || stop_length_at(t_, credential) != 0) return end;
    // "Authorization: X password: V": a further key is no credential.
    if (key_with_separator_at(credential)) return end;
    const std::size_t credential_end = value_run(credential, encoded).end;
    return scheme ? credential_end : later_pairs(credential_end, ',');
  }

  // An authorization scheme's name: letters, digits and hyphens, beginning with a letter.
  bool is_scheme_word(std::size_t from, std::size_t end) const {
    if (!is_ascii_upper(t_[from]) && !is_ascii_lower(t_[from])) return false;
    for (std::size_t k = from; k < end; ++k) {
      if (!is_ascii_alnum(t_[k]) && t_[k] != '-') return false;
    }
    return true;
  }

  // Further "name=value" pairs after `separator`: a cookie header's
  // "; sid=V", a scheme's ", realm=\"x\", nonce=abc".
  std::size_t later_pairs(std::size_t end, char separator) {
    while (end < t_.size() && t_[end] == separator) {
      const std::size_t name = skip_blanks(t_, end + 1);
      std::size_t equals = name;
      while (equals < t_.size() && is_token(t_[equals]) && t_[equals] != '=') ++equals;
      if (equals == name || equals == t_.size() || t_[equals] != '=') break;
      const std::size_t value = equals + 1;
      if (value < t_.size() && t_[value] == '"') {
        end = quoted_end(value, "\"");
        if (end == value) end = value + 1;
      } else if (value < t_.size() && t_[value] == '{') {
        end = braced_end(value);  // "Password={b;c}"
      } else {
        end = std::max(value, value_run(value, false).end);
      }
    }
    return end;
  }

  // A signature's value, to be a secret, looks like one: at least 16
  // characters of base64, base64url or hex, with a digit or both cases.
  bool looks_like_signature(std::size_t value, std::size_t end) {
    if (const std::string_view quote = quote_at(value); !quote.empty()) {
      value += quote.size();
      if (end - value >= quote.size() && matches_at(t_, end - quote.size(), quote, false)) {
        end -= quote.size();
      }
    }
    if (end < value || end - value < 16) return false;
    const ValueRun& run = signature_run(value);
    if (run.end < end) return false;
    return after(run.last_digit, value) ||
           (after(run.last_upper, value) && after(run.last_lower, value));
  }

  // A value without a separator, to be a credential, does not read as a
  // word of a sentence ("password reset"): at least six characters, the
  // first a letter or digit, with a digit, a sign or a capital after a small
  // letter.
  bool looks_like_credential(std::size_t value, std::size_t end) {
    if (end - value < 6 || !is_ascii_alnum(t_[value])) return false;
    const ValueRun& run = value_run(value, false);
    if (run.end < end) return true;  // quoted or longer: not a plain word
    // A sentence's full stop, "!" or "?" after it ("password S3cret."): the
    // word before them decides, and they go with it.
    std::size_t core = end;
    while (core > value && (t_[core - 1] == '.' || t_[core - 1] == '!' || t_[core - 1] == '?')) {
      --core;
    }
    if (core < end) {
      return core - value >= 6 && is_ascii_alnum(t_[core - 1]) && !after(run.last_colon, value) &&
             !after(run.last_inner_equals, value) && !after(run.last_bracket, value + 1) &&
             (after(run.last_digit, value) || after(run.last_camel, value));
    }
    // A word that ends a clause ("found:") or a pair of its own ("count=4").
    if (!is_ascii_alnum(t_[end - 1]) && t_[end - 1] != '=') return false;
    if (after(run.last_colon, value) || after(run.last_inner_equals, value)) return false;
    // Nor one that holds a replacement, which may have taken such signs with
    // it: the second scrub must decide as the first did.
    if (after(run.last_bracket, value + 1)) return false;
    return after(run.last_digit, value) || after(run.last_sign, value) ||
           after(run.last_camel, value);
  }

  static bool after(std::size_t at, std::size_t from) {
    return at != std::string::npos && at >= from;
  }

  // A run measured once serves every later start inside it: the end of an
  // unquoted value does not depend on where it began.
  struct ValueRun {
    std::size_t from = std::string::npos;
    std::size_t end = 0;
    bool encoded = false;
    std::size_t last_digit = std::string::npos;
    std::size_t last_upper = std::string::npos;
    std::size_t last_lower = std::string::npos;
    std::size_t last_sign = std::string::npos;   // not a letter or digit
    std::size_t last_camel = std::string::npos;  // a capital after a small letter
    std::size_t last_colon = std::string::npos;
    std::size_t last_inner_equals = std::string::npos;  // not base64's closing padding
    std::size_t last_bracket = std::string::npos;
  };

  const ValueRun& value_run(std::size_t from, bool encoded) {
    ValueRun& run = encoded ? encoded_run_ : plain_run_;
    if (run.from != std::string::npos && from >= run.from && from <= run.end) return run;
    run = ValueRun{from, from, encoded};
    std::size_t& end = run.end;
    while (end < t_.size() && stop_length_at(t_, end) == 0 && !(encoded && encoded_stop(end))) {
      note(run, end);
      ++end;
    }
    return run;
  }

  const ValueRun& signature_run(std::size_t from) {
    ValueRun& run = signature_run_;
    if (run.from != std::string::npos && from >= run.from && from <= run.end) return run;
    run = ValueRun{from, from, false};
    while (run.end < t_.size() && is_signature_char(t_[run.end])) {
      note(run, run.end);
      ++run.end;
    }
    return run;
  }

  void note(ValueRun& run, std::size_t at) const {
    const char c = t_[at];
    if (is_ascii_digit(c)) run.last_digit = at;
    if (is_ascii_upper(c)) {
      run.last_upper = at;
      if (at > 0 && is_ascii_lower(t_[at - 1])) run.last_camel = at;
    }
    if (is_ascii_lower(c)) run.last_lower = at;
    if (!is_ascii_alnum(c)) run.last_sign = at;
    if (c == ':') run.last_colon = at;
    if (c == '[') run.last_bracket = at;
    if (c != '=' && at > run.from && t_[at - 1] == '=') run.last_inner_equals = at - 1;
  }

  // An encoded value stop: "%26" (&), "%2C", "%3B", "%20", "%09", "%0A",
  // "%0D", the encoded quotes, each also encoded again ("%2526"), and a "%"
  // that encodes nothing.
  bool encoded_stop(std::size_t pos) const {
    if (t_[pos] != '%') return false;
    if (pos + 2 >= t_.size() || !is_ascii_hex_digit(t_[pos + 1]) ||
        !is_ascii_hex_digit(t_[pos + 2])) {
      return true;
    }
    for (std::string_view code : {"26", "2c", "3b", "20", "09", "0a", "0d", "22", "27"}) {
      if (encoded_length(pos, code) != 0) return true;
    }
    return false;
  }

  struct TokenRun {
    std::size_t from = std::string::npos;
    std::size_t end = 0;
    std::size_t last_dot = std::string::npos;
  };

  const TokenRun& token_run(std::size_t from) {
    if (token_run_.from != std::string::npos && from >= token_run_.from && from <= token_run_.end) {
      return token_run_;
    }
    token_run_ = TokenRun{from, from, std::string::npos};
    while (token_run_.end < t_.size() && is_token(t_[token_run_.end])) {
      if (t_[token_run_.end] == '.') token_run_.last_dot = token_run_.end;
      ++token_run_.end;
    }
    return token_run_;
  }

  struct WebhookRun {
    std::size_t from = 0;
    std::size_t end = 0;
    std::size_t last_long = std::string::npos;
  };

  std::string t_;
  std::string out_;
  std::size_t i_ = 0;
  ValueRun plain_run_;
  ValueRun encoded_run_;
  ValueRun signature_run_;
  TokenRun token_run_;
  WebhookRun webhook_memo_;
  std::size_t next_tag_from_ = 1;
  std::size_t next_tag_ = 0;
};

}  // namespace

std::string scrub_user_paths(std::string_view text, const OwnUser& user) {
  return UserPathScrubber(text, user).run();
}

const OwnUser& own_user() {
  static const OwnUser user = [] {
    auto current = zav_launcher_platform::current_user();
    return OwnUser{std::move(current.home), std::move(current.name)};
  }();
  return user;
}

std::string scrub_user_paths(std::string_view text) { return scrub_user_paths(text, own_user()); }

std::string scrub_text(std::string_view text) { return SecretScrubber(text).run(); }

namespace {

// The cut may end a value early, and a value cut short can read otherwise
// ("password a4..." loses the ":" further on that made it a sentence's
// word): the cut text is scrubbed again until it stands, so what leaves is
// what a second scrub leaves. Each round only replaces, so few rounds do.
std::string scrub_and_cut(std::string_view text) {
  std::string scrubbed = scrub_text(scrub_user_paths(text));
  if (scrubbed.size() <= kReportTextLimit) return scrubbed;
  std::string cut = truncate_text(scrubbed);
  for (int round = 0; round < 4; ++round) {
    std::string again = truncate_text(scrub_text(scrub_user_paths(cut)));
    if (again == cut) break;
    cut = std::move(again);
  }
  return cut;
}

}  // namespace

std::string scrub_report_text(std::string_view text) { return scrub_and_cut(text); }

std::vector<std::string> scrub_report_lines(const std::vector<std::string_view>& lines) {
  std::string joined;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    if (k > 0) joined += '\n';
    joined += lines[k];
  }
  const std::string scrubbed = scrub_text(scrub_user_paths(joined));
  std::vector<std::string> out;
  if (lines.empty()) return out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t line_end = std::min(scrubbed.find('\n', at), scrubbed.size());
    const std::string_view line = std::string_view(scrubbed).substr(at, line_end - at);
    out.push_back(line.size() <= kReportTextLimit ? std::string(line) : scrub_and_cut(line));
    if (line_end == scrubbed.size()) break;
    at = line_end + 1;
  }
  return out;
}

}  // namespace zav_launcher
