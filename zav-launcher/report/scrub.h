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

// Replaces the user name after "\Users\", "/Users/" (any case), "/home/" and
// the home folder "/root" with "<user>". Separators right after the marker are
// kept and skipped, so an escaped "C:\\Users\\name" loses the name too.
std::string scrub_user_paths(std::string_view text);

// Replaces secrets (key words with a value, authorization headers, well-known
// token formats, long random-looking words) with "[scrubbed]". Invalid UTF-8
// becomes U+FFFD first.
std::string scrub_text(std::string_view text);

}  // namespace zav_launcher
