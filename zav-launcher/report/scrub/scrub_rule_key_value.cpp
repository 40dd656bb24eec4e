// A name that holds a key word, and its value wherever it is written: whether
// the value is a secret.
#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "zav-launcher/report/scrub/scrub.h"
#include "zav-launcher/report/scrub/scrub_key_value.h"
#include "zav-launcher/report/scrub/scrub_rules.h"
#include "zav-launcher/report/scrub/scrub_scan.h"

namespace zav_launcher::scrub {

bool KeyValue::key_and_value() {
  const auto name = key_name();
  if (!name) return false;
  std::size_t p = name->end;
  bool quoted = false;
  if (const std::optional<bool> block = inline_credentials(*name)) return *block;
  if (const std::optional<bool> element = closing_of_name(name->key, p, quoted)) return *element;
  const auto start = value_start(*name, p, quoted);
  if (!start) return false;
  return take_value(*name, *start);
}

bool KeyValue::take_value(const KeyName& name, const ValueStart& start) {
  const Key& key = name.key;
  const std::size_t value = start.at;
  if (value >= t_.size() || (stop_length_at(t_, value) != 0 && quote_at(value).empty())) {
    return false;
  }
  if (line_break_length(t_, value) != 0) return false;
  // "Enter password: Authorization: V": the value is the next key's; a
  // block's lines are its key's whatever they hold.
  // A cookie header's first cookie is one of its pairs, whatever its name:
  // the header's value is every pair.
  if (!start.end && quote_at(value).empty() &&
      ((key_with_separator_at(value) && !(key.kind == KeyKind::kCookie && cookie_pair_at(value))) ||
       (!start.whole_line && password_tool_at(t_, value)))) {
    copy_until(value);
    return true;
  }
  const std::size_t value_end = start.end ? *start.end : value_end_at(value, start, key);
  if (value_end == value) return false;
  // `key="DbPassword" value="V"`, `key=DbPassword value=V`, `<entry
  // key="smtp.password">V</entry>`: the value is itself the name of what
  // the next field or the element holds, so the walk goes on inside it.
  if (const auto name_value = key.whole && kKeyWords[key.index].word == "key"
                                  ? named_value(value, value_end)
                                  : std::nullopt) {
    copy_until(*name_value);
    return true;
  }
  if (!is_secret_value(key, start, value, value_end)) return false;
  copy_until(value);
  replace_until(value_end);
  return true;
}

bool KeyValue::is_secret_value(const Key& key, const ValueStart& start, std::size_t value,
                               std::size_t value_end) {
  if (key.inner_pass && is_measure(value, value_end)) return false;
  if (matches_at(t_, value, kScrubbed, false)) return true;
  // A boolean says whether there is a secret ("PasswordProtected=False"),
  // a binding names a key of the keyboard or pad ("Key=SpaceBar").
  if (is_boolean(value, value_end)) return false;
  if (kKeyWords[key.index].word == "key" && (key.whole || key.judged) &&
      names_a_binding(value, value_end)) {
    return false;
  }
  if (start.needs_credential &&
      !(quote_at(value).empty() ? looks_like_credential(value, value_end)
                                : looks_like_quoted_credential(value, value_end))) {
    return false;
  }
  if (key.judged && !looks_like_key_value(value, value_end)) return false;
  return key.kind != KeyKind::kSignature || looks_like_signature(value, value_end);
}

bool KeyValue::is_boolean(std::size_t value, std::size_t end) const {
  const std::string_view word = std::string_view(t_).substr(value, end - value);
  for (std::string_view boolean : {"true", "false", "yes", "no"}) {
    if (zav_portable::ascii_equal_ignoring_case(word, boolean)) return true;
  }
  return false;
}

bool KeyValue::names_a_binding(std::size_t value, std::size_t end) const {
  if (end == value || !is_ascii_upper(t_[value])) return false;
  // A scheme is judged with what follows it, which a second scrub may
  // read otherwise: never a binding.
  for (std::string_view scheme : kSchemes) {
    if (end - value == scheme.size() && matches_at(t_, value, scheme, true)) return false;
  }
  bool digits = false, lower = false;
  for (std::size_t k = value + 1; k < end; ++k) {
    const char c = t_[k];
    if (is_ascii_digit(c)) {
      digits = true;
    } else if (is_ascii_lower(c)) {
      lower = true;
    } else if (!(is_ascii_upper(c) || (c == '_' && k + 1 < end && is_ascii_upper(t_[k + 1])))) {
      return false;
    }
  }
  // A letter key alone ("Key=W"), a capital and digits ("F5"), words.
  return digits ? !lower && end - value <= 3 : lower || end - value == 1;
}

std::optional<std::size_t> KeyValue::named_value(std::size_t value, std::size_t value_end) const {
  const std::string_view quote = quote_at(value);
  std::size_t from = value;
  std::size_t end = value_end;
  if (!quote.empty()) {
    if (value_end - value <= 2 * quote.size() ||
        !matches_at(t_, value_end - quote.size(), quote, false)) {
      return std::nullopt;
    }
    from += quote.size();
    end -= quote.size();
  }
  // The next field, or a replacement that may have taken it with its value.
  std::size_t next = skip_blanks(t_, value_end);
  const bool replaced_field = matches_at(
      t_, next < t_.size() && t_[next] == ',' ? skip_blanks(t_, next + 1) : next, kScrubbed, false);
  const bool next_field =
      (value_field(next) || replaced_field) && (!quote.empty() || value_end < t_.size());
  const bool element_text = !quote.empty() && value_end < t_.size() && t_[value_end] == '>';
  if (!(next_field || element_text) || !names_only(from, end)) return std::nullopt;
  return from;
}

bool KeyValue::names_only(std::size_t from, std::size_t end) const {
  while (from < end) {
    if (matches_at(t_, from, kScrubbed, false)) {
      from += kScrubbed.size();
    } else if (is_name(t_[from])) {
      ++from;
    } else {
      return false;
    }
  }
  return true;
}

bool key_and_value(SecretWalk& walk) { return KeyValue(walk).key_and_value(); }

}  // namespace zav_launcher::scrub
