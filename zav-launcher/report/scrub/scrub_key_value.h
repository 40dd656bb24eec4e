#pragma once
// The key-and-value rule: a name that holds a key word, and its value
// wherever it is written. One class, its parts in one file per concern.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "zav-launcher/report/scrub/scrub_key_words.h"
#include "zav-launcher/report/scrub/scrub_value_looks.h"

namespace zav_launcher::scrub {

// Words before "key" that make a spaced key of it: "secret key V".
inline constexpr std::array<std::string_view, 4> kKeyQualifiers = {"secret", "api", "access",
                                                                   "private"};

inline constexpr std::array<std::string_view, 2> kSchemes = {"basic", "bearer"};

class KeyValue : ValueLooks {
 public:
  explicit KeyValue(SecretWalk& walk) : ValueLooks(walk) {}

  bool key_and_value();

  // Whether the name just written stands as the value of a "name" field
  // ("- name: API_TOKEN", `"name":"password"`), so that its value may
  // follow in a "value" field on the next line.
  bool named_by_name_field() const;

 private:
  struct KeyName {
    Key key;
    std::size_t from;  // past a flag's dashes
    std::size_t end;
    bool flag;
  };

  struct ValueStart {
    std::size_t at = 0;
    bool encoded = false;
    bool needs_credential = false;
    char separator = 0;
    bool whole_line = false;         // a key that starts its line: the value runs to its end
    std::optional<std::size_t> end;  // when already known (a block of lines)
  };

  // Where the key stands: its name, and a value the name's place gives (scrub_key_value_name.cpp).

  // A name that holds a key word, where a name may start; a flag's
  // ("-ticket", "--password", "+password") as a word of its own.
  std::optional<KeyName> key_name() const;

  // The password's word in a language written beyond ASCII, as a word of
  // its own: "contraseña", "hasło", "пароль".
  std::optional<KeyName> password_word_beyond_ascii() const;

  // An authorization code in a web address's query ("?code=V", "&code=V"),
  // as an OAuth callback carries it: a credential of its own.
  std::optional<Key> query_code(std::size_t name, std::size_t name_end) const;

  // A network's pre-shared key: "psk", "wpa_psk", "wifi.psk".
  std::optional<Key> pre_shared_key(std::size_t name, std::size_t name_end) const;

  // A JSON Web Key's private members ("d", "p", "q", "dp", "dq", "qi" and a
  // symmetric key's "k"), in quotes near the key's "kty".
  std::optional<Key> private_key_member(std::size_t name, std::size_t name_end) const;

  // Whether the walk is inside the object of a "kty" member: no brace
  // between them, within one key's reach.
  bool near_kty() const;

  // Past a quoted name's closing quote, when its opening quote stands
  // before it ("token", \"password\", &quot;password&quot;), an array
  // dump's "[password]"; an element's start tag ("<password>") is the
  // element's text, whose outcome it gives.
  std::optional<bool> closing_of_name(const Key& key, std::size_t& p, bool& quoted);

  // OpenVPN's inline credentials ("<auth-user-pass>", "<http-proxy-user-pass>"):
  // the user's line, then the password's, then the closing tag.
  std::optional<bool> inline_credentials(const KeyName& name);

  // After the name in a start tag: the rest of the tag (within a start
  // tag's reach), then a "<value>" element on its line or the next.
  std::optional<std::size_t> setting_value(std::size_t p) const;

  // An element's text; a name that only ends in a weak word ("<HotKey>")
  // needs a value that looks secret.
  bool judged_element_value(const Key& key, std::size_t value);

  // Where its value starts (scrub_key_value_start.cpp).

  std::optional<ValueStart> value_start(const KeyName& name, std::size_t p, bool quoted) const;

  // Whether the name at the walk stands first on its line: after its
  // indent and a YAML list's "- " at most.
  bool starts_its_line() const;

  // reg query's type between a value's name and its data ("RefreshToken
  // REG_SZ V"): where the data may start, 0 for no type.
  std::size_t registry_type_end(std::size_t p) const;

  // A name of more than its key word that ends in a word naming the secret
  // outright: "rcon_password", "ServerPassword", "api_token".
  bool console_setting(const KeyName& name) const;

  // A setting's value: a word, not a comment, a bracket or a flag, nor a
  // word that says what became of the secret ("api_token expired").
  bool console_value_at(std::size_t p) const;

  // Whether the quoted name at the walk is the first argument of a call
  // that stores a setting ("SetString(", "user_pref(", "setItem(").
  bool setter_argument() const;

  // A value of an INI, properties or YAML line runs to the line's end,
  // blanks and all ("ServerPassword=word1 word2 44"), but not into a
  // further pair after a stop ("Password=V;User Id=bob"); trailing blanks
  // stay.
  std::size_t whole_line_end(std::size_t value) const;

  // A name (its words joined by single blanks, within reach) and its
  // separator: the next pair of a line.
  bool pair_at(std::size_t at) const;

  bool one_word_to_line_end(std::size_t from) const;

  static bool names_a_password(const Key& key);

  // A name and a quoted value after a blank: a password's always, any
  // other key's when the value looks like a credential (`api_key "V"`; not
  // "Unexpected token 'export'").
  static bool takes_quoted_value_after_blank(const Key& key);

  // A value that its key's line leaves to the lines after it: the next
  // line's after a separator that ends its line, a YAML block's lines after
  // its "|" or ">" marker, the next line after a shell's continuation "\".
  void lines_after_separator(ValueStart& start) const;

  // The end of the block of lines indented at least as deep as the line
  // that `from` starts (after its indent): the same from every line of the
  // block, so it is measured once.
  std::size_t indented_lines_end(std::size_t from) const;

  // `line` + `indent` when the line holds that many blanks and more text
  // after them; `line` otherwise.
  std::size_t end_of_indent(std::size_t line, std::size_t indent) const;

  bool qualifies_key(std::size_t name, std::size_t name_end) const;

  // A name and its value in two fields: ` value="V"` after `key="DbPassword"`,
  // `, "value": "V"` after `"name": "password"`. Gives where V starts.
  std::optional<std::size_t> value_field(std::size_t p) const;

  // Whether the value is a secret (scrub_rule_key_value.cpp).

  bool take_value(const KeyName& name, const ValueStart& start);

  bool is_secret_value(const Key& key, const ValueStart& start, std::size_t value,
                       std::size_t value_end);

  // MySQL's "(using password: YES)" says the same.
  bool is_boolean(std::size_t value, std::size_t end) const;

  // A key's name as bindings write it: capitalised words of letters, joined
  // or with "_" between them ("SpaceBar", "Gamepad_FaceButton_Bottom"), or a
  // capital and digits ("F5").
  bool names_a_binding(std::size_t value, std::size_t end) const;

  // Where the name inside the value of a "key" starts when the value names
  // what a later field or the element's text holds.
  std::optional<std::size_t> named_value(std::size_t value, std::size_t value_end) const;

  // Name characters alone, or replacements made in them.
  bool names_only(std::size_t from, std::size_t end) const;

  // Where the value ends (scrub_key_value_end.cpp).

  // The end of the value that starts at `value`, or `value` when there is none.
  std::size_t value_end_at(std::size_t value, const ValueStart& start, const Key& key);

  // The ")" or "]" that closes what the pair stands in ("(using password:
  // YES)", "(...,Key=LeftShift)") is not the value's, unless the value
  // opened it.
  // A TOML multi-line string (`api_secret = """` to its closing `"""`) of a
  // key that takes any value: its lines are the value.
  std::optional<std::size_t> triple_quoted_end(std::size_t value, const Key& key,
                                               const ValueStart& start) const;

  // A registry export's binary value ("hex:01,02,\\" and its continued
  // lines, "hex(2):..."): to its last byte.
  std::optional<std::size_t> registry_hex_end(std::size_t value) const;

  // Read within reach: a later start inside a long value reads it again.
  std::size_t before_closing_brackets(std::size_t value, std::size_t end) const;

  // An authorization scheme and its credential go together ("Basic V",
  // "Bearer V", for an authorization header any scheme with its further
  // parameters); the credential may stand on the next line.
  std::size_t past_scheme(std::size_t value, std::size_t end, bool encoded, KeyKind kind);

  // "password \"V\"" after a scheme ("token_type=Bearer password \"V\""):
  // a key word of its own with a quoted value after a blank, no credential.
  bool names_a_key_with_value(std::size_t at) const;

  // A name and its separator with a value after it; base64's closing "="
  // is no separator.
  bool names_a_pair(std::size_t at) const;

  // An authorization scheme's name: letters, digits and hyphens, beginning with a letter.
  bool is_scheme_word(std::size_t from, std::size_t end) const;

  // Further "name=value" pairs after `separator`: a cookie header's
  // "; sid=V", a scheme's ", realm=\"x\", nonce=abc".
  std::size_t later_pairs(std::size_t end, char separator);

  // A cookie's "name=" at `at`, as `later_pairs` reads one.
  bool cookie_pair_at(std::size_t at) const;
};

}  // namespace zav_launcher::scrub
