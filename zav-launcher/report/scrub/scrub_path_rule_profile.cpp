// The name after "\\Users\\" and "/Users/" (and the other profile folders) in
// any case and separator spelling.
#include <optional>

#include "zav-launcher/report/scrub/scrub.h"
#include "zav-launcher/report/scrub/scrub_key_words.h"
#include "zav-launcher/report/scrub/scrub_path_walk.h"
#include "zav-launcher/report/scrub/scrub_scan.h"

namespace zav_launcher::scrub {
namespace {

class ProfileFolder : PathView {
 public:
  explicit ProfileFolder(PathWalk& walk) : PathView(walk) {}

  // "\Users\" and "/Users/" in any case and separator spelling: the name
  // after it goes. It runs to a character no account name holds, to a line's
  // end, or to a blank that is followed by something other than a word
  // ("C:\Users\Mira Vell\x" loses "Mira Vell", "...\al -x" only "al") or
  // by a secret's key and its separator.
  bool profile_marker() {
    const PathSeparator first = here_;
    if (first.length == 0) return false;
    std::size_t p = i_ + first.length;
    const std::size_t marker = marker_length(p);
    if (marker == 0) return false;
    p += marker;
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

  // The folders that hold profiles: "Users", the older "Documents and
  // Settings", a roaming profile's share ("\\server\profiles$\name").
  std::size_t marker_length(std::size_t at) const {
    for (std::string_view marker : {"users", "documents and settings", "profiles$"}) {
      if (matches_at(t_, at, marker, true)) return marker.size();
    }
    return 0;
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
};

}  // namespace

bool profile_folder(PathWalk& walk) { return ProfileFolder(walk).profile_marker(); }

}  // namespace zav_launcher::scrub
