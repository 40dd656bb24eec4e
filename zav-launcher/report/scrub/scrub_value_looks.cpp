#include "zav-launcher/report/scrub/scrub_value_looks.h"

#include <string_view>

#include "zav-launcher/report/scrub/scrub_scan.h"

namespace zav_launcher::scrub {
bool ValueLooks::is_measure(std::size_t from, std::size_t end) const {
  std::size_t k = from;
  while (k < end && (is_ascii_digit(t_[k]) || t_[k] == '.')) ++k;
  if (k == from || !is_ascii_digit(t_[from])) return false;
  const std::size_t unit = k;
  while (k < end && (is_ascii_upper(t_[k]) || is_ascii_lower(t_[k]))) ++k;
  return k == end && k - unit <= 3;
}

bool ValueLooks::looks_like_quoted_credential(std::size_t value, std::size_t end) const {
  const std::string_view quote = quote_at(value);
  value += quote.size();
  if (end - value >= quote.size() && matches_at(t_, end - quote.size(), quote, false)) {
    end -= quote.size();
  }
  if (end < value + 6) return false;
  bool digit = false, camel = false;
  // Capitalised words of letters name a thing ("'GameSession'"), however
  // many: a credential holds a digit or a step no name takes.
  bool words = is_ascii_upper(t_[value]);
  for (std::size_t k = value; k < end; ++k) {
    if (!is_token(t_[k])) return false;
    digit = digit || is_ascii_digit(t_[k]);
    camel = camel || (k > value && is_ascii_upper(t_[k]) && is_ascii_lower(t_[k - 1]));
    words = words && zav_portable::is_ascii_alpha(t_[k]) &&
            !(is_ascii_upper(t_[k]) && (k + 1 == end || !is_ascii_lower(t_[k + 1])));
  }
  return digit || (camel && !words);
}

bool ValueLooks::looks_like_key_value(std::size_t value, std::size_t end) const {
  if (const std::string_view quote = quote_at(value); !quote.empty()) {
    value += quote.size();
    if (end - value >= quote.size() && matches_at(t_, end - quote.size(), quote, false)) {
      end -= quote.size();
    }
  }
  if (end <= value) return false;
  std::size_t groups = 0;
  std::size_t group = 0;
  bool product_key = true;
  bool digit_then_letter = false, digit = false, upper = false, lower = false;
  for (std::size_t k = value; k < end; ++k) {
    const char c = t_[k];
    if (c == '-') {
      product_key = product_key && group >= 4 && group <= 8;
      ++groups;
      group = 0;
    } else if (is_ascii_alnum(c)) {
      ++group;
    } else if (c != '_' && c != '.' && c != '+' && c != '/' && c != '=' && c != '~') {
      return false;
    } else {
      product_key = false;
    }
    digit_then_letter = digit_then_letter || (k > value && is_ascii_digit(t_[k - 1]) &&
                                              (is_ascii_upper(c) || is_ascii_lower(c)));
    digit = digit || is_ascii_digit(c);
    upper = upper || is_ascii_upper(c);
    lower = lower || is_ascii_lower(c);
  }
  if (product_key && groups >= 2 && group >= 4 && group <= 8) return true;
  const std::size_t length = end - value;
  return (length >= 8 && digit_then_letter) || (length >= 20 && digit && upper && lower);
}

bool ValueLooks::looks_like_signature(std::size_t value, std::size_t end) {
  if (const std::string_view quote = quote_at(value); !quote.empty()) {
    value += quote.size();
    if (end - value >= quote.size() && matches_at(t_, end - quote.size(), quote, false)) {
      end -= quote.size();
    }
  }
  if (end < value || end - value < 16) return false;
  const ValueRun& run = signature_run(value);
  if (run.end < end) return false;
  return after(run.last_digit, value) ||
         (after(run.last_upper, value) && after(run.last_lower, value));
}

bool ValueLooks::looks_like_credential(std::size_t value, std::size_t end) {
  if (end - value < 6 || !is_ascii_alnum(t_[value])) return false;
  const ValueRun& run = value_run(value, false);
  if (run.end < end) return true;  // quoted or longer: not a plain word
  // A sentence's full stop, "!" or "?" after it ("password S3cret."): the
  // word before them decides, and they go with it.
  std::size_t core = end;
  while (core > value && (t_[core - 1] == '.' || t_[core - 1] == '!' || t_[core - 1] == '?')) {
    --core;
  }
  if (core < end) {
    return core - value >= 6 && is_ascii_alnum(t_[core - 1]) && !after(run.last_colon, value) &&
           !after(run.last_inner_equals, value) && !after(run.last_bracket, value + 1) &&
           (after(run.last_digit, value) || after(run.last_camel, value));
  }
  // A word that ends a clause ("found:") or a pair of its own ("count=4").
  if (!is_ascii_alnum(t_[end - 1]) && t_[end - 1] != '=') return false;
  if (after(run.last_colon, value) || after(run.last_inner_equals, value)) return false;
  // Nor one that holds a replacement, which may have taken such signs with
  // it: the second scrub must decide as the first did.
  if (after(run.last_bracket, value + 1)) return false;
  return after(run.last_digit, value) || after(run.last_sign, value) ||
         after(run.last_camel, value);
}

}  // namespace zav_launcher::scrub
