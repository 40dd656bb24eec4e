#pragma once
// Scrubbing of every free text that leaves the machine in a crash report: the
// user's name in profile paths and secrets in their usual written forms. The
// scrubbers never fail and keep whatever they do not recognise.

#include <string>
#include <string_view>

namespace zav_launcher {

inline constexpr std::string_view kScrubbed = "[scrubbed]";
inline constexpr std::string_view kUserPlaceholder = "<user>";

// User paths, then secrets, then the 1024-byte cut. The result is valid UTF-8.
std::string scrub_report_text(std::string_view text);

// The running user: its home folder and account name (either may be empty).
struct OwnUser {
  std::string home;
  std::string name;
};
// Read once per process.
const OwnUser& own_user();

// Replaces the user name after "\Users\", "/Users/" (any case), "/home/" and
// the home folder "/root" with "<user>"; the separators may be plain,
// JSON-escaped ("\/", "\u002F") or URL-encoded ("%2F", "%5C"). Separators
// right after the marker are kept and skipped, so an escaped
// "C:\\Users\\name" loses the name too. The running user's own home folder
// (wherever it is and whatever precedes it, with either separator, unless it
// is a shared system folder such as /tmp), "~name" and the value of USER=,
// LOGNAME= and USERNAME= are replaced as well. A name ends before a blank
// that starts a secret's key. Scrubbing twice changes nothing.
std::string scrub_user_paths(std::string_view text);
std::string scrub_user_paths(std::string_view text, const OwnUser& user);

// Replaces secrets (key words with a value in their usual syntaxes, flags
// with a value, authorization headers, private-key blocks, well-known token
// formats, long random-looking words) with "[scrubbed]". Invalid UTF-8
// becomes U+FFFD first.
std::string scrub_text(std::string_view text);

}  // namespace zav_launcher
