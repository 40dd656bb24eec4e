#pragma once
// The secret scrubber's walk over one text: the text, the output written so
// far, the position, and the runs measured once for every later start
// inside them. Each rule reads it through a `WalkView`.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zav_launcher::scrub {

// A run measured once serves every later start inside it: the end of an
// unquoted value does not depend on where it began.
struct ValueRun {
  std::size_t from = std::string::npos;
  std::size_t end = 0;
  bool encoded = false;
  std::size_t last_digit = std::string::npos;
  std::size_t last_upper = std::string::npos;
  std::size_t last_lower = std::string::npos;
  std::size_t last_sign = std::string::npos;   // not a letter or digit
  std::size_t last_camel = std::string::npos;  // a capital after a small letter
  std::size_t last_colon = std::string::npos;
  std::size_t last_inner_equals = std::string::npos;  // not base64's closing padding
  std::size_t last_bracket = std::string::npos;
};

struct TokenRun {
  std::size_t from = std::string::npos;
  std::size_t end = 0;
  std::size_t last_dot = std::string::npos;
};

struct WebhookRun {
  std::size_t from = 0;
  std::size_t end = 0;
  std::size_t last_long = std::string::npos;
};

// An end measured from `from` that serves every start in [from, end]: the
// next "<" after an element's start tag, the end of a run of indented lines.
struct Memo {
  std::size_t from = 1;
  std::size_t end = 0;
};

// What the command the walk is in has shown so far: a user flag with its
// user, a tool that takes a password by its own flag or place. A command
// ends at ";", "&&", "||", "|" or its line's end.
struct CommandLineSeen {
  Memo line;  // the command: from where it was first seen to its end
  bool user = false;
  std::string_view tool;
};

// The last "--password-stdin" of a line, measured once for the line.
struct StdinPasswordLine {
  Memo line;
  std::size_t last = std::string::npos;
};

struct SecretWalk {
  explicit SecretWalk(std::string_view text);

  std::string text;  // valid UTF-8
  std::string out;
  std::size_t at = 0;
  ValueRun plain_run;
  ValueRun encoded_run;
  ValueRun signature_run;
  TokenRun token_run;
  WebhookRun webhook;
  Memo next_tag;
  std::size_t next_tag_replacement = std::string::npos;  // the last one in next_tag
  Memo section_end;
  Memo next_at_sign;  // the next "@" or end of a run of address characters
  Memo indented_lines;
  std::size_t indent = 0;  // of the lines in indented_lines
  CommandLineSeen command;
  StdinPasswordLine stdin_password;
  // The "kty" members of JSON Web Keys around the walk, found once each:
  // the last before it with the end of its object, the next after it with
  // its object's start.
  std::size_t last_kty = std::string::npos;
  std::size_t last_kty_object_end = 0;
  std::size_t next_kty = std::string::npos;
  std::size_t next_kty_object = std::string::npos;
  bool kty_looked = false;
};

struct KeySeparator {
  std::size_t length = 0;  // 0: none
  char kind = 0;           // ':' or '='
};

// What every rule reads and writes, under the names the rules use.
class WalkView {
 protected:
  explicit WalkView(SecretWalk& walk) : walk_(walk), t_(walk.text), out_(walk.out), i_(walk.at) {}

  char before() const { return out_.empty() ? '\0' : out_.back(); }
  void copy_until(std::size_t end);
  void replace_until(std::size_t end);

  static bool after(std::size_t at, std::size_t from) {
    return at != std::string::npos && at >= from;
  }

  // The quote at `pos` that opens or closes a quoted text: a plain quote, a
  // JSON-escaped double quote or an HTML-escaped quote; empty for none.
  std::string_view quote_at(std::size_t pos) const;
  // The length of the encoded character at `pos` whose two hex digits are
  // `code` (lowered): "%3D", or "%253D" and so on for an encoding repeated.
  std::size_t encoded_length(std::size_t pos, std::string_view code) const;
  // A key's separator at `pos`: ":", "=", "=>", ":=", "?=", "::", the
  // fullwidth colon and equals sign, both JSON-escaped ("\u003d") and as HTML
  // character references ("&#61;").
  KeySeparator separator_at(std::size_t pos) const;
  std::size_t separator_length(std::size_t pos) const { return separator_at(pos).length; }
  // A name that holds a key word and is followed by its separator: the
  // next key, never the value of the one before it.
  bool key_with_separator_at(std::size_t at) const;

  // "-----BEGIN <label>-----" whose label says the block is private or
  // secret, to its END line (or the text's end): where the block ends.
  std::optional<std::size_t> private_block_end(std::size_t pos) const;
  // The label that starts at `label` (after "BEGIN " or "END "), when it
  // says the block is private or secret: where the dashes after it start.
  std::optional<std::size_t> private_label_end(std::size_t label) const;

  // "<password>V</password>": where the element's text from `value` ends at
  // its closing tag, if it does.
  std::optional<std::size_t> element_text_end(std::size_t value);
  // The text of an element from `value`: on its line up to the closing tag,
  // or alone on the line after the start tag with the closing tag at the
  // next line's start ("<password>\n  V\n</password>"). Where the text
  // starts and ends.
  struct TextSpan {
    std::size_t from;
    std::size_t end;
  };
  std::optional<TextSpan> element_text_span(std::size_t value);
  // The element's text from `value` up to its closing tag goes.
  bool element_value(std::size_t value);

  std::size_t line_end(std::size_t from) const;
  // To and with the closing quote; a backslash escapes the character after
  // it. An unclosed quote ends with its line.
  std::size_t quoted_end(std::size_t value, std::string_view quote) const;
  // "{a;b}" of a connection string, "}}" standing for a "}" inside.
  std::size_t braced_end(std::size_t value) const;

  const ValueRun& value_run(std::size_t from, bool encoded);
  // The run of characters a signature or credential in base64, base64url,
  // hex or URL-encoded base64 is written with.
  const ValueRun& signature_run(std::size_t from);
  const TokenRun& token_run(std::size_t from);

  SecretWalk& walk_;
  const std::string& t_;
  std::string& out_;
  std::size_t& i_;

 private:
  std::optional<std::size_t> character_data_end(std::size_t value);
  void note(ValueRun& run, std::size_t at) const;
  bool encoded_stop(std::size_t pos) const;
  bool inner_ampersand(std::size_t at) const;
};

}  // namespace zav_launcher::scrub
