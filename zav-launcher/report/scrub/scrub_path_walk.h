#pragma once
// The user-path scrubber's walk and rules. Each rule is tried at every
// position in the order of `path_rules()`; one that replaces or copies
// something moves the walk past it. What a rule looks back at is the output
// written so far, the text a second scrub will read, so a name replaced
// once reads as "<user>" again.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zav_launcher::scrub {

bool is_path_name_byte(char c);
// A Windows account name never holds these.
bool ends_windows_name(char c);

// A path separator as report texts carry it: plain, JSON-escaped ("\/",
// "\u002F", a doubled backslash), URL-encoded once or twice ("%2F", "%252F")
// or as an HTML character reference ("&#47;", "&#x2F;").
struct PathSeparator {
  std::size_t length = 0;  // 0: none
  char kind = 0;           // '/' or '\\'
  char escape = 0;         // what starts a further escape inside a name: '%', '&' or 0
};
PathSeparator path_separator_at(std::string_view text, std::size_t at);

// The folders of the running user's home ("/srv/players/al": srv, players,
// al); none for a home that names no one.
std::vector<std::string_view> home_pieces(std::string_view home);

struct PathWalk {
  PathWalk(std::string_view source, std::string_view home_path, std::string_view user_name);

  std::string_view text;
  std::vector<std::string_view> home;
  std::string_view name;
  std::string out;
  std::size_t at = 0;
  bool in_url_path = false;
  PathSeparator here;  // the separator at `at`, read once for every rule
};

// What every path rule reads and writes, under the names the rules use.
class PathView {
 protected:
  explicit PathView(PathWalk& walk)
      : t_(walk.text),
        home_(walk.home),
        name_(walk.name),
        out_(walk.out),
        i_(walk.at),
        in_url_path_(walk.in_url_path),
        here_(walk.here) {}

  bool after_placeholder() const;
  // A name ends where no name character follows, or at full stops that end
  // a sentence rather than begin an extension ("/home/al." or "/home/al...").
  // Not before a replacement: what the secret scrubber replaced after the
  // stops was a name's start, and a second scrub must read it as the first.
  bool name_ends_at(std::size_t at) const;

  std::string_view t_;
  const std::vector<std::string_view>& home_;
  std::string_view name_;
  std::string& out_;
  std::size_t& i_;
  const bool& in_url_path_;
  const PathSeparator& here_;
};

struct PathRule {
  std::string_view name;
  bool (*apply)(PathWalk& walk);
  // The bytes at which it may start: a letter only where a word starts
  // (after no letter or digit), any other byte anywhere.
  std::string_view starts;
  bool at_text_start = false;  // also at the text's first byte, whatever it is
};

std::span<const PathRule> path_rules();

// One file each (scrub_path_rule_*.cpp).
bool own_home(PathWalk& walk);
bool own_name(PathWalk& walk);
bool account_value(PathWalk& walk);
bool profile_folder(PathWalk& walk);
bool mount_folder(PathWalk& walk);
bool account_in_system_log(PathWalk& walk);

}  // namespace zav_launcher::scrub
