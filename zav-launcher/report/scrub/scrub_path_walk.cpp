/*
 * Reads path separators in their plain and escaped spellings and cuts the home path into folders
 * that a rule can match one at a time, whatever separator stands between them. A PathWalk holds
 * the text, the position and the output, and the rules' PathView objects refer to that one walk,
 * so what a rule appends or skips is there for the next. Text, home folders and name are views:
 * the strings given to the constructor must outlive the walk.
 */
#include "zav-launcher/report/scrub/scrub_path_walk.h"

#include <algorithm>
#include <array>

#include "zav-launcher/report/scrub/scrub.h"
#include "zav-launcher/report/scrub/scrub_scan.h"

namespace zav_launcher::scrub {
namespace {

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

}  // namespace

bool is_path_name_byte(char c) {
  return is_ascii_alnum(c) || c == '_' || c == '-' || c == '.' || c == '~';
}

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

// The folders of the running user's home ("/srv/players/al": srv, players,
// al); none for a home that names no one.
std::vector<std::string_view> home_pieces(std::string_view home) {
  while (home.size() > 1 && home.back() == '/') home.remove_suffix(1);
  // Trailing slashes are gone by now, so "/tmp/" is caught as "/tmp", while "/" itself is kept
  // whole for the comparison.
  if (home.empty() || home[0] != '/' || is_shared_folder(home)) return {};
  std::vector<std::string_view> pieces;
  std::size_t at = 1;
  // For "/srv/al" the slash is found at 4, giving "srv", then the size 7 stands in for it, giving
  // "al"; at 8 the loop ends.
  while (at <= home.size()) {
    const std::size_t slash = std::min(home.find('/', at), home.size());
    if (slash == at) return {};  // "//": not a home to look for
    pieces.push_back(home.substr(at, slash - at));
    at = slash + 1;
  }
  return pieces;
}

bool ends_windows_name(char c) {
  constexpr std::string_view kForbidden = "\"/\\:*?<>|[];=,+";
  // Without the cast, bytes of UTF-8 letters would be negative where char is signed and end the
  // name.
  return static_cast<unsigned char>(c) < ' ' || c == 0x7f ||
         kForbidden.find(c) != std::string_view::npos;
}

PathWalk::PathWalk(std::string_view source, std::string_view home_path, std::string_view user_name)
    : text(source), home(home_pieces(home_path)), name(user_name) {
  out.reserve(source.size());
}

bool PathView::after_placeholder() const {
  return out_.ends_with(kUserPlaceholder) || out_.ends_with(kScrubbed);
}

bool PathView::name_ends_at(std::size_t at) const {
  if (at == t_.size() || !is_path_name_byte(t_[at])) return true;
  std::size_t end = at;
  while (end < t_.size() && t_[end] == '.') ++end;
  // "al.txt" goes on after its stop and "al-x" has no stop at all, so neither ends the name "al".
  return end > at &&
         (end == t_.size() || (!is_path_name_byte(t_[end]) && t_[end] != '[' && t_[end] != '<'));
}

}  // namespace zav_launcher::scrub
