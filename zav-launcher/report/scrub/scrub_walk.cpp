#include "zav-launcher/report/scrub/scrub_walk.h"

#include <algorithm>

#include "zav-launcher/report/scrub/scrub.h"
#include "zav-launcher/report/scrub/scrub_key_words.h"
#include "zav-launcher/report/scrub/scrub_scan.h"
#include "zav-launcher/report/text_utf8.h"

namespace zav_launcher::scrub {
namespace {

constexpr std::size_t kLongestLabel = 64;

// What a signature or a credential in base64, base64url, hex or URL-encoded
// base64 is written with.
bool is_signature_char(char c) {
  return is_ascii_alnum(c) || c == '+' || c == '/' || c == '=' || c == '_' || c == '-' ||
         c == '%' || c == '~' || c == '.';
}

}  // namespace

SecretWalk::SecretWalk(std::string_view source) : text(decode_utf8_lossy(source)) {
  out.reserve(text.size());
}

void WalkView::copy_until(std::size_t end) {
  out_.append(t_, i_, end - i_);
  i_ = end;
}

void WalkView::replace_until(std::size_t end) {
  out_ += kScrubbed;
  i_ = end;
}

std::optional<std::size_t> WalkView::private_label_end(std::size_t label) const {
  std::size_t k = label;
  while (k < t_.size() && k - label < kLongestLabel &&
         (is_ascii_upper(t_[k]) || is_ascii_digit(t_[k]) || t_[k] == ' ')) {
    ++k;
  }
  if (k == t_.size() || t_[k] != '-') return std::nullopt;
  const std::string_view words = std::string_view(t_).substr(label, k - label);
  if (words.find("PRIVATE") == std::string_view::npos &&
      words.find("SECRET") == std::string_view::npos) {
    return std::nullopt;
  }
  return k;
}

std::optional<std::size_t> WalkView::private_block_end(std::size_t pos) const {
  std::size_t dashes = 0;
  while (pos + dashes < t_.size() && t_[pos + dashes] == '-' && dashes < 5) ++dashes;
  if (dashes < 4) return std::nullopt;  // SSH2 keys use four
  std::size_t label = skip_blanks(t_, pos + dashes);
  if (!matches_at(t_, label, "BEGIN ", false)) return std::nullopt;
  const auto k = private_label_end(label + 6);
  if (!k) return std::nullopt;
  std::size_t body = *k;
  while (body < t_.size() && t_[body] == '-') ++body;
  const std::size_t end_line = t_.find("END ", body);
  if (end_line == std::string::npos) return t_.size();
  std::size_t e = end_line + 4;
  while (e < t_.size() && e - end_line < 4 + kLongestLabel &&
         (is_ascii_upper(t_[e]) || is_ascii_digit(t_[e]) || t_[e] == ' ')) {
    ++e;
  }
  while (e < t_.size() && t_[e] == '-') ++e;
  return e;
}

std::string_view WalkView::quote_at(std::size_t pos) const {
  if (pos >= t_.size()) return {};
  const std::string_view rest = std::string_view(t_).substr(pos);
  if (t_[pos] == '"' || t_[pos] == '\'') return rest.substr(0, 1);
  if (rest.starts_with("\\\"")) return rest.substr(0, 2);
  if (t_[pos] == '&') {
    for (std::string_view entity : {"&quot;", "&#34;", "&#39;", "&apos;"}) {
      if (rest.starts_with(entity)) return rest.substr(0, entity.size());
    }
  }
  return {};
}

std::size_t WalkView::encoded_length(std::size_t pos, std::string_view code) const {
  if (pos >= t_.size() || t_[pos] != '%') return 0;
  std::size_t k = pos + 1;
  for (;;) {
    if (matches_at(t_, k, code, true)) return k + 2 - pos;
    if (!matches_at(t_, k, "25", false)) return 0;
    k += 2;
  }
}

KeySeparator WalkView::separator_at(std::size_t pos) const {
  if (pos >= t_.size()) return {};
  // Assignments of make and LDIF's base64 values: ":=", "::=", "?=", "::".
  if (t_[pos] == ':') {
    if (matches_at(t_, pos, ":=", false)) return {2, '='};
    if (matches_at(t_, pos, "::=", false)) return {3, '='};
    if (matches_at(t_, pos, "::", false)) {
      // A scope between two names ("UPasswordField::OnCommit",
      // "TokenKind::Identifier") is a function's or a type's name, not a key.
      const std::size_t next = pos + 2;
      const bool scope =
          pos > 0 && is_name(t_[pos - 1]) && next < t_.size() &&
          (zav_portable::is_ascii_alpha(t_[next]) || t_[next] == '_' || t_[next] == '~');
      return scope ? KeySeparator{} : KeySeparator{2, ':'};
    }
    return {1, ':'};
  }
  if (t_[pos] == '?' && matches_at(t_, pos, "?=", false)) return {2, '='};
  if (t_[pos] == '=') return {pos + 1 < t_.size() && t_[pos + 1] == '>' ? 2u : 1u, '='};
  if (matches_at(t_, pos, "\xEF\xBC\x9A", false)) return {3, ':'};
  if (matches_at(t_, pos, "\xEF\xBC\x9D", false)) return {3, '='};
  if (t_[pos] == '\\') {
    if (matches_at(t_, pos, "\\u003d", true)) return {6, '='};
    if (matches_at(t_, pos, "\\u003a", true)) return {6, ':'};
  } else if (t_[pos] == '&') {
    for (std::string_view entity : {"&#61;", "&#x3d;", "&#x003d;", "&equals;"}) {
      if (matches_at(t_, pos, entity, true)) return {entity.size(), '='};
    }
    for (std::string_view entity : {"&#58;", "&#x3a;", "&#x003a;", "&colon;"}) {
      if (matches_at(t_, pos, entity, true)) return {entity.size(), ':'};
    }
  }
  return {};
}

bool WalkView::key_with_separator_at(std::size_t at) const {
  // Where the walk would read a key: after no name character.
  if (at >= t_.size() || !(is_ascii_alnum(t_[at]) || t_[at] == '_') ||
      (at > 0 && is_name(t_[at - 1]))) {
    return false;
  }
  std::size_t name_end = at;
  while (name_end < t_.size() && is_name(t_[name_end])) ++name_end;
  if (name_end == at) return false;
  // A weak word glued to the word before ("er12Authorization") is a key
  // only when its value looks like one's, which is never a whole next
  // pair: it is the value's own end, read alike by every scrub.
  const auto key = key_in_name(t_, at, name_end, before());
  if (!key || key->judged) return false;
  return separator_length(skip_blanks(t_, name_end)) != 0;
}

std::optional<std::size_t> WalkView::element_text_end(std::size_t value) {
  if (matches_at(t_, value, "<![CDATA[", false)) return character_data_end(value);
  // The text ends on its line, and holds no replacement unless it is one:
  // a later rule may replace a line's end, or a "<" that was not the
  // closing tag's, with what it held, and the second scrub must read the
  // same element. The next "<" or line break, and the last replacement
  // before it, serve every element that opens before it.
  if (value < walk_.next_tag.from || value > walk_.next_tag.end) {
    std::size_t k = value;
    walk_.next_tag_replacement = std::string::npos;
    for (; k < t_.size() && t_[k] != '<' && line_break_length(t_, k) == 0; ++k) {
      if (t_[k] == '[' && matches_at(t_, k, kScrubbed, false)) walk_.next_tag_replacement = k;
    }
    walk_.next_tag = {value, k};
  }
  const std::size_t close = walk_.next_tag.end;
  if (close == value || !matches_at(t_, close, "</", false)) return std::nullopt;
  const std::size_t replacement = walk_.next_tag_replacement;
  if (after(replacement, value) && !(replacement == value && close == value + kScrubbed.size())) {
    return std::nullopt;
  }
  return close;
}

std::optional<WalkView::TextSpan> WalkView::element_text_span(std::size_t value) {
  const std::size_t line_break = line_break_length(t_, value);
  if (line_break == 0) {
    const auto end = element_text_end(value);
    if (!end) return std::nullopt;
    return TextSpan{value, *end};
  }
  // The text's own line, then the closing tag after the next line's indent;
  // both lines bounded, so each start tag costs its two lines once.
  const std::size_t from = skip_blanks(t_, value + line_break);
  if (from == t_.size() || line_break_length(t_, from) != 0 || t_[from] == '<') {
    return std::nullopt;
  }
  std::size_t end = from;
  std::size_t last = from;
  bool replacement_inside = false;
  while (end < t_.size() && line_break_length(t_, end) == 0) {
    if (t_[end] == '<') return std::nullopt;
    if (t_[end] == '[' && end != from && matches_at(t_, end, kScrubbed, false)) {
      replacement_inside = true;
    }
    if (blank_length(t_, end) == 0) last = end + 1;
    ++end;
  }
  const std::size_t close = skip_blanks(t_, end + line_break_length(t_, end));
  if (end == t_.size() || !matches_at(t_, close, "</", false)) return std::nullopt;
  // As on one line: a replacement is the text only when it is all of it.
  if (replacement_inside) return std::nullopt;
  return TextSpan{from, last};
}

bool WalkView::element_value(std::size_t value) {
  const auto span = element_text_span(value);
  if (!span) return false;
  copy_until(span->from);
  replace_until(span->end);
  return true;
}
// "<password><![CDATA[V]]></password>": the section, on its line, is the
// text. The next "]]>" or line break serves every section before it.
std::optional<std::size_t> WalkView::character_data_end(std::size_t value) {
  Memo& next = walk_.section_end;
  if (value < next.from || value > next.end) {
    std::size_t k = value;
    while (k < t_.size() && line_break_length(t_, k) == 0 && !matches_at(t_, k, "]]>", false)) ++k;
    next = {value, k};
  }
  const std::size_t close = next.end + 3;
  if (!matches_at(t_, next.end, "]]>", false) || !matches_at(t_, close, "</", false)) {
    return std::nullopt;
  }
  return close;
}

std::size_t WalkView::line_end(std::size_t from) const {
  std::size_t end = from;
  while (end < t_.size() && line_break_length(t_, end) == 0) ++end;
  return end;
}

std::size_t WalkView::quoted_end(std::size_t value, std::string_view quote) const {
  std::size_t k = value + quote.size();
  if (k == t_.size()) return value;  // an opening quote at the very end
  while (k < t_.size()) {
    if (line_break_length(t_, k) != 0) return k;
    if (quote == "\\\"") {
      if (matches_at(t_, k, "\\\\\\\"", false)) {
        k += 4;  // an escaped quote inside an escaped text
        continue;
      }
      if (matches_at(t_, k, quote, false)) return k + quote.size();
      k += matches_at(t_, k, "\\\\", false) ? 2 : 1;
      continue;
    }
    if (quote.size() == 1 && t_[k] == '\\' && k + 1 < t_.size()) {
      k += 2;
      continue;
    }
    if (matches_at(t_, k, quote, false)) return k + quote.size();
    ++k;
  }
  return k;
}

std::size_t WalkView::braced_end(std::size_t value) const {
  std::size_t k = value + 1;
  while (k < t_.size() && line_break_length(t_, k) == 0) {
    if (t_[k] == '}') {
      if (k + 1 < t_.size() && t_[k + 1] == '}') {
        k += 2;
        continue;
      }
      return k + 1;
    }
    ++k;
  }
  return k;
}

const ValueRun& WalkView::value_run(std::size_t from, bool encoded) {
  ValueRun& run = encoded ? walk_.encoded_run : walk_.plain_run;
  if (run.from != std::string::npos && from >= run.from && from <= run.end) return run;
  run = ValueRun{from, from, encoded};
  std::size_t& end = run.end;
  while (end < t_.size() && (stop_length_at(t_, end) == 0 || inner_ampersand(end)) &&
         !(encoded && encoded_stop(end))) {
    note(run, end);
    ++end;
  }
  return run;
}

// An "&" inside a value ("password=ab&cd"): one that begins no further pair
// ("&page=2"), no character reference ("&amp;") and stands before no blank.
bool WalkView::inner_ampersand(std::size_t at) const {
  constexpr std::size_t kLongestName = 64;
  if (t_[at] != '&' || at + 1 >= t_.size() || !is_name(t_[at + 1])) return false;
  std::size_t k = at + 1;
  while (k < t_.size() && k - at <= kLongestName && is_name(t_[k])) ++k;
  if (k - at > kLongestName) return false;
  return k == t_.size() || (t_[k] != '=' && t_[k] != ';' && encoded_length(k, "3d") == 0);
}

const ValueRun& WalkView::signature_run(std::size_t from) {
  ValueRun& run = walk_.signature_run;
  if (run.from != std::string::npos && from >= run.from && from <= run.end) return run;
  run = ValueRun{from, from, false};
  while (run.end < t_.size() && is_signature_char(t_[run.end])) {
    note(run, run.end);
    ++run.end;
  }
  return run;
}

void WalkView::note(ValueRun& run, std::size_t at) const {
  const char c = t_[at];
  if (is_ascii_digit(c)) run.last_digit = at;
  if (is_ascii_upper(c)) {
    run.last_upper = at;
    if (at > 0 && is_ascii_lower(t_[at - 1])) run.last_camel = at;
  }
  if (is_ascii_lower(c)) run.last_lower = at;
  if (!is_ascii_alnum(c)) run.last_sign = at;
  if (c == ':') run.last_colon = at;
  if (c == '[') run.last_bracket = at;
  if (c != '=' && at > run.from && t_[at - 1] == '=') run.last_inner_equals = at - 1;
}

// An encoded value stop: "%26" (&), "%2C", "%3B", "%20", "%09", "%0A",
// "%0D", the encoded quotes, each also encoded again ("%2526"), and a "%"
// that encodes nothing.
bool WalkView::encoded_stop(std::size_t pos) const {
  if (t_[pos] != '%') return false;
  if (pos + 2 >= t_.size() || !is_ascii_hex_digit(t_[pos + 1]) ||
      !is_ascii_hex_digit(t_[pos + 2])) {
    return true;
  }
  for (std::string_view code : {"26", "2c", "3b", "20", "09", "0a", "0d", "22", "27"}) {
    if (encoded_length(pos, code) != 0) return true;
  }
  return false;
}

const TokenRun& WalkView::token_run(std::size_t from) {
  if (walk_.token_run.from != std::string::npos && from >= walk_.token_run.from &&
      from <= walk_.token_run.end) {
    return walk_.token_run;
  }
  walk_.token_run = TokenRun{from, from, std::string::npos};
  while (walk_.token_run.end < t_.size() && is_token(t_[walk_.token_run.end])) {
    if (t_[walk_.token_run.end] == '.') walk_.token_run.last_dot = walk_.token_run.end;
    ++walk_.token_run.end;
  }
  return walk_.token_run;
}

}  // namespace zav_launcher::scrub
