// The key-and-value rule: where the value starts.
#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "zav-launcher/report/scrub/scrub.h"
#include "zav-launcher/report/scrub/scrub_key_value.h"
#include "zav-launcher/report/scrub/scrub_scan.h"

namespace zav_launcher::scrub {

// Decides where a key's value begins once its name is closed, and finds the end of values that
// fill a line or an indented block. value_start tries its forms in order, from an explicit
// separator down to a mere blank, and the first that fits wins, so moving a branch changes which
// form claims a text. Weaker forms set needs_credential, so that ordinary words after a key are
// not taken on position alone. Helpers read ahead in t_ and back in out_, which must still end
// just before the name. The extent of an indented block is remembered in walk_.
std::optional<KeyValue::ValueStart> KeyValue::value_start(const KeyName& name, std::size_t p,
                                                          bool quoted) const {
  const Key& key = name.key;
  const std::size_t after_name = p;
  p = skip_blanks(t_, p);
  const bool blank = p > after_name;
  ValueStart start;
  if (const KeySeparator found = separator_at(p); found.length != 0) {
    start.separator = found.kind;
    start.at = skip_blanks(t_, p + found.length);
    // Headers and cookies keep their own grammar.
    start.whole_line = !name.flag && !quoted && key.kind != KeyKind::kAuthorization &&
                       key.kind != KeyKind::kCookie && key.kind != KeyKind::kBearer &&
                       starts_its_line();
    lines_after_separator(start);
  } else if (const std::size_t length = std::max(encoded_length(p, "3d"), encoded_length(p, "3a"));
             length != 0) {
    // "%3d" and "%3a" are "=" and ":" in percent-encoding. One place can hold only one of them, so
    // the larger length is the one that matched.
    start.encoded = true;
    start.at = skip_blanks(t_, p + length);
  } else if (quoted && p < t_.size() && t_[p] == ',' && setter_argument() &&
             !quote_at(skip_blanks(t_, p + 1)).empty()) {
    // A setter's name and value: `user_pref("x.authToken", "V")`,
    // `PlayerPrefs.SetString("refreshToken", "V")`.
    start.at = skip_blanks(t_, p + 1);
    // A password may be an ordinary word, so its name is enough; under another key the argument
    // must look like a credential.
    start.needs_credential = !names_a_password(key);
  } else if (const auto field = value_field(p); field && (quoted || blank)) {
    start.at = *field;  // `key="DbPassword" value=V`, `<password value="V"/>`
  } else if (const auto next = indented_next_line(t_, p); next && named_by_name_field()) {
    // "- name: API_TOKEN" and on the next line "  value: V"
    const auto next_field = value_field(*next);
    // Stops here instead of trying the later branches: the next line is not this entry's value.
    if (!next_field) return std::nullopt;
    start.at = *next_field;
  } else if (name.flag && (blank || (p < t_.size() && t_[p] == ','))) {
    // The comma serves argument lists such as `["--password", "V"]`. After a trailing blank at the
    // end of the text, start.at equals t_.size(), so it must be checked before it is read.
    start.at = p < t_.size() && t_[p] == ',' ? skip_blanks(t_, p + 1) : p;
    if (start.at < t_.size() && t_[start.at] == '-') return std::nullopt;  // the next flag
  } else if (key.kind == KeyKind::kBearer && key.whole && blank && p < t_.size() &&
             is_word(t_[p])) {
    start.at = p;
  } else if (blank && (!quote_at(p).empty() || matches_at(t_, p, kScrubbed, false)) &&
             takes_quoted_value_after_blank(key)) {
    // rcon_password "V", as game servers' configurations write it; netrc's
    // password "V"; a token in quotes when it looks like one; the same
    // with the name in quotes too ("password"\t\t"V").
    start.at = p;
    start.needs_credential = !names_a_password(key);
  } else if (key.whole && blank && !quoted && qualifies_key(name.from, name.end) &&
             matches_at(t_, p, "key", true) && blank_length(t_, p + 3) != 0) {
    start.at = skip_blanks(t_, p + 3);  // "secret key V"
    start.needs_credential = true;
  } else if (const std::size_t data = blank && !quoted && !name.flag ? registry_type_end(p) : 0;
             data != 0) {
    // Windows' registry listings print name, type and data on one line, and the data may contain
    // blanks, so it runs on as a whole line.
    start.at = data;
    start.whole_line = true;
  } else if (blank && !quoted && !name.flag && console_setting(name) && console_value_at(p)) {
    // A game console's setting and its value ("rcon_password V; rcon
    // status", "] sv_password V", "ServerPassword V"), wherever it stands.
    start.at = p;
  } else if (blank && !quoted && !name.flag && p < t_.size() && is_ascii_alnum(t_[p]) &&
             starts_its_line() && one_word_to_line_end(p)) {
    // A configuration's directive and its one word ("requirepass V",
    // "masterauth V"), when the word looks like a credential.
    start.at = p;
    start.needs_credential = true;
  } else if (key.whole && blank && !quoted &&
             (key.index == kBasic || kKeyWords[key.index].spaced)) {
    start.at = p;
    // Prose also puts words after these keys, so the blank alone proves nothing.
    start.needs_credential = true;
  } else {
    return std::nullopt;
  }
  return start;
}

bool KeyValue::starts_its_line() const {
  std::size_t k = out_.size();
  while (k > 0 && (out_[k - 1] == ' ' || out_[k - 1] == '\t')) --k;
  // Steps over one list marker, as in "- password: V". The second test asks for a blank after the
  // hyphen, so a hyphen touching the name is not taken for a marker.
  if (k > 0 && out_[k - 1] == '-' && k < out_.size()) {
    --k;
    while (k > 0 && (out_[k - 1] == ' ' || out_[k - 1] == '\t')) --k;
  }
  return k == 0 || out_[k - 1] == '\n' || out_[k - 1] == '\r';
}

std::size_t KeyValue::registry_type_end(std::size_t p) const {
  if (!matches_at(t_, p, "REG_", false)) return 0;
  std::size_t k = p + 4;
  while (k < t_.size() && k - p < 24 && (is_ascii_upper(t_[k]) || t_[k] == '_')) ++k;
  // At least one character must follow "REG_" and a blank must follow the type. Zero can mean "no
  // type" because a real result lies beyond p + 4.
  if (k == p + 4 || blank_length(t_, k) == 0) return 0;
  return skip_blanks(t_, k);
}

bool KeyValue::console_setting(const KeyName& name) const {
  const Key& key = name.key;
  const std::string_view word = kKeyWords[key.index].word;
  // The name must be longer than its key word and end with it: "rcon_password" qualifies, while
  // "password" alone is too likely to be prose.
  if (key.whole || key.judged || !kKeyWords[key.index].anywhere) return false;
  const std::string_view text = std::string_view(t_).substr(name.from, name.end - name.from);
  return text.size() > word.size() && ends_with_ignoring_case(text, word);
}

bool KeyValue::console_value_at(std::size_t p) const {
  if (p >= t_.size() || stop_length_at(t_, p) != 0 || !quote_at(p).empty()) return false;
  constexpr std::string_view kNoValueStart = "/#([{<=-:`";
  if (kNoValueStart.find(t_[p]) != std::string_view::npos) return false;
  std::size_t end = p;
  while (end < t_.size() && is_ascii_lower(t_[end])) ++end;
  // A run of small letters that goes on with a digit, a capital or a sign is no plain word:
  // "hunter2" stops at "2" and is accepted at once. Only a purely lower-case word goes on to the
  // list below.
  if (end < t_.size() && (is_ascii_alnum(t_[end]) || stop_length_at(t_, end) == 0)) return true;
  const std::string_view word = std::string_view(t_).substr(p, end - p);
  constexpr std::array<std::string_view, 17> kReports = {
      "is",   "was",     "not",     "set",   "for",   "from",     "to",  "of",   "empty",
      "none", "missing", "invalid", "unset", "field", "required", "has", "value"};
  // Keeps reports such as "rcon_password changed" or "rcon_password is" from losing their next
  // word.
  return !word.ends_with("ed") &&
         std::find(kReports.begin(), kReports.end(), word) == kReports.end();
}

bool KeyValue::setter_argument() const {
  std::string_view left(out_);
  const std::size_t quote = left.find_last_not_of("\"'");
  // Without a quote right before the name, or with nothing but quotes in out_, there is no call to
  // read.
  if (quote == std::string_view::npos || quote + 1 == left.size()) return false;
  left = left.substr(0, quote + 1);
  while (!left.empty() && (left.back() == ' ' || left.back() == '\t')) left.remove_suffix(1);
  if (left.empty() || left.back() != '(') return false;
  left.remove_suffix(1);
  // The call's name, read back within reach, says it stores what it is given.
  constexpr std::size_t kLongestCallName = 48;
  std::size_t from = left.size();
  while (from > 0 && left.size() - from < kLongestCallName &&
         (is_ascii_alnum(left[from - 1]) || left[from - 1] == '_' || left[from - 1] == '.')) {
    --from;
  }
  const std::string_view call = left.substr(from);
  // A verb counts anywhere in the call's name and in either case, so "PlayerPrefs.SetString"
  // matches through "Set". A parenthesis with no name before it matches nothing.
  for (std::string_view verb : {"set", "pref", "put", "store", "save", "write"}) {
    for (std::size_t k = 0; k + verb.size() <= call.size(); ++k) {
      if (matches_at(call, k, verb, true)) return true;
    }
  }
  return false;
}

// Lets a value hold blanks and other stops, but ends it where another pair or key begins. last
// trails end so that closing blanks stay out: in "correct horse", two blanks, then "user=bob", the
// blank at 13 is followed by a pair and the result is 13.
std::size_t KeyValue::whole_line_end(std::size_t value) const {
  std::size_t end = value;
  std::size_t last = value;
  while (end < t_.size() && line_break_length(t_, end) == 0) {
    if (const std::size_t stop = stop_length_at(t_, end); stop != 0) {
      const std::size_t next = skip_blanks(t_, end + stop);
      if (pair_at(next) || names_a_key_with_value(next)) break;
      if (blank_length(t_, end) == 0) last = end + stop;
      end += stop;
      continue;
    }
    ++end;
    last = end;
  }
  return last;
}

bool KeyValue::pair_at(std::size_t at) const {
  constexpr std::size_t kLongestPairName = 64;
  std::size_t k = at;
  while (k < t_.size() && k - at < kLongestPairName) {
    if (is_name(t_[k])) {
      // Single spaces inside a name are allowed, so "User Id=bob" is seen as a pair from its first
      // word; two in a row end the name.
      ++k;
    } else if (t_[k] == ' ' && k > at && k + 1 < t_.size() && is_name(t_[k + 1])) {
      ++k;
    } else {
      break;
    }
  }
  return k > at && separator_length(skip_blanks(t_, k)) != 0;
}

bool KeyValue::one_word_to_line_end(std::size_t from) const {
  std::size_t k = from;
  while (k < t_.size() && stop_length_at(t_, k) == 0) ++k;
  // A blank after the word makes this false, even at the end of the line.
  return k == t_.size() || line_break_length(t_, k) != 0;
}

// Besides the spelling, the place in kKeyWords counts: entries before kPasswordWords are
// passwords, so the table's order must be kept.
bool KeyValue::names_a_password(const Key& key) {
  const std::string_view word = kKeyWords[key.index].word;
  return key.kind == KeyKind::kPass || word.starts_with("pass") || word.starts_with("pw") ||
         key.index < kPasswordWords;
}

// Bearer and Basic have branches of their own in value_start, and a "pass" after a dot or a
// camel-case step is too weak for this form.
bool KeyValue::takes_quoted_value_after_blank(const Key& key) {
  return !(key.kind == KeyKind::kPass && key.inner_pass) && key.kind != KeyKind::kBearer &&
         key.index != kBasic;
}

void KeyValue::lines_after_separator(ValueStart& start) const {
  if (const auto next = indented_next_line(t_, start.at)) {
    start.at = *next;
    return;
  }
  std::size_t marker = start.at;
  if (marker < t_.size() && t_[marker] == '\\') {
    // A backslash continues the line only if a line break follows directly; otherwise line equals
    // marker + 1 and the backslash stays part of the value.
    const std::size_t line = marker + 1 + line_break_length(t_, marker + 1);
    const std::size_t value = skip_blanks(t_, line);
    if (line > marker + 1 && value < t_.size() && line_break_length(t_, value) == 0) {
      start.at = value;
    }
    return;
  }
  if (marker >= t_.size() || (t_[marker] != '|' && t_[marker] != '>')) return;
  ++marker;
  // YAML's block marks may carry indentation and chomping signs, as in "|2-"; up to three are
  // read. If anything else follows on the line, start.at stays on the mark as an ordinary value.
  while (marker < t_.size() && marker - start.at < 4 &&
         (t_[marker] == '-' || t_[marker] == '+' || is_ascii_digit(t_[marker]))) {
    ++marker;
  }
  const auto first = indented_next_line(t_, skip_blanks(t_, marker));
  if (!first) return;
  start.at = *first;
  start.end = indented_lines_end(*first);
}

std::size_t KeyValue::indented_lines_end(std::size_t from) const {
  std::size_t line = from;
  while (line > 0 && (t_[line - 1] == ' ' || t_[line - 1] == '\t')) --line;
  const std::size_t indent = from - line;
  Memo& run = walk_.indented_lines;
  // A later key inside the same block would walk the same lines again. With an equal indent and a
  // start within the remembered run, its end is the answer already.
  if (walk_.indent == indent && from >= run.from && from <= run.end) return run.end;
  std::size_t end = line_end(from);
  // end_of_indent returns the line's own start when the line is outside the block, which ends the
  // loop, also at the end of the text.
  for (line = end + line_break_length(t_, end); line < end_of_indent(line, indent);
       line = end + line_break_length(t_, end)) {
    end = line_end(line + indent);
  }
  run = {from, end};
  walk_.indent = indent;
  return end;
}

std::size_t KeyValue::end_of_indent(std::size_t line, std::size_t indent) const {
  std::size_t k = line;
  while (k < t_.size() && k - line < indent && (t_[k] == ' ' || t_[k] == '\t')) ++k;
  // The second test covers an indent of zero, which would otherwise accept all lines and never
  // stop at the text's end. Deeper lines still belong to the block, while a line of blanks closes
  // it.
  if (k - line < indent || k == line) return line;
  const std::size_t text = skip_blanks(t_, k);
  return text == t_.size() || line_break_length(t_, text) != 0 ? line : k;
}

bool KeyValue::qualifies_key(std::size_t name, std::size_t name_end) const {
  for (std::string_view word : kKeyQualifiers) {
    if (name_end - name == word.size() && matches_at(t_, name, word, true)) return true;
  }
  return false;
}

// Reads past an optional comma, the word with matching quotes or none, and the separator, and
// returns where the value starts. In `, "value": "V"` p goes from 0 to 2, 3, 8 and 9, and the
// result is 11. "valueOf=" fails, as "O" is no separator.
std::optional<std::size_t> KeyValue::value_field(std::size_t p) const {
  if (p < t_.size() && t_[p] == ',') p = skip_blanks(t_, p + 1);
  const std::string_view open = quote_at(p);
  p += open.size();
  if (!matches_at(t_, p, "value", true)) return std::nullopt;
  p += 5;
  if (!open.empty()) {
    if (!matches_at(t_, p, open, false)) return std::nullopt;
    p += open.size();
  }
  p = skip_blanks(t_, p);
  if (p >= t_.size() || (t_[p] != '=' && t_[p] != ':')) return std::nullopt;
  return skip_blanks(t_, p + 1);
}

}  // namespace zav_launcher::scrub
