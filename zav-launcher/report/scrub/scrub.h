#pragma once
// Scrubbing of every free text that leaves the machine in a crash report: the
// user's name in profile paths and secrets in their usual written forms. The
// scrubbers never fail and keep whatever they do not recognise.

#include <string>
#include <string_view>
#include <vector>

namespace zav_launcher {

inline constexpr std::string_view kScrubbed = "[scrubbed]";
inline constexpr std::string_view kUserPlaceholder = "<user>";

// The running user: its home folder and account name (either may be empty).
struct OwnUser {
  std::string home;
  std::string name;
};
// Read once per process.
const OwnUser& own_user();

// User paths, then secrets, then the 1024-byte cut. The result is valid UTF-8.
std::string scrub_report_text(std::string_view text);
std::string scrub_report_text(std::string_view text, const OwnUser& user);

// The same for lines that belong together (a log's tail): scrubbed as one
// text, so a value on the line after its key and a private block over many
// lines go too; each line then cut to 1024 bytes. A block replaced whole
// leaves one line for its lines. Scrubbing the result again changes nothing.
std::vector<std::string> scrub_report_lines(const std::vector<std::string_view>& lines);
std::vector<std::string> scrub_report_lines(const std::vector<std::string_view>& lines,
                                            const OwnUser& user);

// Replaces the user name after "\Users\" and "/Users/" (any case) with
// "<user>", and the running user's own home folder (its last folder) wherever
// it stands but in a web address's path, in any separator spelling (plain,
// JSON-escaped, URL-encoded once or twice, HTML character references),
// "~name", any value of USER=, LOGNAME= and USERNAME=, and the user's own
// name after "user", "login" and the like. Nothing but the name goes;
// scrubbing twice changes nothing.
std::string scrub_user_paths(std::string_view text);
std::string scrub_user_paths(std::string_view text, const OwnUser& user);

// Replaces secrets with "[scrubbed]": the value of a name that holds a key
// word (after a separator, a flag's blank, on the next line or the lines of
// a YAML block, in a separate "value" field, as an element's text, or after
// a blank when it looks like a credential; a name that only ends in a weak
// key word when its value looks secret), authorization schemes with their
// credentials, passwords on command lines, private-key blocks (and all
// before the END line of one whose BEGIN line the text lacks), base64 key
// lines standing alone, URL user info, webhook paths, well-known token
// formats and long random-looking words. Invalid UTF-8 becomes U+FFFD first.
std::string scrub_text(std::string_view text);

}  // namespace zav_launcher
