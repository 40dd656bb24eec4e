// The key-and-value rule: where the value ends.
#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "zav-launcher/report/scrub/scrub.h"
#include "zav-launcher/report/scrub/scrub_key_value.h"
#include "zav-launcher/report/scrub/scrub_scan.h"

namespace zav_launcher::scrub {

// Cases run from the most particular spelling to the plainest: a triple quote also begins like a
// plain quote, and "hex:" data would otherwise be read as an ordinary run. Replacements, private
// blocks and registry data return at once; the later forms set `end`, which a cookie's further
// pairs may still extend.
std::size_t KeyValue::value_end_at(std::size_t value, const ValueStart& start, const Key& key) {
  const bool encoded = start.encoded;
  const char separator = start.separator;
  if (matches_at(t_, value, kScrubbed, false)) return value + kScrubbed.size();
  if (const auto block = private_block_end(value)) return *block;
  if (const auto hex = registry_hex_end(value)) return *hex;
  std::size_t end = 0;
  if (const auto triple = triple_quoted_end(value, key, start)) {
    end = *triple;
  } else if (const std::string_view quote = quote_at(value); !quote.empty()) {
    end = quoted_end(value, quote);
  } else if (const std::size_t length = encoded ? encoded_length(value, "22") : 0; length != 0) {
    // The closing quote has to be spelled as the opening one. With a length of 3, "%22abc%22"
    // finds its close at offset 6 and ends at 9; without a close the value takes the rest of its
    // line.
    const std::size_t close = t_.find(t_.substr(value, length), value + length);
    end = close == std::string::npos ? line_end(value) : close + length;
  } else if (t_[value] == '{' && separator == '=') {
    end = braced_end(value);
  } else if (start.whole_line) {
    end = before_closing_brackets(value, whole_line_end(value));
  } else {
    end = before_closing_brackets(value, value_run(value, encoded).end);
    // An empty run stops here, before a scheme or a cookie's pairs could be looked for behind it.
    if (end == value) return value;
    // A word after a key without a separator is judged alone: a scheme
    // there ("password Bearer") takes no credential, whatever a second
    // scrub finds after it.
    if (!start.needs_credential) end = past_scheme(value, end, encoded, key.kind);
  }
  if (key.kind == KeyKind::kCookie) end = later_pairs(end, ';');
  return end;
}

std::optional<std::size_t> KeyValue::triple_quoted_end(std::size_t value, const Key& key,
                                                       const ValueStart& start) const {
  if (key.judged || key.kind == KeyKind::kSignature || start.needs_credential ||
      start.separator != '=') {
    return std::nullopt;
  }
  for (std::string_view triple : {"\"\"\"", "'''"}) {
    if (!matches_at(t_, value, triple, false)) continue;
    // The search starts behind the opening quotes so that they cannot close themselves. An
    // unclosed string goes only to the end of its first line, which keeps the following text.
    const std::size_t close = t_.find(triple, value + 3);
    return close == std::string::npos ? line_end(value) : close + 3;
  }
  return std::nullopt;
}

// `k` reads ahead over commas and continued lines while `end` stays just behind the last digit, so
// a trailing comma is not part of the value: "hex:01," ends at offset 6.
std::optional<std::size_t> KeyValue::registry_hex_end(std::size_t value) const {
  if (!matches_at(t_, value, "hex", true)) return std::nullopt;
  std::size_t k = value + 3;
  if (k < t_.size() && t_[k] == '(') {  // "hex(2):", "hex(7):", "hex(b):"
    // The bound admits at most two digits; a third one fails the test for ")".
    ++k;
    while (k < t_.size() && k - value < 6 && is_ascii_hex_digit(t_[k])) ++k;
    if (k == t_.size() || t_[k] != ')') return std::nullopt;
    ++k;
  }
  if (k == t_.size() || t_[k] != ':') return std::nullopt;
  std::size_t end = ++k;
  while (k < t_.size()) {
    if (is_ascii_hex_digit(t_[k])) {
      end = ++k;
    } else if (t_[k] == ',') {
      ++k;
    } else if (t_[k] == '\\' && t_[k - 1] == ',' && line_break_length(t_, k + 1) != 0) {
      k = skip_blanks(t_, k + 1 + line_break_length(t_, k + 1));
    } else {
      break;
    }
  }
  // `end` has not moved past the colon, so the caller reads the text as another form of value.
  if (t_[end - 1] == ':') return std::nullopt;  // no byte
  return end;
}

// "YES)" gives up its bracket and ends at 3, while "f(x)" keeps it because of the "(" inside. A
// value of closing brackets alone stays whole, as nothing would be left of it.
std::size_t KeyValue::before_closing_brackets(std::size_t value, std::size_t end) const {
  constexpr std::size_t kLongestBracketedValue = 256;
  std::size_t k = end;
  while (k > value && (t_[k - 1] == ')' || t_[k - 1] == ']')) --k;
  if (k == end || k == value || k - value > kLongestBracketedValue) return end;
  const std::string_view inside = std::string_view(t_).substr(value, k - value);
  return inside.find_first_of("([") == std::string_view::npos ? k : end;
}

// Gives `end` back unchanged unless a scheme is followed by a credential on the same line or on an
// indented next one.
std::size_t KeyValue::past_scheme(std::size_t value, std::size_t end, bool encoded, KeyKind kind) {
  if (end == t_.size()) return end;
  bool scheme = false;
  for (std::string_view known : kSchemes) {
    scheme = scheme || (end - value == known.size() && matches_at(t_, value, known, true));
  }
  const bool any_scheme = kind == KeyKind::kAuthorization && is_scheme_word(value, end);
  if (!scheme && !any_scheme) return end;
  std::size_t credential = 0;
  if (t_[end] == ' ' || t_[end] == '\t') {
    credential = skip_blanks(t_, end);
  } else if (const auto next = indented_next_line(t_, end)) {
    credential = *next;
  } else {
    return end;
  }
  if (credential >= t_.size() || stop_length_at(t_, credential) != 0) return end;
  // "Authorization: X password: V": a further key is no credential, nor
  // is a pair after a scheme whose credential is one token
  // ("token_type=Bearer headers={...}").
  if (key_with_separator_at(credential) || (scheme && names_a_pair(credential)) ||
      (scheme && names_a_key_with_value(credential))) {
    return end;
  }
  const std::size_t credential_end = value_run(credential, encoded).end;
  // "Basic" and "Bearer" take one run; another scheme also takes its comma-separated parameters.
  return scheme ? credential_end : later_pairs(credential_end, ',');
}

// A replaced value counts like a quoted one, so a second scrub does not take the key word itself
// for the credential.
bool KeyValue::names_a_key_with_value(std::size_t at) const {
  std::size_t end = at;
  while (end < t_.size() && is_name(t_[end])) ++end;
  if (end == at || blank_length(t_, end) == 0) return false;
  const auto key = key_in_name(t_, at, end, ' ');
  const std::size_t value = skip_blanks(t_, end);
  // Its quoted value may have been replaced already.
  return key && !key->judged &&
         (!quote_at(value).empty() || matches_at(t_, value, kScrubbed, false));
}

// "a=b" is a pair; "abc=" at the end of the text and "abc==" are not.
bool KeyValue::names_a_pair(std::size_t at) const {
  std::size_t end = at;
  while (end < t_.size() && is_name(t_[end])) ++end;
  const std::size_t length = separator_length(end);
  if (end == at || length == 0) return false;
  const std::size_t value = end + length;
  return value < t_.size() && t_[value] != '=' && stop_length_at(t_, value) == 0;
}

bool KeyValue::is_scheme_word(std::size_t from, std::size_t end) const {
  if (!is_ascii_upper(t_[from]) && !is_ascii_lower(t_[from])) return false;
  for (std::size_t k = from; k < end; ++k) {
    if (!is_ascii_alnum(t_[k]) && t_[k] != '-') return false;
  }
  return true;
}

bool KeyValue::cookie_pair_at(std::size_t at) const {
  std::size_t equals = at;
  while (equals < t_.size() && is_token(t_[equals]) && t_[equals] != '=') ++equals;
  return equals > at && equals < t_.size() && t_[equals] == '=';
}

// `end` moves only past complete pairs, so a separator with no pair behind it stays in the text:
// from offset 0, "; a=1; b" ends at 5.
std::size_t KeyValue::later_pairs(std::size_t end, char separator) {
  while (end < t_.size() && t_[end] == separator) {
    const std::size_t name = skip_blanks(t_, end + 1);
    if (!cookie_pair_at(name)) break;
    std::size_t equals = name;
    while (t_[equals] != '=') ++equals;
    const std::size_t value = equals + 1;
    if (value < t_.size() && t_[value] == '"') {
      end = quoted_end(value, "\"");
      // A quote without an end is stepped over alone.
      if (end == value) end = value + 1;
    } else if (value < t_.size() && t_[value] == '{') {
      end = braced_end(value);  // "Password={b;c}"
    } else {
      // An empty value still moves `end` past its "=", so the pairs after it are reached.
      end = std::max(value, value_run(value, false).end);
    }
  }
  return end;
}

}  // namespace zav_launcher::scrub
