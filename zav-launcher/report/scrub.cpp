#include "zav-launcher/report/scrub.h"

#include <array>
#include <cctype>
#include <optional>
#include <utility>
#include <vector>

#include "zav-launcher-platform/known_folders.h"
#include "zav-launcher/core/unicode_text.h"
#include "zav-launcher/report/text_utf8.h"
#include "zav-portable/text.h"
#include "zav-release/path.h"
#include "zav-release/utf8.h"

namespace zav_launcher {
namespace {

// ---- user paths -------------------------------------------------------------

bool matches_at(std::string_view text, std::size_t at, std::string_view word, bool fold_case) {
  if (text.size() - at < word.size()) return false;
  const std::string_view here = text.substr(at, word.size());
  return fold_case ? zav_portable::ascii_equal_ignoring_case(here, word) : here == word;
}

using zav_portable::is_ascii_alnum;

bool is_path_name_byte(char c) {
  return is_ascii_alnum(c) || c == '_' || c == '-' || c == '.' || c == '~';
}

bool ends_name(char c) { return c == '"' || c == '/' || c == '\\'; }

bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_ascii_lower(char c) { return c >= 'a' && c <= 'z'; }

constexpr std::array<std::string_view, 14> kAsciiKeyWords = {
    "password", "passwd",        "pwd",  "pass",   "token",  "secret", "session",
    "ticket",   "authorization", "auth", "cookie", "bearer", "key",    "signature"};

// A secret's key and separator at `at` ("passwordHash=", "api_key :"): a name
// that follows a profile path after a blank is not part of the user's name.
bool secret_assignment_at(std::string_view text, std::size_t at) {
  // What an earlier scrub replaced (a key with its secret) ends the name too.
  if (text.substr(at).starts_with(kScrubbed)) return true;
  std::size_t end = at;
  bool ends_scrubbed = false;  // the separator may have gone with the value
  while (end < text.size()) {
    if (is_ascii_alnum(text[end]) || text[end] == '_' || text[end] == '-' || text[end] == '.') {
      ++end;
      ends_scrubbed = false;
    } else if (text.substr(end).starts_with(kScrubbed)) {
      end += kScrubbed.size();  // a part of the name that a scrub replaced
      ends_scrubbed = true;
    } else {
      break;
    }
  }
  if (end == at) return false;
  std::size_t sep = end;
  while (sep < text.size() && (text[sep] == ' ' || text[sep] == '\t')) ++sep;
  if (!ends_scrubbed && (sep == text.size() || (text[sep] != '=' && text[sep] != ':'))) {
    return false;
  }
  for (std::size_t k = at; k < end; ++k) {
    const bool starts = k == at || !is_ascii_alnum(text[k - 1]) ||
                        (is_ascii_lower(text[k - 1]) && is_ascii_upper(text[k]));
    if (!starts) continue;
    for (std::string_view word : kAsciiKeyWords) {
      if (end - k < word.size() || !matches_at(text, k, word, true)) continue;
      const std::size_t after = k + word.size();
      if (after == end || !is_ascii_alnum(text[after]) ||
          (is_ascii_upper(text[after]) && is_ascii_lower(text[after - 1]))) {
        return true;
      }
    }
  }
  return false;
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

// A path separator as it appears in report texts: plain, JSON-escaped ("\/",
// "\u002F", "\u005C") or URL-encoded ("%2F", "%5C").
struct Separator {
  std::size_t length = 0;  // 0: none
  char kind = 0;           // '/' or '\\'
  bool encoded = false;
};

Separator separator_at(std::string_view text, std::size_t at) {
  if (at >= text.size()) return {};
  if (text[at] == '/') return {1, '/', false};
  if (text[at] == '\\') {
    if (at + 1 < text.size() && text[at + 1] == '/') return {2, '/', false};
    if (matches_at(text, at, "\\u002f", true)) return {6, '/', false};
    if (matches_at(text, at, "\\u005c", true)) return {6, '\\', false};
    return {1, '\\', false};
  }
  if (matches_at(text, at, "%2f", true)) return {3, '/', true};
  if (matches_at(text, at, "%5c", true)) return {3, '\\', true};
  return {};
}

// The running user's home folder in the forms a report text carries it.
struct HomeForm {
  std::string text;
  std::size_t name_length;  // of the last folder, at the end of `text`
  bool fold_case;           // the URL-encoded form's hex digits
};

std::vector<HomeForm> home_forms(std::string_view home) {
  while (home.size() > 1 && home.back() == '/') home.remove_suffix(1);
  if (is_shared_folder(home)) return {};
  const std::size_t slash = home.rfind('/');
  if (home.empty() || home[0] != '/' || slash == std::string_view::npos ||
      slash + 1 == home.size()) {
    return {};
  }
  const std::size_t name_length = home.size() - slash - 1;
  auto encode = [](std::string_view path, std::string_view separator) {
    std::string out;
    for (char c : path) {
      if (c == '/') {
        out += separator;
      } else {
        out.push_back(c);
      }
    }
    return out;
  };
  // Also as a Windows program under a compatibility layer writes it
  // ("Z:\srv\players\name"), escaped or encoded in turn.
  std::vector<HomeForm> forms;
  for (const auto& [separator, fold] : {std::pair<std::string_view, bool>{"/", false},
                                        {"\\/", false},
                                        {"%2F", true},
                                        {"\\u002F", true},
                                        {"\\", false},
                                        {"\\\\", false},
                                        {"%5C", true},
                                        {"\\u005C", true}}) {
    forms.push_back(HomeForm{encode(home, separator), name_length, fold});
  }
  return forms;
}

class UserPathScrubber {
 public:
  UserPathScrubber(std::string_view text, const OwnUser& user)
      : t_(text), forms_(home_forms(user.home)), name_(user.name) {
    out_.reserve(text.size());
  }

  std::string run() {
    while (i_ < t_.size()) {
      if (own_home() || own_name() || account_pair() || profile_marker() || root_home()) continue;
      out_.push_back(t_[i_++]);
    }
    return std::move(out_);
  }

 private:
  // Right after a name or secret already replaced. A path glued to a secret
  // ("<token>/root") was no path before the secret went, so it is none after.
  bool after_placeholder() const {
    return out_.ends_with(kUserPlaceholder) || out_.ends_with(kScrubbed);
  }

  // A path begins here, and not right after a name already replaced (so a
  // second scrub finds nothing new in "/<user>/root"). It may follow an
  // encoded character ("file%3A%2F%2F") or a flag glued to it ("-I/srv/...").
  bool path_starts_here() const {
    if (after_placeholder()) return false;
    if (i_ == 0 || !is_path_name_byte(t_[i_ - 1])) return true;
    if (i_ >= 3 && t_[i_ - 3] == '%' && std::isxdigit(static_cast<unsigned char>(t_[i_ - 2])) &&
        std::isxdigit(static_cast<unsigned char>(t_[i_ - 1]))) {
      return true;
    }
    std::size_t k = i_;
    while (k > 0 &&
           ((t_[k - 1] >= 'a' && t_[k - 1] <= 'z') || (t_[k - 1] >= 'A' && t_[k - 1] <= 'Z'))) {
      --k;
    }
    if (k == i_ || k == 0 || t_[k - 1] != '-') return false;
    return k == 1 || !is_path_name_byte(t_[k - 2]);
  }

  bool name_ends_at(std::size_t at) const { return at == t_.size() || !is_path_name_byte(t_[at]); }

  // The running user's home wherever it stands, glued to what comes before
  // too ("ab12/srv/players/name"): it names the player whatever precedes it.
  bool own_home() {
    for (const HomeForm& form : forms_) {
      if (!matches_at(t_, i_, form.text, form.fold_case)) continue;
      if (!name_ends_at(i_ + form.text.size())) continue;
      // The folders above keep their spelling; the last one's name goes.
      out_.append(t_.substr(i_, form.text.size() - form.name_length));
      out_ += kUserPlaceholder;
      i_ += form.text.size();
      return true;
    }
    return false;
  }

  // "~name", the shell's short form of the home folder.
  bool own_name() {
    if (name_.empty() || t_[i_] != '~' || (i_ > 0 && is_path_name_byte(t_[i_ - 1])) ||
        after_placeholder()) {
      return false;
    }
    if (!matches_at(t_, i_ + 1, name_, false) || !name_ends_at(i_ + 1 + name_.size())) return false;
    out_ += '~';
    out_ += kUserPlaceholder;
    i_ += 1 + name_.size();
    return true;
  }

  // The account name in an environment pair: "USER=name", "LOGNAME=name",
  // "USERNAME=name".
  bool account_pair() {
    if (i_ > 0 && (is_ascii_alnum(t_[i_ - 1]) || t_[i_ - 1] == '_')) return false;
    for (std::string_view key : {"USER=", "LOGNAME=", "USERNAME="}) {
      if (!matches_at(t_, i_, key, false)) continue;
      std::size_t end = i_ + key.size();
      while (end < t_.size() && !ends_account_name(t_[end])) ++end;
      if (end == i_ + key.size()) return false;
      out_.append(key);
      out_ += kUserPlaceholder;
      i_ = end;
      return true;
    }
    return false;
  }

  static bool ends_account_name(char c) {
    return static_cast<unsigned char>(c) <= ' ' || c == '"' || c == '\'' || c == ';' || c == ',' ||
           c == '&' || c == '/' || c == '\\' || c == ')' || c == ']' || c == '}' || c == 0x7f;
  }

  // "\Users\", "/Users/" (any case) and "/home/", in any of the separator forms.
  bool profile_marker() {
    const Separator first = separator_at(t_, i_);
    if (first.length == 0) return false;
    std::size_t p = i_ + first.length;
    if (matches_at(t_, p, "users", true)) {
      p += 5;
    } else if (matches_at(t_, p, "home", false)) {
      p += 4;
    } else {
      return false;
    }
    const Separator second = separator_at(t_, p);
    if (second.length == 0 || second.kind != first.kind) return false;
    p += second.length;
    // Separators right after the marker are kept: an escaped "C:\\Users\\name"
    // loses the name too.
    for (Separator more = separator_at(t_, p); more.length != 0; more = separator_at(t_, p)) {
      p += more.length;
    }
    // A secret scrubbed right after a marker may have taken part of an
    // escape with it ("\home\u002F..."): what is left was no path before.
    if (t_.substr(p).starts_with(kScrubbed)) return false;
    out_.append(t_.substr(i_, p - i_));
    while (p < t_.size() && !ends_name(t_[p]) && !(first.encoded && t_[p] == '%')) {
      // "/home/alice passwordHash=..." : the key is the secret's, not the name's.
      if ((t_[p] == ' ' || t_[p] == '\t') && secret_assignment_at(t_, p + 1)) break;
      ++p;
    }
    out_ += kUserPlaceholder;
    i_ = p;
    return true;
  }

  // "/root", the home folder whose name is its user's.
  bool root_home() {
    if (t_[i_] != '/' || !matches_at(t_, i_, "/root", false) || !path_starts_here()) return false;
    if (i_ + 5 != t_.size() && !ends_name(t_[i_ + 5])) return false;
    out_ += '/';
    out_ += kUserPlaceholder;
    i_ += 5;
    return true;
  }

  std::string_view t_;
  std::vector<HomeForm> forms_;
  std::string_view name_;
  std::string out_;
  std::size_t i_ = 0;
};

// ---- secrets ----------------------------------------------------------------

// The key words, then the signature of a signed URL ("Signature=", and
// "sig=" as a query parameter only: elsewhere it is too often a signal).
constexpr std::array<std::u32string_view, 15> kKeyWords = {
    U"password", U"passwd",  U"pwd",    U"pass",          U"token",
    U"secret",   U"session", U"ticket", U"authorization", U"auth",
    U"cookie",   U"bearer",  U"key",    U"signature",     U"sig"};
constexpr std::size_t kAuthorization = 8;
constexpr std::size_t kCookie = 10;
constexpr std::size_t kBearer = 11;
constexpr std::size_t kSig = 14;
// Words glued before a key word in one name ("authtoken", "apikey").
constexpr std::array<std::u32string_view, 5> kKeyQualifiers = {U"api", U"access", U"refresh",
                                                               U"client", U"private"};

struct TokenPrefix {
  std::u32string_view text;
  bool needs_dot;
};
// The base64url start of a JSON object (a JSON Web Token's header), then the
// payment service's live, test and restricted key prefixes and its webhook
// signing secret prefix.
constexpr std::array<TokenPrefix, 5> kTokenPrefixes = {{
    {U"eyj", true},
    {U"sk_live_", false},
    {U"sk_test_", false},
    {U"rk_live_", false},
    {U"whsec_", false},
}};

constexpr std::array<std::u32string_view, 2> kSchemes = {U"basic", U"bearer"};

bool is_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
bool is_upper(char32_t c) { return c >= U'A' && c <= U'Z'; }
bool is_lower(char32_t c) { return c >= U'a' && c <= U'z'; }
bool is_alnum(char32_t c) { return is_digit(c) || is_upper(c) || is_lower(c); }
bool is_word(char32_t c) { return is_alnum(c) || c == U'+' || c == U'-' || c == U'=' || c == U'_'; }
bool is_token(char32_t c) { return is_word(c) || c == U'.'; }
bool is_name(char32_t c) { return is_alnum(c) || c == U'_'; }
bool is_stop(char32_t c) { return c == U'&' || c == U',' || c == U';' || is_unicode_space(c); }
bool is_hex(char32_t c) {
  return is_digit(c) || (c >= U'a' && c <= U'f') || (c >= U'A' && c <= U'F');
}
// What a quoted member name may hold before its key word ("access_token",
// "X-Api-Key", "user.password").
bool is_member(char32_t c) { return is_name(c) || c == U'-' || c == U'.'; }
// What may stand between "://" and "@" as a URL's user and password.
bool is_user_info(char32_t c) {
  return !is_unicode_space(c) && c != U'/' && c != U'?' && c != U'#' && c != U'@' && c != U'"' &&
         c != U'\'' && c != U'<' && c != U'>' && c != U'\\' && c != U'[' && c != U']';
}
char32_t lower(char32_t c) { return is_upper(c) ? c - U'A' + U'a' : c; }

bool lowered_matches(std::u32string_view text, std::size_t at, std::u32string_view word) {
  if (text.size() - at < word.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (lower(text[at + k]) != word[k]) return false;
  }
  return true;
}

bool ends_key_word(std::u32string_view text, std::size_t end) {
  return end == text.size() || !is_alnum(text[end]) ||
         (is_upper(text[end]) && is_lower(text[end - 1]));
}

struct KeyWord {
  std::size_t index;  // in kKeyWords
  std::size_t end;    // where the key word (with what is glued before it) ends
};

// The first key word that starts at `at` and ends there as a word of its own
// (or at a camel-case boundary), or a key word glued to a key word or a
// qualifier before it ("authtoken", "apikey", "sessionkey").
std::optional<KeyWord> secret_key_at(std::u32string_view text, std::size_t at) {
  for (std::size_t k = 0; k < kKeyWords.size(); ++k) {
    const std::u32string_view word = kKeyWords[k];
    if (lowered_matches(text, at, word) && ends_key_word(text, at + word.size())) {
      return KeyWord{k, at + word.size()};
    }
  }
  auto glued = [&](std::u32string_view first) -> std::optional<KeyWord> {
    if (!lowered_matches(text, at, first)) return std::nullopt;
    const std::size_t next = at + first.size();
    for (std::size_t k = 0; k < kKeyWords.size(); ++k) {
      const std::u32string_view word = kKeyWords[k];
      if (k != kSig && lowered_matches(text, next, word) &&
          ends_key_word(text, next + word.size())) {
        return KeyWord{k, next + word.size()};
      }
    }
    return std::nullopt;
  };
  for (std::u32string_view first : kKeyWords) {
    if (auto key = glued(first)) return key;
  }
  for (std::u32string_view first : kKeyQualifiers) {
    if (auto key = glued(first)) return key;
  }
  return std::nullopt;
}

// The code points of the text, each broken piece as U+FFFD.
std::u32string decode(std::string_view utf8) {
  std::u32string out;
  out.reserve(utf8.size());
  while (!utf8.empty()) {
    const zav_release::Utf8Char c = zav_release::decode_utf8(utf8);
    out.push_back(c.valid ? c.code_point : U'\uFFFD');
    utf8.remove_prefix(c.length);
  }
  return out;
}

class SecretScrubber {
 public:
  explicit SecretScrubber(std::string_view text) : t_(decode(text)) { out_.reserve(text.size()); }

  std::string run() {
    while (i_ < t_.size()) {
      if (private_key_block() || url_credentials() || flag_and_value() || well_known_token() ||
          random_word() || key_and_value()) {
        continue;
      }
      zav_release::append_utf8(out_, t_[i_++]);
    }
    return std::move(out_);
  }

 private:
  bool at(std::size_t pos, std::u32string_view lowered) const {
    return pos < t_.size() && lowered_matches(t_, pos, lowered);
  }

  // The start of the run of member characters that ends at `end`. The walk
  // only moves forward, so the run is followed along with it.
  std::size_t member_start(std::size_t end) {
    if (end < member_scanned_) {
      std::size_t start = end;
      while (start > 0 && is_member(t_[start - 1])) --start;
      return start;
    }
    for (; member_scanned_ < end; ++member_scanned_) {
      if (!is_member(t_[member_scanned_])) member_start_ = member_scanned_ + 1;
    }
    return member_start_;
  }

  // The first "." at or after `from`. Asked at rising positions, so one
  // search serves until the walk passes the dot it found.
  std::size_t next_dot(std::size_t from) {
    if (dot_at_ == std::u32string::npos ? from < dot_from_ : from > dot_at_ || from < dot_from_) {
      dot_from_ = from;
      dot_at_ = t_.find(U'.', from);
    }
    return dot_at_;
  }

  // A key glued to a hexadecimal number ("0x7ffpassword=..."), as frame
  // offsets are written.
  bool after_hex_number(std::size_t pos) const {
    std::size_t k = pos;
    while (k > 0 && is_hex(t_[k - 1])) --k;
    if (k < 2 || (t_[k - 1] != U'x' && t_[k - 1] != U'X') || t_[k - 2] != U'0') return false;
    return k == 2 || !is_alnum(t_[k - 3]);
  }

  // Where a key word may begin: at a word's start, after a character that
  // is not a letter or digit or an encoded one ("%26token"), at a camel-case
  // step (apiKey) or after 0x....
  bool key_may_start() const {
    if (i_ == 0 || !is_alnum(t_[i_ - 1]) || after_replacement()) return true;
    if (is_lower(t_[i_ - 1]) && is_upper(t_[i_])) return true;
    if (encoded_character_ends_at(i_)) return true;
    return after_hex_number(i_);
  }

  // An encoded character ends right before `end`: "%26", or encoded again
  // and again ("%2526").
  bool encoded_character_ends_at(std::size_t end) const {
    if (end < 3 || !is_hex(t_[end - 1]) || !is_hex(t_[end - 2])) return false;
    std::size_t k = end - 2;
    while (k >= 3 && t_[k - 1] == U'5' && t_[k - 2] == U'2') k -= 2;
    return t_[k - 1] == U'%';
  }

  // The length of the encoded character at `pos` whose two hex digits are
  // `code` (lowered): "%3D", or "%253D" and so on for an encoding repeated;
  // 0 for none.
  std::size_t encoded_length(std::size_t pos, std::u32string_view code) const {
    if (pos >= t_.size() || t_[pos] != U'%') return 0;
    std::size_t k = pos + 1;
    for (;;) {
      if (at(k, code)) return k + 2 - pos;
      if (!at(k, U"25")) return 0;
      k += 2;
    }
  }

  // The length of the quote that opens or closes a quoted text at `pos`: a
  // plain quote, a JSON-escaped double quote, or an HTML-escaped quote; 0
  // for none.
  std::size_t quote_length(std::size_t pos) const {
    if (pos >= t_.size()) return 0;
    if (t_[pos] == U'"' || t_[pos] == U'\'') return 1;
    if (t_[pos] == U'\\' && pos + 1 < t_.size() && t_[pos + 1] == U'"') return 2;
    if (t_[pos] == U'&') {
      for (std::u32string_view entity : {U"&quot;", U"&#34;", U"&#39;", U"&apos;"}) {
        if (at(pos, entity)) return entity.size();
      }
    }
    return 0;
  }

  // An encoded value stop: "%26" (&), "%2C", "%3B", "%20", "%09", "%0A",
  // "%0D", the encoded quotes, each also encoded again ("%2526"), and a "%"
  // that encodes nothing.
  bool encoded_stop(std::size_t pos) const {
    if (t_[pos] != U'%') return false;
    if (pos + 2 >= t_.size() || !is_hex(t_[pos + 1]) || !is_hex(t_[pos + 2])) return true;
    for (std::u32string_view code :
         {U"26", U"2c", U"3b", U"20", U"09", U"0a", U"0d", U"22", U"27"}) {
      if (encoded_length(pos, code) != 0) return true;
    }
    return false;
  }

  // "-----BEGIN ... PRIVATE KEY-----" to its END line, or to the end of the
  // text when that is missing: the whole block is the secret, however short
  // its lines. Gives the block's end.
  std::optional<std::size_t> private_key_block_end(std::size_t pos) const {
    constexpr std::u32string_view kBegin = U"-----BEGIN ";
    constexpr std::u32string_view kLabelEnd = U"PRIVATE KEY-----";
    constexpr std::size_t kLongestLabel = 64;
    if (pos >= t_.size() || t_[pos] != U'-' ||
        std::u32string_view(t_).substr(pos, kBegin.size()) != kBegin) {
      return std::nullopt;
    }
    std::size_t label = pos + kBegin.size();
    std::size_t k = label;
    while (k < t_.size() && k - label < kLongestLabel &&
           (is_upper(t_[k]) || is_digit(t_[k]) || t_[k] == U' ')) {
      ++k;
    }
    if (!std::u32string_view(t_).substr(label, k + 5 - label).ends_with(kLabelEnd)) {
      return std::nullopt;
    }
    const std::size_t body = k + 5;
    const std::size_t end_line = t_.find(U"-----END ", body);
    if (end_line == std::u32string::npos) return t_.size();
    std::size_t e = end_line + 9;
    while (e < t_.size() && e - end_line < 9 + kLongestLabel &&
           (is_upper(t_[e]) || is_digit(t_[e]) || t_[e] == U' ')) {
      ++e;
    }
    if (std::u32string_view(t_).substr(e, 5) == U"-----") e += 5;
    return e;
  }

  bool private_key_block() {
    // Only where a block may begin: not glued to a name ("root-----BEGIN"),
    // whose end would then move with the scrub. A JSON-escaped line feed
    // ("\n") may stand before it.
    if (i_ > 0 && (is_alnum(t_[i_ - 1]) || is_member(t_[i_ - 1]) || t_[i_ - 1] == U'~') &&
        !(i_ >= 2 && t_[i_ - 1] == U'n' && t_[i_ - 2] == U'\\')) {
      return false;
    }
    const auto end = private_key_block_end(i_);
    if (!end) return false;
    replace_until(*end);
    return true;
  }

  // A command-line flag whose name ends with a key word, then a blank and
  // its value, as launchers hand tickets to a game: "--password V",
  // "-authtoken V", "+password V", "--session-token V".
  bool flag_and_value() {
    if ((t_[i_] != U'-' && t_[i_] != U'+') ||
        (i_ > 0 && !is_unicode_space(t_[i_ - 1]) && t_[i_ - 1] != U'"' && t_[i_ - 1] != U'\'')) {
      return false;
    }
    std::size_t name = i_ + 1;
    if (t_[i_] == U'-' && name < t_.size() && t_[name] == U'-') ++name;
    if (name >= t_.size() || !is_alpha_ascii(t_[name])) return false;
    const std::size_t name_end = run_end(flag_memo_, name, is_flag_name);
    // The last part of the name: after its last hyphen or underscore.
    std::size_t last = name_end;
    while (last > name && t_[last - 1] != U'-' && t_[last - 1] != U'_') --last;
    // It may be camel-case steps of key words ("sessionToken").
    auto key = secret_key_at(t_, last);
    while (key && key->end != name_end && is_upper(t_[key->end])) {
      key = secret_key_at(t_, key->end);
    }
    if (!key || key->end != name_end || key->index == kSig) return false;
    const std::size_t value = run_end(spaces_after_memo_, name_end, is_space);
    if (value == name_end || value == t_.size() || t_[value] == U'-' || is_stop(t_[value])) {
      return false;
    }
    const std::size_t value_end = value_end_at(value, false, key->index);
    if (value_end == value) return false;
    copy_until(value);
    replace_until(value_end);
    return true;
  }

  static bool is_alpha_ascii(char32_t c) { return is_upper(c) || is_lower(c); }
  static bool is_flag_name(char32_t c) { return is_name(c) || c == U'-'; }

  // "scheme://user:password@host": the user and password go.
  bool url_credentials() {
    if (t_[i_] != U':' || !at(i_, U"://")) return false;
    const std::size_t from = i_ + 3;
    const std::size_t end = run_end(from, is_user_info);
    if (end == from || end == t_.size() || t_[end] != U'@') return false;
    if (std::u32string_view(t_).substr(from, end - from) == U"[scrubbed]") return false;
    copy_until(from);
    replace_until(end);
    return true;
  }

  std::size_t run_end(std::size_t from, bool (*member)(char32_t)) const {
    std::size_t end = from;
    while (end < t_.size() && member(t_[end])) ++end;
    return end;
  }

  // The end of a run measured before is reused from any later start inside
  // it: a key word embedded again and again in one long name ("_token_token...")
  // must not rescan the rest of the name from each of them.
  struct RunMemo {
    std::size_t from = std::u32string::npos;
    std::size_t end = 0;
  };
  std::size_t run_end(RunMemo& memo, std::size_t from, bool (*member)(char32_t)) const {
    if (memo.from == std::u32string::npos || from < memo.from || from > memo.end) {
      memo.from = from;
      memo.end = run_end(from, member);
    }
    return memo.end;
  }
  static bool is_space(char32_t c) { return c == U' ' || c == U'\t'; }

  void replace_until(std::size_t end) {
    out_ += kScrubbed;
    i_ = end;
    replaced_end_ = end;
  }

  // Right after a replacement: what follows starts afresh, as it will when
  // the scrubbed text is scrubbed again.
  bool after_replacement() const { return i_ == replaced_end_; }

  void copy_until(std::size_t end) {
    for (; i_ < end; ++i_) zav_release::append_utf8(out_, t_[i_]);
  }

  bool well_known_token() {
    // A token may follow "=" directly (what=eyJ...), though "=" is a token character.
    if (!is_token(t_[i_]) ||
        (i_ > 0 && is_token(t_[i_ - 1]) && t_[i_ - 1] != U'=' && !after_replacement())) {
      return false;
    }
    const TokenPrefix* prefix = nullptr;
    for (const TokenPrefix& p : kTokenPrefixes) {
      if (lowered_matches(t_, i_, p.text)) {
        prefix = &p;
        break;
      }
    }
    if (prefix == nullptr) return false;
    const std::size_t end = run_end(token_memo_, i_, is_token);
    if (end - i_ < prefix->text.size() + 8) return false;
    if (prefix->needs_dot && next_dot(i_) >= end) return false;
    replace_until(end);
    return true;
  }

  bool random_word() {
    if (!is_word(t_[i_]) || (i_ > 0 && is_word(t_[i_ - 1]) && !after_replacement())) return false;
    const std::size_t end = run_end(i_, is_word);
    if (end - i_ < 32) return false;
    bool digit = false, upper = false, lower_case = false;
    for (std::size_t k = i_; k < end; ++k) {
      digit = digit || is_digit(t_[k]);
      upper = upper || is_upper(t_[k]);
      lower_case = lower_case || is_lower(t_[k]);
    }
    if (!digit && !(upper && lower_case)) return false;
    replace_until(end);
    return true;
  }

  bool key_and_value() {
    if (!key_may_start()) return false;
    const auto key = secret_key_at(t_, i_);
    if (!key) return false;
    // "sig" only as a URL's query parameter.
    if (key->index == kSig &&
        !(i_ > 0 && (t_[i_ - 1] == U'?' || t_[i_ - 1] == U'&' || encoded_character_ends_at(i_)))) {
      return false;
    }
    const std::size_t word_end = key->end;
    const std::size_t name_end = run_end(name_memo_, word_end, is_name);
    if (name_end == t_.size()) return false;

    // A quoted key: its closing quote, when its opening quote stands before
    // the member name the key word ends ("token", "access_token", \"password\",
    // &quot;password&quot;); and the same for an array dump's "[password]".
    std::size_t p = name_end;
    if (const std::size_t close = quote_length(p); close != 0) {
      const std::size_t start = member_start(i_);
      if (start >= close && std::u32string_view(t_).substr(start - close, close) ==
                                std::u32string_view(t_).substr(p, close)) {
        p += close;
      }
    } else if (t_[p] == U']' || t_[p] == U'>') {
      const std::size_t start = member_start(i_);
      const char32_t open = t_[p] == U']' ? U'[' : U'<';
      if (start > 0 && t_[start - 1] == open) {
        if (open == U'<') return xml_element_value(p + 1);
        ++p;
      }
    }
    const std::size_t after_name = p;
    p = run_end(spaces_before_memo_, p, is_space);
    std::size_t value = 0;
    bool encoded = false;
    if (p < t_.size() && (t_[p] == U':' || t_[p] == U'=')) {
      std::size_t separator_end = p + 1;
      if (t_[p] == U'=' && separator_end < t_.size() && t_[separator_end] == U'>') {
        ++separator_end;  // "[password] => V", "'password' => 'V'"
      }
      value = run_end(spaces_after_memo_, separator_end, is_space);
    } else if (const std::size_t length =
                   std::max(encoded_length(p, U"3d"), encoded_length(p, U"3a"));
               length != 0) {
      encoded = true;
      value = run_end(spaces_after_memo_, p + length, is_space);
    } else if (key->index == kBearer && name_end == word_end && p > after_name && p < t_.size() &&
               is_word(t_[p])) {
      value = p;
    } else {
      return false;
    }
    if (value == t_.size()) return false;
    const std::size_t value_end = value_end_at(value, encoded, key->index);
    if (value_end == value) return false;
    copy_until(value);
    replace_until(value_end);
    return true;
  }

  // The end of the value that starts at `value`, or `value` when there is none.
  std::size_t value_end_at(std::size_t value, bool encoded, std::size_t key) const {
    std::size_t value_end = 0;
    if (const auto block = private_key_block_end(value)) {
      value_end = *block;
    } else if (const std::size_t open = quote_length(value); open != 0) {
      const std::u32string_view quote = std::u32string_view(t_).substr(value, open);
      const std::size_t close = t_.find(quote, value + open);
      value_end = close == std::u32string::npos ? t_.size() : close + open;
      if (value_end == value + open) return value;  // an opening quote at the very end
    } else if (const std::size_t quote = encoded ? encoded_length(value, U"22") : 0; quote != 0) {
      const std::size_t close =
          t_.find(std::u32string_view(t_).substr(value, quote), value + quote);
      value_end = close == std::u32string::npos ? t_.size() : close + quote;
    } else if (std::u32string_view(t_).substr(value).starts_with(U"[scrubbed]")) {
      // A value scrubbed before, maybe followed by what came after its quotes:
      // the replacement alone is the value, so a second scrub changes nothing.
      value_end = value + kScrubbed.size();
    } else {
      value_end = unquoted_value_end(value, encoded);
      if (value_end == value) return value;
      if (value_end < t_.size()) {
        bool scheme = false;
        for (std::u32string_view known : kSchemes) {
          scheme =
              scheme || (value_end - value == known.size() && lowered_matches(t_, value, known));
        }
        // An authorization header names any scheme ("Token V", "Digest a=b, c=d").
        const bool any_scheme = key == kAuthorization && t_[value_end] == U' ' &&
                                value_end + 1 < t_.size() && !is_stop(t_[value_end + 1]) &&
                                is_scheme_word(value, value_end);
        if (scheme || any_scheme) {
          value_end = unquoted_value_end(value_end + 1, encoded);
          if (!scheme) value_end = later_auth_params(value_end);
        }
      }
    }
    if (key == kCookie) value_end = later_cookie_pairs(value_end);
    return value_end;
  }

  // An authorization scheme's name: letters, digits and hyphens, beginning with a letter.
  bool is_scheme_word(std::size_t from, std::size_t end) const {
    if (!is_alpha_ascii(t_[from])) return false;
    for (std::size_t k = from; k < end; ++k) {
      if (!is_alnum(t_[k]) && t_[k] != U'-') return false;
    }
    return true;
  }

  // A scheme's further parameters: ", realm=\"x\", nonce=abc".
  std::size_t later_auth_params(std::size_t end) const {
    while (end < t_.size() && t_[end] == U',') {
      std::size_t name = end + 1;
      while (name < t_.size() && is_space(t_[name])) ++name;
      std::size_t equals = name;
      while (equals < t_.size() && is_token(t_[equals]) && t_[equals] != U'=') ++equals;
      if (equals == name || equals == t_.size() || t_[equals] != U'=') break;
      const std::size_t value = equals + 1;
      if (value < t_.size() && t_[value] == U'"') {
        const std::size_t close = t_.find(U'"', value + 1);
        end = close == std::u32string::npos ? t_.size() : close + 1;
      } else {
        end = unquoted_value_end(value, false);
      }
    }
    return end;
  }

  // "<password>V</password>": the element's text up to its closing tag.
  bool xml_element_value(std::size_t value) {
    const std::size_t close = t_.find(U'<', value);
    if (close == std::u32string::npos || close == value || close + 1 == t_.size() ||
        t_[close + 1] != U'/') {
      return false;
    }
    copy_until(value);
    replace_until(close);
    return true;
  }

  std::size_t unquoted_value_end(std::size_t from, bool encoded) const {
    std::size_t end = from;
    while (end < t_.size() && !is_stop(t_[end]) && !(encoded && encoded_stop(end))) ++end;
    return end;
  }

  // A cookie header carries more pairs after the first: "a=1; sid=V".
  std::size_t later_cookie_pairs(std::size_t end) const {
    while (end < t_.size() && t_[end] == U';') {
      std::size_t name = end + 1;
      while (name < t_.size() && is_space(t_[name])) ++name;
      std::size_t equals = name;
      while (equals < t_.size() && (is_token(t_[equals]) && t_[equals] != U'=')) ++equals;
      if (equals == name || equals == t_.size() || t_[equals] != U'=') break;
      end = unquoted_value_end(equals + 1, false);
    }
    return end;
  }

  std::u32string t_;
  std::string out_;
  std::size_t i_ = 0;
  RunMemo name_memo_;
  RunMemo spaces_before_memo_;
  RunMemo spaces_after_memo_;
  RunMemo token_memo_;
  RunMemo flag_memo_;
  std::size_t member_scanned_ = 0;
  std::size_t member_start_ = 0;
  std::size_t replaced_end_ = std::u32string::npos;
  std::size_t dot_from_ = std::u32string::npos;  // npos: not searched yet
  std::size_t dot_at_ = 0;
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

std::string scrub_report_text(std::string_view text) {
  return truncate_text(scrub_text(scrub_user_paths(text)));
}

}  // namespace zav_launcher
