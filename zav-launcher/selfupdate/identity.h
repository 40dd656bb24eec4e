#pragma once
// What a launcher build says about itself on `--self-check`: one compact JSON
// line on standard output, and the reading of that answer by the build that
// started it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zav_launcher {

struct Identity {
  std::uint64_t build_seq = 0;
  std::uint32_t revision = 0;
  std::string version;
  std::string commit;
  bool signature_pinned = false;
  friend bool operator==(const Identity&, const Identity&) = default;
};

// The compact object, keys in declaration order, and one line feed.
std::string identity_line(const Identity& identity);

// The identity of the first line of `answer` that is not blank (a carriage
// return before the line feed dropped, Unicode white space trimmed). None
// when there is no such line or it is not exactly one valid Identity object;
// later lines are never looked at.
std::optional<Identity> read_identity_answer(std::string_view answer);

}  // namespace zav_launcher
