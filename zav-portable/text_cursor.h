#pragma once
// A reader that takes text from the front, piece by piece, as curl's strparse
// does: each call takes what it names, or takes nothing and says so, so a
// caller checks one result per piece and never counts offsets.

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "zav-portable/ascii.h"

namespace zav_portable {

class TextCursor {
 public:
  constexpr explicit TextCursor(std::string_view text) : rest_(text) {}

  // What has not been taken yet.
  constexpr std::string_view rest() const { return rest_; }
  constexpr bool at_end() const { return rest_.empty(); }

  // Takes `c` when the text goes on with it.
  constexpr bool skip(char c) {
    if (!rest_.starts_with(c)) return false;
    rest_.remove_prefix(1);
    return true;
  }

  // Takes the text up to the first `delimiter`, or to the end; the delimiter
  // itself stays.
  constexpr std::string_view until(char delimiter) {
    const std::string_view taken = rest_.substr(0, rest_.find(delimiter));
    rest_.remove_prefix(taken.size());
    return taken;
  }

  // Takes a run of ASCII digits worth at most `max` (no sign, space or digit
  // group; leading zeros are digits like any other). Nothing is taken when the
  // text does not start with a digit or the run is worth more than `max`.
  constexpr std::optional<std::uint64_t> number(
      std::uint64_t max = std::numeric_limits<std::uint64_t>::max()) {
    std::size_t used = 0;
    std::uint64_t value = 0;
    for (; used < rest_.size() && is_ascii_digit(rest_[used]); ++used) {
      const auto digit = static_cast<std::uint64_t>(rest_[used] - '0');
      if (digit > max || value > (max - digit) / 10) return std::nullopt;
      value = value * 10 + digit;
    }
    if (used == 0) return std::nullopt;
    rest_.remove_prefix(used);
    return value;
  }

  // The same after one optional "+", the form of the command line's and the
  // documents' numbers. Nothing is taken when there is no number.
  constexpr std::optional<std::uint64_t> decimal(
      std::uint64_t max = std::numeric_limits<std::uint64_t>::max()) {
    TextCursor after = *this;
    after.skip('+');
    const auto value = after.number(max);
    if (value) *this = after;
    return value;
  }

  // A decimal after one optional "+" or "-", worth `min` to `max`. Nothing is
  // taken when there is no number or it lies outside.
  constexpr std::optional<std::int64_t> signed_decimal(
      std::int64_t min = std::numeric_limits<std::int64_t>::min(),
      std::int64_t max = std::numeric_limits<std::int64_t>::max()) {
    TextCursor after = *this;
    const bool negative = after.skip('-');
    if (!negative) after.skip('+');
    // The magnitude's bound, unsigned so that the most negative value fits.
    const std::uint64_t limit = negative ? (min < 0 ? 0 - static_cast<std::uint64_t>(min) : 0)
                                         : (max > 0 ? static_cast<std::uint64_t>(max) : 0);
    const auto magnitude = after.number(limit);
    if (!magnitude) return std::nullopt;
    const auto value = static_cast<std::int64_t>(negative ? 0 - *magnitude : *magnitude);
    if (value < min || value > max) return std::nullopt;
    *this = after;
    return value;
  }

 private:
  std::string_view rest_;
};

}  // namespace zav_portable
