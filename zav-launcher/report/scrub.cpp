#include "zav-launcher/report/scrub.h"

#include <array>
#include <cctype>
#include <optional>
#include <utility>
#include <vector>

#include "zav-launcher-platform/known_folders.h"
#include "zav-launcher-platform/text.h"
#include "zav-launcher/core/unicode_text.h"
#include "zav-launcher/report/text_utf8.h"
#include "zav-release/path.h"
#include "zav-release/utf8.h"

namespace zav_launcher {
namespace {

// ---- user paths -------------------------------------------------------------

bool matches_at(std::string_view text, std::size_t at, std::string_view word, bool fold_case) {
  if (text.size() - at < word.size()) return false;
  const std::string_view here = text.substr(at, word.size());
  return fold_case ? zav_launcher_platform::ascii_equal_ignoring_case(here, word) : here == word;
}

bool is_path_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.' || c == '~';
}

bool ends_name(char c) { return c == '"' || c == '/' || c == '\\'; }

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_ascii_lower(char c) { return c >= 'a' && c <= 'z'; }

constexpr std::array<std::string_view, 13> kAsciiKeyWords = {
    "password", "passwd",        "pwd",  "pass",   "token",  "secret", "session",
    "ticket",   "authorization", "auth", "cookie", "bearer", "key"};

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

// A path separator as it appears in report texts: plain, JSON-escaped ("\/")
// or URL-encoded ("%2F", "%5C").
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
  std::vector<HomeForm> forms;
  for (const auto& [separator, fold] :
       {std::pair<std::string_view, bool>{"/", false}, {"\\/", false}, {"%2F", true}}) {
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
      if (own_home() || own_name() || profile_marker() || root_home()) continue;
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

  bool own_home() {
    for (const HomeForm& form : forms_) {
      if (!matches_at(t_, i_, form.text, form.fold_case)) continue;
      if (!name_ends_at(i_ + form.text.size()) || !path_starts_here()) continue;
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

  // "\Users\", "/Users/" (any case) and "/home/", in any of the separator forms.
  bool profile_marker() {
    const Separator first = separator_at(t_, i_);
    if (first.length == 0) return false;
    std::size_t p = i_ + first.length;
    if (matches_at(t_, p, "users", true)) {
      p += 5;
    } else if (first.kind == '/' && matches_at(t_, p, "home", false)) {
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

constexpr std::array<std::u32string_view, 13> kKeyWords = {
    U"password", U"passwd",        U"pwd",  U"pass",   U"token",  U"secret", U"session",
    U"ticket",   U"authorization", U"auth", U"cookie", U"bearer", U"key"};
constexpr std::size_t kCookie = 10;
constexpr std::size_t kBearer = 11;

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

// The index of the first key word that starts at `at` and ends there as a
// word of its own (or at a camel-case boundary).
std::optional<std::size_t> secret_key_index(std::u32string_view text, std::size_t at) {
  for (std::size_t k = 0; k < kKeyWords.size(); ++k) {
    const std::u32string_view word = kKeyWords[k];
    if (!lowered_matches(text, at, word)) continue;
    const std::size_t end = at + word.size();
    if (end == text.size() || !is_alnum(text[end]) ||
        (is_upper(text[end]) && is_lower(text[end - 1]))) {
      return k;
    }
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
      if (url_credentials() || well_known_token() || random_word() || key_and_value()) continue;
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
    if (i_ >= 3 && t_[i_ - 3] == U'%' && is_hex(t_[i_ - 2]) && is_hex(t_[i_ - 1])) return true;
    return after_hex_number(i_);
  }

  // The length of the quote that opens or closes a quoted text at `pos`: a
  // plain quote, or a JSON-escaped double quote; 0 for none.
  std::size_t quote_length(std::size_t pos) const {
    if (pos >= t_.size()) return 0;
    if (t_[pos] == U'"' || t_[pos] == U'\'') return 1;
    if (t_[pos] == U'\\' && pos + 1 < t_.size() && t_[pos + 1] == U'"') return 2;
    return 0;
  }

  // An encoded value stop: "%26" (&), "%2C", "%3B", "%20", "%09", "%0A",
  // "%0D", the encoded quotes, and a "%" that encodes nothing.
  bool encoded_stop(std::size_t pos) const {
    if (t_[pos] != U'%') return false;
    if (pos + 2 >= t_.size() || !is_hex(t_[pos + 1]) || !is_hex(t_[pos + 2])) return true;
    for (std::u32string_view stop :
         {U"%26", U"%2c", U"%3b", U"%20", U"%09", U"%0a", U"%0d", U"%22", U"%27"}) {
      if (at(pos, stop)) return true;
    }
    return false;
  }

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
    const auto key = secret_key_index(t_, i_);
    if (!key || !key_may_start()) return false;
    const std::size_t word_end = i_ + kKeyWords[*key].size();
    const std::size_t name_end = run_end(name_memo_, word_end, is_name);
    if (name_end == t_.size()) return false;

    // A quoted key: its closing quote, when its opening quote stands before
    // the member name the key word ends ("token", "access_token", \"password\").
    std::size_t p = name_end;
    if (const std::size_t close = quote_length(p); close != 0) {
      const std::size_t start = member_start(i_);
      if (start >= close && std::u32string_view(t_).substr(start - close, close) ==
                                std::u32string_view(t_).substr(p, close)) {
        p += close;
      }
    }
    const std::size_t after_name = p;
    p = run_end(spaces_before_memo_, p, is_space);
    std::size_t value = 0;
    bool encoded = false;
    if (p < t_.size() && (t_[p] == U':' || t_[p] == U'=')) {
      value = run_end(spaces_after_memo_, p + 1, is_space);
    } else if (at(p, U"%3d") || at(p, U"%3a")) {
      encoded = true;
      value = run_end(spaces_after_memo_, p + 3, is_space);
    } else if (*key == kBearer && name_end == word_end && p > after_name && p < t_.size() &&
               is_word(t_[p])) {
      value = p;
    } else {
      return false;
    }
    if (value == t_.size()) return false;

    std::size_t value_end = 0;
    if (const std::size_t open = quote_length(value); open != 0) {
      const std::u32string_view quote = std::u32string_view(t_).substr(value, open);
      const std::size_t close = t_.find(quote, value + open);
      value_end = close == std::u32string::npos ? t_.size() : close + open;
      if (value_end == value + open) return false;  // an opening quote at the very end
    } else if (encoded && at(value, U"%22")) {
      const std::size_t close = t_.find(U"%22", value + 3);
      value_end = close == std::u32string::npos ? t_.size() : close + 3;
    } else if (std::u32string_view(t_).substr(value).starts_with(U"[scrubbed]")) {
      // A value scrubbed before, maybe followed by what came after its quotes:
      // the replacement alone is the value, so a second scrub changes nothing.
      value_end = value + kScrubbed.size();
    } else {
      value_end = unquoted_value_end(value, encoded);
      if (value_end == value) return false;
      if (value_end < t_.size()) {
        for (std::u32string_view scheme : kSchemes) {
          if (value_end - value == scheme.size() && lowered_matches(t_, value, scheme)) {
            value_end = unquoted_value_end(value_end + 1, encoded);
            break;
          }
        }
      }
    }
    if (*key == kCookie) value_end = later_cookie_pairs(value_end);
    copy_until(value);
    replace_until(value_end);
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
