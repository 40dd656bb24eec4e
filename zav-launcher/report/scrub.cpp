#include "zav-launcher/report/scrub.h"

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "zav-launcher-platform/known_folders.h"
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
  return fold_case ? zav_release::ascii_equal_ignoring_case(here, word) : here == word;
}

bool is_path_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.' || c == '~';
}

bool ends_name(char c) { return c == '"' || c == '/' || c == '\\'; }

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
  // A path begins here, and not right after a name already replaced (so a
  // second scrub finds nothing new in "/<user>/root").
  bool path_starts_here() const {
    if (i_ > 0 && is_path_name_byte(t_[i_ - 1])) return false;
    return !out_.ends_with(kUserPlaceholder);
  }

  bool name_ends_at(std::size_t at) const { return at == t_.size() || !is_path_name_byte(t_[at]); }

  bool own_home() {
    if (forms_.empty() || !path_starts_here()) return false;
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
    if (name_.empty() || t_[i_] != '~' || (i_ > 0 && is_path_name_byte(t_[i_ - 1]))) return false;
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
    while (p < t_.size() && !ends_name(t_[p]) && !(first.encoded && t_[p] == '%')) ++p;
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
      if (well_known_token() || random_word() || key_and_value()) continue;
      zav_release::append_utf8(out_, t_[i_++]);
    }
    return std::move(out_);
  }

 private:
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
  static bool is_space(char32_t c) { return c == U' '; }

  void replace_until(std::size_t end) {
    out_ += kScrubbed;
    i_ = end;
  }

  void copy_until(std::size_t end) {
    for (; i_ < end; ++i_) zav_release::append_utf8(out_, t_[i_]);
  }

  bool well_known_token() {
    if (!is_token(t_[i_]) || (i_ > 0 && is_token(t_[i_ - 1]))) return false;
    const TokenPrefix* prefix = nullptr;
    for (const TokenPrefix& p : kTokenPrefixes) {
      if (lowered_matches(t_, i_, p.text)) {
        prefix = &p;
        break;
      }
    }
    if (prefix == nullptr) return false;
    const std::size_t end = run_end(i_, is_token);
    if (end - i_ < prefix->text.size() + 8) return false;
    if (prefix->needs_dot &&
        std::u32string_view(t_).substr(i_, end - i_).find(U'.') == std::u32string_view::npos) {
      return false;
    }
    replace_until(end);
    return true;
  }

  bool random_word() {
    if (!is_word(t_[i_]) || (i_ > 0 && is_word(t_[i_ - 1]))) return false;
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
    if (i_ > 0 && is_alnum(t_[i_ - 1])) return false;
    const auto key = secret_key_index(t_, i_);
    if (!key) return false;
    const std::size_t word_end = i_ + kKeyWords[*key].size();
    const std::size_t name_end = run_end(name_memo_, word_end, is_name);
    if (name_end == t_.size()) return false;

    std::size_t p = name_end;
    if ((t_[p] == U'"' || t_[p] == U'\'') && i_ > 0 && t_[i_ - 1] == t_[p]) ++p;
    const std::size_t after_name = p;
    p = run_end(spaces_before_memo_, p, is_space);
    std::size_t value = 0;
    if (p < t_.size() && (t_[p] == U':' || t_[p] == U'=')) {
      value = run_end(spaces_after_memo_, p + 1, is_space);
    } else if (*key == kBearer && name_end == word_end && p > after_name && p < t_.size() &&
               is_word(t_[p])) {
      value = p;
    } else {
      return false;
    }
    if (value == t_.size()) return false;

    std::size_t value_end = 0;
    if (t_[value] == U'"' || t_[value] == U'\'') {
      const std::size_t close = t_.find(t_[value], value + 1);
      value_end = close == std::u32string::npos ? t_.size() : close + 1;
      if (value_end == value + 1) return false;  // an opening quote at the very end
    } else if (std::u32string_view(t_).substr(value).starts_with(U"[scrubbed]")) {
      // A value scrubbed before, maybe followed by what came after its quotes:
      // the replacement alone is the value, so a second scrub changes nothing.
      value_end = value + kScrubbed.size();
    } else {
      value_end = value;
      while (value_end < t_.size() && !is_stop(t_[value_end])) ++value_end;
      if (value_end == value) return false;
      if (value_end < t_.size()) {
        for (std::u32string_view scheme : kSchemes) {
          if (value_end - value == scheme.size() && lowered_matches(t_, value, scheme)) {
            ++value_end;
            while (value_end < t_.size() && !is_stop(t_[value_end])) ++value_end;
            break;
          }
        }
      }
    }
    copy_until(value);
    replace_until(value_end);
    return true;
  }

  std::u32string t_;
  std::string out_;
  std::size_t i_ = 0;
  RunMemo name_memo_;
  RunMemo spaces_before_memo_;
  RunMemo spaces_after_memo_;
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
