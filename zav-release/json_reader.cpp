/*
 * Walks a byte buffer with one cursor, pos_, and checks the JSON grammar as it goes, building no
 * tree. The typed reads first call peek, which leaves the cursor on the value's first byte, and
 * then a scan helper that checks the rest and moves on. Open containers are tracked by depth_ and
 * started_, so a begin call must come before the matching next_key or next_element, and a member's
 * value must be read or skipped before the next member is asked for. skip_value keeps its own list
 * of containers instead. Faults end in fail_at, which stores only the first.
 */
#include "zav-release/json_reader.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "zav-portable/ascii.h"
#include "zav-release/quoted_form.h"
#include "zav-release/utf8.h"

namespace zav_release {
namespace {

// Bytes a string may hold without any further look: printable ASCII other
// than the quote and the backslash.
constexpr auto kPlainStringByte = [] {
  std::array<bool, 256> t{};
  // Bytes from 0x80 up stay false so that they reach the UTF-8 check, and those below 0x20 so that
  // they are refused.
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

constexpr bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
using zav_portable::hex_digit_value;
using zav_portable::is_ascii_digit;

// Length of the valid UTF-8 sequence at s[i], or 0.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  const Utf8Char c = decode_utf8(s.substr(i));
  return c.valid ? c.length : 0;
}

std::string_view type_name(JsonType t) {
  switch (t) {
    case JsonType::Object:
      return "object";
    case JsonType::Array:
      return "array";
    case JsonType::String:
      return "string";
    case JsonType::Number:
      return "number";
    case JsonType::Bool:
      return "boolean";
    case JsonType::Null:
      return "null";
    case JsonType::Invalid:
      break;
  }
  return "invalid value";
}

}  // namespace

std::string JsonError::text() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

void JsonReader::skip_ws() {
  while (pos_ < data_.size() && is_ws(data_[pos_])) ++pos_;
}

bool JsonReader::fail_at(std::size_t pos, std::string message) {
  if (failed_) return false;
  failed_ = true;
  pos = std::min(pos, data_.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (const char* p = data_.data();
       const void* nl = std::memchr(p, '\n', data_.data() + pos - p);) {
    ++line;
    p = static_cast<const char*>(nl) + 1;
    line_start = static_cast<std::size_t>(p - data_.data());
  }
  error_ = JsonError{std::move(message), line, pos - line_start + 1};
  return false;
}

bool JsonReader::fail(std::string message) { return fail_at(pos_, std::move(message)); }

// Asks peek again, so the fault points at the value itself and not at white space before it.
// Calling read_string before "[1]" gives "expected a string, found array".
bool JsonReader::fail_type(std::string_view what) {
  if (failed_) return false;
  const JsonType t = peek();
  if (t == JsonType::Invalid) {
    return fail(pos_ == data_.size() ? "unexpected end of input" : "expected a JSON value");
  }
  std::string m = "expected ";
  m.append(what).append(", found ").append(type_name(t));
  return fail(std::move(m));
}

// Judges by the first byte alone: "tru" still counts as Bool here, and scan_literal refuses it
// later. The callers rely on pos_ being on that first byte afterwards.
JsonType JsonReader::peek() {
  skip_ws();
  if (pos_ >= data_.size()) return JsonType::Invalid;
  switch (data_[pos_]) {
    case '{':
      return JsonType::Object;
    case '[':
      return JsonType::Array;
    case '"':
      return JsonType::String;
    case 't':
    case 'f':
      return JsonType::Bool;
    case 'n':
      return JsonType::Null;
    case '-':
      return JsonType::Number;
    default:
      return is_ascii_digit(data_[pos_]) ? JsonType::Number : JsonType::Invalid;
  }
}

// The caller has already seen the opening bracket, so it is stepped over unchecked. Depth counts
// from 1, which is why started_ has kMaxDepth + 1 slots. The slot is reset because an earlier
// sibling at the same depth may have left it true.
bool JsonReader::enter() {
  if (depth_ >= kMaxDepth) return fail("nesting deeper than 127 arrays or objects");
  ++depth_;
  started_[depth_] = false;
  ++pos_;
  return true;
}

bool JsonReader::begin_object() {
  if (failed_) return false;
  if (peek() != JsonType::Object) return fail_type("an object");
  return enter();
}

bool JsonReader::begin_array() {
  if (failed_) return false;
  if (peek() != JsonType::Array) return fail_type("an array");
  return enter();
}

// Before the next member of the open object or array: consumes the closing
// byte (returns false, not failed) or the "," between members.
bool JsonReader::expect_member_separator(char close) {
  // With an earlier fault, fail keeps that one and just returns false. The depth test keeps depth_
  // from wrapping below zero when nothing is open.
  if (failed_ || depth_ == 0) return fail("no open array or object");
  skip_ws();
  if (pos_ >= data_.size()) return fail("unexpected end of input");
  if (data_[pos_] == close) {
    ++pos_;
    --depth_;
    return false;
  }
  // The first member takes no comma. In "[1,2]" the first call sets started_ and returns before
  // the 1, the second consumes the comma, and the third meets the bracket and closes the array.
  if (started_[depth_]) {
    if (data_[pos_] != ',') {
      return fail(close == '}' ? "expected ',' or '}'" : "expected ',' or ']'");
    }
    ++pos_;
    skip_ws();
    // Looking past the comma here lets "[1,]" be reported as a trailing comma rather than as a
    // missing value.
    if (pos_ < data_.size() && data_[pos_] == close) return fail("trailing comma");
  }
  started_[depth_] = true;
  return true;
}

bool JsonReader::next_key(std::string_view& key) {
  if (!expect_member_separator('}')) return false;
  if (pos_ >= data_.size() || data_[pos_] != '"') return fail("expected a key string");
  // A key with escapes or non-ASCII text lands in scratch_, so the caller must be done with it
  // before the next string is read.
  if (!scan_string(key, nullptr)) return false;
  skip_ws();
  if (pos_ >= data_.size() || data_[pos_] != ':') return fail("expected ':'");
  ++pos_;
  return true;
}

bool JsonReader::next_element() { return expect_member_separator(']'); }

// On a fault inside the string, out may already hold the part decoded so far.
bool JsonReader::read_string(std::string& out) {
  if (failed_) return false;
  if (peek() != JsonType::String) return fail_type("a string");
  std::string_view view;
  return scan_string(view, &out);
}

bool JsonReader::read_string_view(std::string_view& out) {
  if (failed_) return false;
  if (peek() != JsonType::String) return fail_type("a string");
  return scan_string(out, nullptr);
}

// At the opening quote. The common case, printable ASCII without escapes, is
// a view of the input; otherwise the decoded text goes to `target` (or the
// scratch buffer when there is none).
bool JsonReader::scan_string(std::string_view& out, std::string* target) {
  const std::size_t start = pos_ + 1;
  std::size_t i = start;
  const std::size_t n = data_.size();
  const char* d = data_.data();
  while (i < n && kPlainStringByte[static_cast<unsigned char>(d[i])]) ++i;
  if (i < n && d[i] == '"') {
    out = data_.substr(start, i - start);
    if (target != nullptr) target->assign(out);
    pos_ = i + 1;
    return true;
  }
  std::string& buf = target != nullptr ? *target : scratch_;
  // Keeps the plain run already scanned, so the slow path starts at the first byte that needs a
  // closer look. For the text ab\tc, the buffer starts as "ab" and the slow path adds a tab and
  // "c".
  buf.assign(d + start, i - start);
  pos_ = i;
  if (!scan_string_slow(start, buf)) return false;
  out = buf;
  return true;
}

bool JsonReader::scan_string_slow(std::size_t start, std::string& out) {
  const std::size_t n = data_.size();
  const char* d = data_.data();
  while (true) {
    std::size_t run = pos_;
    while (run < n && kPlainStringByte[static_cast<unsigned char>(d[run])]) ++run;
    out.append(d + pos_, run - pos_);
    pos_ = run;
    // Points at the opening quote, since the end of the input would not show which string was left
    // open.
    if (pos_ >= n) return fail_at(start - 1, "unterminated string");
    const auto c = static_cast<unsigned char>(d[pos_]);
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c < 0x20) return fail("control character in string");
    if (c >= 0x80) {
      const std::size_t len = utf8_sequence(data_, pos_);
      if (len == 0) return fail("invalid UTF-8 in string");
      out.append(d + pos_, len);
      pos_ += len;
      continue;
    }
    // A backslash.
    if (pos_ + 1 >= n) return fail_at(start - 1, "unterminated string");
    const char e = d[pos_ + 1];
    switch (e) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        // Reads exactly four hex digits, each shifting the earlier ones up by four bits: 0041 goes
        // through 0, 0, 4 and 0x41. Fails if the input ends first.
        const auto hex4 = [&](std::size_t at, char32_t& v) {
          if (at + 4 > n) return false;
          v = 0;
          for (std::size_t k = 0; k < 4; ++k) {
            const int h = hex_digit_value(d[at + k]);
            if (h < 0) return false;
            v = v << 4 | static_cast<char32_t>(h);
          }
          return true;
        };
        char32_t cp = 0;
        if (!hex4(pos_ + 2, cp)) return fail("invalid \\u escape");
        // A skipped string's text is never used: it only has to be well formed.
        const bool lone_ok = lenient_skips_ && skipping_;
        // A low surrogate is valid only as the second half of a pair, and pairs are consumed whole
        // below, so one met here stands alone.
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
          if (!lone_ok) return fail("lone surrogate in \\u escape");
          cp = 0xFFFD;
        } else if (cp >= 0xD800 && cp <= 0xDBFF) {
          char32_t low = 0;
          // The length test comes first because the two byte reads after it depend on it.
          if (pos_ + 8 > n || d[pos_ + 6] != '\\' || d[pos_ + 7] != 'u' || !hex4(pos_ + 8, low) ||
              low < 0xDC00 || low > 0xDFFF) {
            if (!lone_ok) return fail("lone surrogate in \\u escape");
            append_utf8(out, 0xFFFD);
            // Steps over the high half only, so whatever follows it, perhaps another escape, is
            // checked in its own right.
            pos_ += 6;
            continue;
          }
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          pos_ += 6;
        }
        append_utf8(out, cp);
        pos_ += 6;
        continue;
      }
      default:
        return fail("invalid escape in string");
    }
    pos_ += 2;
  }
}

// Checks the JSON number grammar from pos_; sets `end` past the number and
// tells whether it is plain digits (no sign, fraction or exponent).
bool JsonReader::scan_number(std::size_t& end, bool& plain_digits) {
  const std::size_t n = data_.size();
  const char* d = data_.data();
  std::size_t i = pos_;
  plain_digits = true;
  // Reads without a bounds check: the caller must have seen a byte at pos_. The cursor itself is
  // not moved on success; the caller does that with end.
  if (d[i] == '-') {
    plain_digits = false;
    ++i;
  }
  if (i >= n || !is_ascii_digit(d[i])) return fail_at(i, "invalid number");
  if (d[i] == '0') {
    ++i;
    // A zero must be the whole integer part: "0.5" goes on, "05" is refused.
    if (i < n && is_ascii_digit(d[i])) return fail_at(i, "invalid number: leading zero");
  } else {
    while (i < n && is_ascii_digit(d[i])) ++i;
  }
  if (i < n && d[i] == '.') {
    plain_digits = false;
    ++i;
    if (i >= n || !is_ascii_digit(d[i])) return fail_at(i, "invalid number");
    while (i < n && is_ascii_digit(d[i])) ++i;
  }
  if (i < n && (d[i] == 'e' || d[i] == 'E')) {
    plain_digits = false;
    ++i;
    if (i < n && (d[i] == '+' || d[i] == '-')) ++i;
    if (i >= n || !is_ascii_digit(d[i])) return fail_at(i, "invalid number");
    while (i < n && is_ascii_digit(d[i])) ++i;
  }
  end = i;
  return true;
}

bool JsonReader::read_u64(std::uint64_t& out, std::string_view what) {
  if (failed_) return false;
  if (peek() != JsonType::Number) return fail_type(what);
  // Fast path: plain digits followed by a byte that cannot continue a number.
  const char* d = data_.data();
  const std::size_t n = data_.size();
  std::size_t i = pos_;
  std::uint64_t v = 0;
  // A leading '0' goes the slow way so that scan_number can refuse "007", and '-' so that the
  // fault can quote the whole number.
  if (d[i] != '0' && d[i] != '-') {
    bool overflow = false;
    for (; i < n && is_ascii_digit(d[i]); ++i) {
      // The flag stays set once raised, so a wrapped v is never used. For 18446744073709551616, v
      // reaches 18446744073709551610 and adding the last 6 overflows.
      overflow |= __builtin_mul_overflow(v, 10u, &v);
      overflow |= __builtin_add_overflow(v, static_cast<unsigned>(d[i] - '0'), &v);
    }
    const bool ends = i >= n || (d[i] != '.' && d[i] != 'e' && d[i] != 'E');
    if (ends && !overflow) {
      out = v;
      pos_ = i;
      return true;
    }
  }
  // Everything else: check the grammar, then say what is wrong with it.
  std::size_t end = 0;
  bool plain = false;
  if (!scan_number(end, plain)) return false;
  const std::string_view token = data_.substr(pos_, end - pos_);
  // Zero is the only plain number in range that gets this far, so other plain digits must have
  // overflowed. pos_ is still at the number's first byte, where the faults below point.
  if (plain && token == "0") {
    out = 0;
    pos_ = end;
    return true;
  }
  std::string m;
  if (plain) {
    m.append("number ").append(token).append(" is out of range for ").append(what);
  } else {
    m.append("expected ").append(what).append(", found number ").append(token);
  }
  return fail(std::move(m));
}

bool JsonReader::read_u32(std::uint32_t& out, std::string_view what) {
  const std::size_t start = pos_;
  std::uint64_t v = 0;
  if (!read_u64(v, what)) return false;
  if (v > std::numeric_limits<std::uint32_t>::max()) {
    // read_u64 has moved past the number, so go back to its first byte for the fault position. A
    // value of 4294967296 is the smallest refused here.
    pos_ = start;
    skip_ws();
    return fail("number " + std::to_string(v) + " is out of range for " + std::string(what));
  }
  out = static_cast<std::uint32_t>(v);
  return true;
}

bool JsonReader::scan_literal(std::string_view word) {
  // Near the end of the input substr comes back shorter and does not match. The byte after the
  // word is not examined: in "truex" the x is left for the next call to refuse.
  if (data_.substr(pos_, word.size()) != word) return fail("expected a JSON value");
  pos_ += word.size();
  return true;
}

bool JsonReader::read_bool(bool& out) {
  if (failed_) return false;
  if (peek() != JsonType::Bool) return fail_type("a boolean");
  out = data_[pos_] == 't';
  return scan_literal(out ? "true" : "false");
}

bool JsonReader::read_null() {
  if (failed_) return false;
  if (peek() != JsonType::Null) return fail_type("null");
  return scan_literal("null");
}

// A false result means either that another value is next or that there was a fault, as with "nul";
// failed() tells which.
bool JsonReader::try_null() {
  if (failed_ || peek() != JsonType::Null) return false;
  return scan_literal("null");
}

// Skips one member's key and its ':' (white space before the key included).
bool JsonReader::skip_member_key() {
  skip_ws();
  std::string_view key;
  if (pos_ >= data_.size() || data_[pos_] != '"') return fail("expected a key string");
  if (!scan_string(key, nullptr)) return false;
  skip_ws();
  if (pos_ >= data_.size() || data_[pos_] != ':') return fail("expected ':'");
  ++pos_;
  return true;
}

// Iterative, so that no nesting depth can exhaust the stack; the open
// containers are kept as one byte each.
bool JsonReader::skip_value() {
  if (failed_) return false;
  // Raised around the whole walk and lowered even after a fault, so the lenient surrogate rule
  // never reaches strings that are really read.
  skipping_ = true;
  const bool skipped = skip_one_value();
  skipping_ = false;
  return skipped;
}

// For {"a":[1]} the list grows to "o" and then "oa"; after the 1, the ']' and the '}' each remove
// one entry, and the empty list ends the walk.
bool JsonReader::skip_one_value() {
  std::string open;  // 'o' object, 'a' array
  while (true) {
    // A value starts here.
    skip_ws();
    if (pos_ >= data_.size()) return fail("unexpected end of input");
    switch (data_[pos_]) {
      case '{':
      case '[': {
        const char c = data_[pos_++];
        skip_ws();
        // An empty container is already a complete value, so it is never put on the list.
        if (pos_ < data_.size() && data_[pos_] == (c == '{' ? '}' : ']')) {
          ++pos_;
          break;
        }
        open += c == '{' ? 'o' : 'a';
        if (c == '{' && !skip_member_key()) return false;
        continue;  // to the first member's value
      }
      case '"': {
        std::string_view s;
        if (!scan_string(s, nullptr)) return false;
        break;
      }
      case 't':
        if (!scan_literal("true")) return false;
        break;
      case 'f':
        if (!scan_literal("false")) return false;
        break;
      case 'n':
        if (!scan_literal("null")) return false;
        break;
      default: {
        if (data_[pos_] != '-' && !is_ascii_digit(data_[pos_]))
          return fail("expected a JSON value");
        std::size_t end = 0;
        bool plain = false;
        if (!scan_number(end, plain)) return false;
        pos_ = end;
      }
    }
    // A value has ended: close containers until one wants another member.
    while (true) {
      // Stops right after the value; what follows is left for the enclosing container or finish().
      if (open.empty()) return true;
      skip_ws();
      if (pos_ >= data_.size()) return fail("unexpected end of input");
      const char c = data_[pos_];
      const bool object = open.back() == 'o';
      if (c == (object ? '}' : ']')) {
        ++pos_;
        open.pop_back();
        continue;
      }
      if (c != ',') return fail(object ? "expected ',' or '}'" : "expected ',' or ']'");
      // After the comma a new value or key must follow, so "[1,]" fails at the ']' on the next
      // round.
      ++pos_;
      if (object && !skip_member_key()) return false;
      break;  // to the next member's value
    }
  }
}

bool JsonReader::finish() {
  if (failed_) return false;
  skip_ws();
  if (pos_ != data_.size()) return fail("trailing characters");
  return true;
}

}  // namespace zav_release
