#include "zav-launcher/report/scrub.h"

#include <array>
#include <optional>

#include "zav-launcher/report/text_utf8.h"

namespace zav_launcher {
namespace {

// ---- user paths -------------------------------------------------------------

struct Marker {
  std::size_t start = 0;
  std::size_t length = 0;  // what is copied before the name
  bool name_is_marker = false;  // "/root": the folder's own name is the user's
};

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool matches_at(std::string_view text, std::size_t at, std::string_view word, bool fold_case) {
  if (text.size() - at < word.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k) {
    const char c = fold_case ? ascii_lower(text[at + k]) : text[at + k];
    if (c != word[k]) return false;
  }
  return true;
}

bool is_path_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.' || c == '~';
}

bool ends_name(char c) { return c == '"' || c == '/' || c == '\\'; }

std::optional<Marker> next_marker(std::string_view text, std::size_t from) {
  for (std::size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\\' && c != '/') continue;
    if (matches_at(text, i, c == '\\' ? "\\users\\" : "/users/", true)) return Marker{i, 7, false};
    if (matches_at(text, i, "/home/", false)) return Marker{i, 6, false};
    if (matches_at(text, i, "/root", false) && (i == 0 || !is_path_name_byte(text[i - 1])) &&
        (i + 5 == text.size() || ends_name(text[i + 5]))) {
      return Marker{i, 1, true};
    }
  }
  return std::nullopt;
}

// ---- secrets ----------------------------------------------------------------

constexpr std::array<std::u32string_view, 13> kKeyWords = {
    U"password", U"passwd", U"pwd",    U"pass",   U"token",  U"secret", U"session",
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

std::u32string decode(std::string_view utf8) {
  const std::string valid = decode_utf8_lossy(utf8);
  std::u32string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size();) {
    const auto b = static_cast<unsigned char>(valid[i]);
    const std::size_t length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = length == 1 ? b : length == 2 ? (b & 0x1F) : length == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < length; ++k) {
      c = (c << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
    }
    out.push_back(c);
    i += length;
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

class SecretScrubber {
 public:
  explicit SecretScrubber(std::string_view text) : t_(decode(text)) { out_.reserve(text.size()); }

  std::string run() {
    while (i_ < t_.size()) {
      if (well_known_token() || random_word() || key_and_value()) continue;
      append_utf8(out_, t_[i_++]);
    }
    return std::move(out_);
  }

 private:
  std::size_t run_end(std::size_t from, bool (*member)(char32_t)) const {
    std::size_t end = from;
    while (end < t_.size() && member(t_[end])) ++end;
    return end;
  }

  void replace_until(std::size_t end) {
    out_ += kScrubbed;
    i_ = end;
  }

  void copy_until(std::size_t end) {
    for (; i_ < end; ++i_) append_utf8(out_, t_[i_]);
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
    const std::size_t name_end = run_end(word_end, is_name);
    if (name_end == t_.size()) return false;

    std::size_t p = name_end;
    if ((t_[p] == U'"' || t_[p] == U'\'') && i_ > 0 && t_[i_ - 1] == t_[p]) ++p;
    const std::size_t after_name = p;
    while (p < t_.size() && t_[p] == U' ') ++p;
    std::size_t value = 0;
    if (p < t_.size() && (t_[p] == U':' || t_[p] == U'=')) {
      ++p;
      while (p < t_.size() && t_[p] == U' ') ++p;
      value = p;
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
};

}  // namespace

std::string scrub_user_paths(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (auto marker = next_marker(text, pos)) {
    std::size_t i = marker->start + marker->length;
    out.append(text.substr(pos, i - pos));
    if (marker->name_is_marker) {
      i += 4;  // "root"
    } else {
      while (i < text.size() && (text[i] == '/' || text[i] == '\\')) out.push_back(text[i++]);
      while (i < text.size() && !ends_name(text[i])) ++i;
    }
    out += kUserPlaceholder;
    pos = i;
  }
  out.append(text.substr(pos));
  return out;
}

std::string scrub_text(std::string_view text) { return SecretScrubber(text).run(); }

std::string scrub_report_text(std::string_view text) {
  return truncate_text(scrub_text(scrub_user_paths(text)));
}

}  // namespace zav_launcher
