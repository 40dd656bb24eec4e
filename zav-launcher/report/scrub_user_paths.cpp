#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "zav-launcher-platform/known_folders.h"
#include "zav-launcher/report/scrub.h"
#include "zav-launcher/report/scrub_key_words.h"
#include "zav-launcher/report/scrub_scan.h"

// The walk looks back at the output written so far, the text a second
// scrub will read, so a name replaced once reads as "<user>" again.

namespace zav_launcher {
namespace {

using scrub::blank_length;
using scrub::ends_with_ignoring_case;
using scrub::holds_key_word;
using scrub::matches_at;
using scrub::skip_blanks;
using zav_portable::ascii_equal_ignoring_case;
using zav_portable::is_ascii_alnum;
using zav_portable::is_ascii_hex_digit;
using zav_portable::is_ascii_upper;

bool is_path_name_byte(char c) {
  return is_ascii_alnum(c) || c == '_' || c == '-' || c == '.' || c == '~';
}

// A path separator as report texts carry it: plain, JSON-escaped ("\/",
// "\u002F", a doubled backslash), URL-encoded once or twice ("%2F", "%252F")
// or as an HTML character reference ("&#47;", "&#x2F;").
struct PathSeparator {
  std::size_t length = 0;  // 0: none
  char kind = 0;           // '/' or '\\'
  char escape = 0;         // what starts a further escape inside a name: '%', '&' or 0
};

PathSeparator path_separator_at(std::string_view text, std::size_t at) {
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
    const PathSeparator first = path_separator_at(t_, i_);
    if (first.length == 0) return false;
    const std::string_view spelling = t_.substr(i_, first.length);
    // A separator may be doubled ("//home//al"); a run of them was tried
    // from its first one already.
    if (ends_with_ignoring_case(out_, spelling)) return false;
    std::size_t p = i_;
    std::size_t last = 0;
    for (std::size_t k = 0; k < home_.size(); ++k) {
      if (!matches_at(t_, p, spelling, true)) return false;
      p = past_separators(p, spelling);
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

  // Separators doubled or with current-folder steps between them ("//",
  // "/./") are one separator to the system.
  std::size_t past_separators(std::size_t p, std::string_view spelling) const {
    for (;;) {
      if (matches_at(t_, p, spelling, true)) {
        p += spelling.size();
      } else if (p < t_.size() && t_[p] == '.' && matches_at(t_, p + 1, spelling, true)) {
        p += 1 + spelling.size();
      } else {
        return p;
      }
    }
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
    const PathSeparator first = path_separator_at(t_, i_);
    if (first.length == 0) return false;
    std::size_t p = i_ + first.length;
    if (!matches_at(t_, p, "users", true)) return false;
    p += 5;
    const PathSeparator second = path_separator_at(t_, p);
    if (second.length == 0 || second.kind != first.kind) return false;
    p += second.length;
    // Separators right after the marker are kept: an escaped "C:\\Users\\name"
    // loses the name too.
    for (PathSeparator more = path_separator_at(t_, p); more.length != 0;
         more = path_separator_at(t_, p)) {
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
  std::optional<std::size_t> profile_folder_end(std::size_t from,
                                                const PathSeparator& first) const {
    std::size_t p = from;
    while (p < t_.size()) {
      if (path_separator_at(t_, p).length != 0) {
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

}  // namespace zav_launcher
