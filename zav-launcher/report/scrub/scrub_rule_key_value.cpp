// A name that holds a key word, and its value wherever it is written.
#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "zav-launcher/report/scrub/scrub.h"
#include "zav-launcher/report/scrub/scrub_key_words.h"
#include "zav-launcher/report/scrub/scrub_rules.h"
#include "zav-launcher/report/scrub/scrub_scan.h"
#include "zav-launcher/report/scrub/scrub_value_looks.h"

namespace zav_launcher::scrub {
namespace {

// Words before "key" that make a spaced key of it: "secret key V".
constexpr std::array<std::string_view, 4> kKeyQualifiers = {"secret", "api", "access", "private"};

constexpr std::array<std::string_view, 2> kSchemes = {"basic", "bearer"};

class KeyValue : ValueLooks {
 public:
  explicit KeyValue(SecretWalk& walk) : ValueLooks(walk) {}

  // Whether the name just written stands as the value of a "name" field
  // ("- name: API_TOKEN", `"name":"password"`), so that its value may
  // follow in a "value" field on the next line.
  bool named_by_name_field() const {
    std::string_view left(out_);
    if (!left.empty() && (left.back() == '"' || left.back() == '\'')) left.remove_suffix(1);
    while (!left.empty() && (left.back() == ' ' || left.back() == '\t')) left.remove_suffix(1);
    if (left.empty() || (left.back() != ':' && left.back() != '=')) return false;
    left.remove_suffix(1);
    if (!left.empty() && (left.back() == '"' || left.back() == '\'')) left.remove_suffix(1);
    if (!ends_with_ignoring_case(left, "name")) return false;
    left.remove_suffix(4);
    return left.empty() || !is_name(left.back());
  }

  bool key_and_value() {
    const auto name = key_name();
    if (!name) return false;
    std::size_t p = name->end;
    bool quoted = false;
    if (const std::optional<bool> element = closing_of_name(name->key, p, quoted)) return *element;
    const auto start = value_start(*name, p, quoted);
    if (!start) return false;
    return take_value(*name, *start);
  }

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

  // A name that holds a key word, where a name may start; a flag's
  // ("-ticket", "--password", "+password") as a word of its own.
  std::optional<KeyName> key_name() const {
    const char c = t_[i_];
    if (const auto word = password_word_beyond_ascii()) return word;
    if (is_name(before()) || !(is_ascii_alnum(c) || c == '-' || c == '_' || c == '+')) {
      return std::nullopt;
    }
    std::size_t name = i_;
    while (name < t_.size() && name - i_ < 2 && t_[name] == '-') ++name;
    if (c == '+') ++name;
    const bool flag = name > i_;
    if (flag) {
      const char b = before();
      if (!(b == '\0' || b == ' ' || b == '\t' || b == '"' || b == '\'' || b == '[' || b == ',' ||
            b == '\n' || b == '=' || b == ':') ||
          name == t_.size() || !is_ascii_alnum(t_[name])) {
        return std::nullopt;
      }
    }
    std::size_t name_end = name;
    while (name_end < t_.size() && is_name(t_[name_end])) ++name_end;
    if (name_end == name) return std::nullopt;
    auto key = key_in_name(t_, name, name_end, before());
    if (!key && !flag) key = query_code(name, name_end);
    if (!key && !flag) key = private_key_member(name, name_end);
    if (!key) return std::nullopt;
    return KeyName{*key, name, name_end, flag};
  }

  // The password's word in a language written beyond ASCII, as a word of
  // its own: "contraseña", "hasło", "пароль".
  std::optional<KeyName> password_word_beyond_ascii() const {
    static constexpr std::array<std::string_view, 9> kWords = {
        "contrase\xC3\xB1"
        "a",                                                 // contraseña
        "has\xC5\x82o",                                      // hasło
        "\xD0\xBF\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C",  // пароль
        "\xD0\x9F\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C",  // Пароль
        "l\xC3\xB6senord",                                   // lösenord
        "jelsz\xC3\xB3",                                     // jelszó
        "\xC5\x9F"
        "ifre",                                                          // şifre
        "\xE5\xAF\x86\xE7\xA0\x81",                                      // 密码
        "\xE3\x83\x91\xE3\x82\xB9\xE3\x83\xAF\xE3\x83\xBC\xE3\x83\x89",  // パスワード
    };
    const char b = before();
    if (is_name(b) || static_cast<unsigned char>(b) >= 0x80) return std::nullopt;
    for (std::string_view word : kWords) {
      if (!matches_at(t_, i_, word, true)) continue;
      const std::size_t end = i_ + word.size();
      if (end < t_.size() && (is_name(t_[end]) || (static_cast<unsigned char>(t_[end]) >= 0x80 &&
                                                   separator_length(end) == 0))) {
        continue;
      }
      std::size_t password = 0;
      while (kKeyWords[password].word != "password") ++password;
      return KeyName{Key{KeyKind::kPlain, password, true, false, false}, i_, end, false};
    }
    return std::nullopt;
  }

  // A JSON Web Key's private members ("d", "p", "q", "dp", "dq", "qi" and a
  // symmetric key's "k"), in quotes near the key's "kty".
  std::optional<Key> private_key_member(std::size_t name, std::size_t name_end) const {
    static constexpr std::array<std::string_view, 7> kMembers = {"d",  "p",  "q", "dp",
                                                                 "dq", "qi", "k"};
    const std::string_view member = std::string_view(t_).substr(name, name_end - name);
    if (before() != '"' || name_end == t_.size() || t_[name_end] != '"' ||
        std::find(kMembers.begin(), kMembers.end(), member) == kMembers.end() || !near_kty()) {
      return std::nullopt;
    }
    std::size_t word = 0;
    while (kKeyWords[word].word != "privatekey") ++word;
    return Key{KeyKind::kPlain, word, false, false, false};
  }

  // Whether the walk is inside the object of a "kty" member: no brace
  // between them, within one key's reach.
  bool near_kty() const {
    constexpr std::size_t kReach = 4096;
    constexpr std::string_view kKty = "\"kty\"";
    const std::string_view t(t_);
    if (!walk_.kty_looked || (walk_.next_kty != std::string::npos && walk_.next_kty < i_)) {
      std::size_t from = 0;
      if (walk_.kty_looked) {
        walk_.last_kty = walk_.next_kty;
        from = walk_.next_kty + 1;
      }
      walk_.next_kty = t.find(kKty, from);
      while (walk_.next_kty != std::string::npos && walk_.next_kty < i_) {
        walk_.last_kty = walk_.next_kty;
        walk_.next_kty = t.find(kKty, walk_.next_kty + 1);
      }
      walk_.kty_looked = true;
      if (walk_.last_kty != std::string::npos) {
        const std::string_view after = t.substr(walk_.last_kty, kReach);
        walk_.last_kty_object_end = walk_.last_kty + std::min(after.find('}'), after.size());
      }
      if (walk_.next_kty != std::string::npos) {
        const std::size_t window = walk_.next_kty > kReach ? walk_.next_kty - kReach : 0;
        const std::size_t open = t.substr(window, walk_.next_kty - window).find_last_of("{}");
        walk_.next_kty_object = open == std::string_view::npos || t[window + open] != '{'
                                    ? std::string::npos
                                    : window + open;
      }
    }
    return (walk_.last_kty != std::string::npos && i_ < walk_.last_kty_object_end) ||
           (walk_.next_kty_object != std::string::npos && i_ > walk_.next_kty_object);
  }

  // An authorization code in a web address's query ("?code=V", "&code=V"),
  // as an OAuth callback carries it: a credential of its own.
  std::optional<Key> query_code(std::size_t name, std::size_t name_end) const {
    const bool in_query = before() == '?' || before() == '&';
    if (!in_query || name_end - name != 4 || !matches_at(t_, name, "code", false) ||
        name_end == t_.size() || t_[name_end] != '=') {
      return std::nullopt;
    }
    std::size_t token = 0;
    while (kKeyWords[token].word != "token") ++token;
    return Key{KeyKind::kPlain, token, false, false, false};
  }

  // Past a quoted name's closing quote, when its opening quote stands
  // before it ("token", \"password\", &quot;password&quot;), an array
  // dump's "[password]"; an element's start tag ("<password>") is the
  // element's text, whose outcome it gives.
  std::optional<bool> closing_of_name(const Key& key, std::size_t& p, bool& quoted) {
    if (const std::string_view close = quote_at(p); !close.empty() && out_.ends_with(close)) {
      p += close.size();
      quoted = true;
      // "$config['db_pass'] = V", `env["TOKEN"]: V`
      if (p < t_.size() && t_[p] == ']' && out_.size() > close.size() &&
          out_[out_.size() - close.size() - 1] == '[') {
        ++p;
      } else if (p < t_.size() && t_[p] == '>') {
        return element_value(p + 1);  // <entry key="smtp.password">V</entry>
      }
    } else if (p < t_.size() && t_[p] == ']' && before() == '[') {
      ++p;
    } else if (p < t_.size() && t_[p] == '>' && before() == '<') {
      return judged_element_value(key, p + 1);
    }
    if (quoted && named_by_name_field()) {
      // .NET's `<setting name="SessionToken" ...><value>V</value>`.
      if (const auto value = setting_value(p)) return element_value(*value);
    }
    return std::nullopt;
  }

  // After the name in a start tag: the rest of the tag (within a start
  // tag's reach), then a "<value>" element on its line or the next.
  std::optional<std::size_t> setting_value(std::size_t p) const {
    constexpr std::size_t kLongestStartTag = 512;
    std::size_t k = p;
    while (k < t_.size() && k - p < kLongestStartTag && t_[k] != '>' && t_[k] != '<' &&
           line_break_length(t_, k) == 0) {
      ++k;
    }
    if (k == t_.size() || t_[k] != '>' || (k > p && t_[k - 1] == '/')) return std::nullopt;
    std::size_t open = skip_blanks(t_, k + 1);
    if (const auto next = indented_next_line(t_, open)) open = *next;
    if (!matches_at(t_, open, "<value>", true)) return std::nullopt;
    return open + 7;
  }

  // An element's text; a name that only ends in a weak word ("<HotKey>")
  // needs a value that looks secret.
  bool judged_element_value(const Key& key, std::size_t value) {
    const auto span = element_text_span(value);
    if (!span || (key.judged && !looks_like_key_value(span->from, span->end))) return false;
    copy_until(span->from);
    replace_until(span->end);
    return true;
  }

  std::optional<ValueStart> value_start(const KeyName& name, std::size_t p, bool quoted) const {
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
    } else if (const std::size_t length =
                   std::max(encoded_length(p, "3d"), encoded_length(p, "3a"));
               length != 0) {
      start.encoded = true;
      start.at = skip_blanks(t_, p + length);
    } else if (quoted && p < t_.size() && t_[p] == ',' && first_call_argument() &&
               !quote_at(skip_blanks(t_, p + 1)).empty()) {
      // A setter's name and value: `user_pref("x.authToken", "V")`,
      // `PlayerPrefs.SetString("refreshToken", "V")`.
      start.at = skip_blanks(t_, p + 1);
      start.needs_credential = !names_a_password(key);
    } else if (const auto field = value_field(p); field && (quoted || blank)) {
      start.at = *field;  // `key="DbPassword" value=V`, `<password value="V"/>`
    } else if (const auto next = indented_next_line(t_, p); next && named_by_name_field()) {
      // "- name: API_TOKEN" and on the next line "  value: V"
      const auto next_field = value_field(*next);
      if (!next_field) return std::nullopt;
      start.at = *next_field;
    } else if (name.flag && (blank || (p < t_.size() && t_[p] == ','))) {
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
      start.needs_credential = true;
    } else {
      return std::nullopt;
    }
    return start;
  }

  // Whether the quoted name at the walk is a call's first argument.
  bool first_call_argument() const {
    std::string_view left(out_);
    const std::size_t quote = left.find_last_not_of("\"'");
    if (quote == std::string_view::npos || quote + 1 == left.size()) return false;
    left = left.substr(0, quote + 1);
    while (!left.empty() && (left.back() == ' ' || left.back() == '\t')) left.remove_suffix(1);
    return !left.empty() && left.back() == '(';
  }

  // A name of more than its key word that ends in a word naming the secret
  // outright: "rcon_password", "ServerPassword", "api_token".
  bool console_setting(const KeyName& name) const {
    const Key& key = name.key;
    const std::string_view word = kKeyWords[key.index].word;
    if (key.whole || key.judged || !kKeyWords[key.index].anywhere) return false;
    const std::string_view text = std::string_view(t_).substr(name.from, name.end - name.from);
    return text.size() > word.size() && ends_with_ignoring_case(text, word);
  }

  // A setting's value: a word, not a comment, a bracket or a flag, nor a
  // word that says what became of the secret ("api_token expired").
  bool console_value_at(std::size_t p) const {
    if (p >= t_.size() || stop_length_at(t_, p) != 0 || !quote_at(p).empty()) return false;
    constexpr std::string_view kNoValueStart = "/#([{<=-:`";
    if (kNoValueStart.find(t_[p]) != std::string_view::npos) return false;
    std::size_t end = p;
    while (end < t_.size() && is_ascii_lower(t_[end])) ++end;
    if (end < t_.size() && (is_ascii_alnum(t_[end]) || stop_length_at(t_, end) == 0)) return true;
    const std::string_view word = std::string_view(t_).substr(p, end - p);
    constexpr std::array<std::string_view, 16> kReports = {
        "is",    "was",  "not",     "set",     "for",   "from",  "to",       "of",
        "empty", "none", "missing", "invalid", "unset", "field", "required", "has"};
    return !word.ends_with("ed") &&
           std::find(kReports.begin(), kReports.end(), word) == kReports.end();
  }

  // Whether the name at the walk stands first on its line: after its
  // indent and a YAML list's "- " at most.
  bool starts_its_line() const {
    std::size_t k = out_.size();
    while (k > 0 && (out_[k - 1] == ' ' || out_[k - 1] == '\t')) --k;
    if (k > 0 && out_[k - 1] == '-' && k < out_.size()) {
      --k;
      while (k > 0 && (out_[k - 1] == ' ' || out_[k - 1] == '\t')) --k;
    }
    return k == 0 || out_[k - 1] == '\n' || out_[k - 1] == '\r';
  }

  // A value of an INI, properties or YAML line runs to the line's end,
  // blanks and all ("ServerPassword=word1 word2 44"), but not into a
  // further pair after a stop ("Password=V;User Id=bob"); trailing blanks
  // stay.
  std::size_t whole_line_end(std::size_t value) const {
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

  // A name (its words joined by single blanks, within reach) and its
  // separator: the next pair of a line.
  bool pair_at(std::size_t at) const {
    constexpr std::size_t kLongestPairName = 64;
    std::size_t k = at;
    while (k < t_.size() && k - at < kLongestPairName) {
      if (is_name(t_[k])) {
        ++k;
      } else if (t_[k] == ' ' && k > at && k + 1 < t_.size() && is_name(t_[k + 1])) {
        ++k;
      } else {
        break;
      }
    }
    return k > at && separator_length(skip_blanks(t_, k)) != 0;
  }

  bool one_word_to_line_end(std::size_t from) const {
    std::size_t k = from;
    while (k < t_.size() && stop_length_at(t_, k) == 0) ++k;
    return k == t_.size() || line_break_length(t_, k) != 0;
  }

  static bool names_a_password(const Key& key) {
    const std::string_view word = kKeyWords[key.index].word;
    return key.kind == KeyKind::kPass || word.starts_with("pass") || word.starts_with("pw") ||
           key.index < kPasswordWords;
  }

  // A name and a quoted value after a blank: a password's always, any
  // other key's when the value looks like a credential (`api_key "V"`; not
  // "Unexpected token 'export'").
  static bool takes_quoted_value_after_blank(const Key& key) {
    return !(key.kind == KeyKind::kPass && key.inner_pass) && key.kind != KeyKind::kBearer &&
           key.index != kBasic;
  }

  // A value that its key's line leaves to the lines after it: the next
  // line's after a separator that ends its line, a YAML block's lines after
  // its "|" or ">" marker, the next line after a shell's continuation "\".
  void lines_after_separator(ValueStart& start) const {
    if (const auto next = indented_next_line(t_, start.at)) {
      start.at = *next;
      return;
    }
    std::size_t marker = start.at;
    if (marker < t_.size() && t_[marker] == '\\') {
      const std::size_t line = marker + 1 + line_break_length(t_, marker + 1);
      const std::size_t value = skip_blanks(t_, line);
      if (line > marker + 1 && value < t_.size() && line_break_length(t_, value) == 0) {
        start.at = value;
      }
      return;
    }
    if (marker >= t_.size() || (t_[marker] != '|' && t_[marker] != '>')) return;
    ++marker;
    while (marker < t_.size() && marker - start.at < 4 &&
           (t_[marker] == '-' || t_[marker] == '+' || is_ascii_digit(t_[marker]))) {
      ++marker;
    }
    const auto first = indented_next_line(t_, skip_blanks(t_, marker));
    if (!first) return;
    start.at = *first;
    start.end = indented_lines_end(*first);
  }

  // The end of the block of lines indented at least as deep as the line
  // that `from` starts (after its indent): the same from every line of the
  // block, so it is measured once.
  std::size_t indented_lines_end(std::size_t from) const {
    std::size_t line = from;
    while (line > 0 && (t_[line - 1] == ' ' || t_[line - 1] == '\t')) --line;
    const std::size_t indent = from - line;
    Memo& run = walk_.indented_lines;
    if (walk_.indent == indent && from >= run.from && from <= run.end) return run.end;
    std::size_t end = line_end(from);
    for (line = end + line_break_length(t_, end); line < end_of_indent(line, indent);
         line = end + line_break_length(t_, end)) {
      end = line_end(line + indent);
    }
    run = {from, end};
    walk_.indent = indent;
    return end;
  }

  // `line` + `indent` when the line holds that many blanks and more text
  // after them; `line` otherwise.
  std::size_t end_of_indent(std::size_t line, std::size_t indent) const {
    std::size_t k = line;
    while (k < t_.size() && k - line < indent && (t_[k] == ' ' || t_[k] == '\t')) ++k;
    if (k - line < indent || k == line) return line;
    const std::size_t text = skip_blanks(t_, k);
    return text == t_.size() || line_break_length(t_, text) != 0 ? line : k;
  }

  bool take_value(const KeyName& name, const ValueStart& start) {
    const Key& key = name.key;
    const std::size_t value = start.at;
    if (value >= t_.size() || (stop_length_at(t_, value) != 0 && quote_at(value).empty())) {
      return false;
    }
    if (line_break_length(t_, value) != 0) return false;
    // "Enter password: Authorization: V": the value is the next key's; a
    // block's lines are its key's whatever they hold.
    if (!start.end && quote_at(value).empty() &&
        (key_with_separator_at(value) || (!start.whole_line && password_tool_at(t_, value)))) {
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

  bool is_secret_value(const Key& key, const ValueStart& start, std::size_t value,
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

  // MySQL's "(using password: YES)" says the same.
  bool is_boolean(std::size_t value, std::size_t end) const {
    const std::string_view word = std::string_view(t_).substr(value, end - value);
    for (std::string_view boolean : {"true", "false", "yes", "no"}) {
      if (zav_portable::ascii_equal_ignoring_case(word, boolean)) return true;
    }
    return false;
  }

  // A key's name as bindings write it: capitalised words of letters, joined
  // or with "_" between them ("SpaceBar", "Gamepad_FaceButton_Bottom"), or a
  // capital and digits ("F5").
  bool names_a_binding(std::size_t value, std::size_t end) const {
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

  // Where the name inside the value of a "key" starts when the value names
  // what a later field or the element's text holds.
  std::optional<std::size_t> named_value(std::size_t value, std::size_t value_end) const {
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
    const bool replaced_field =
        matches_at(t_, next < t_.size() && t_[next] == ',' ? skip_blanks(t_, next + 1) : next,
                   kScrubbed, false);
    const bool next_field =
        (value_field(next) || replaced_field) && (!quote.empty() || value_end < t_.size());
    const bool element_text = !quote.empty() && value_end < t_.size() && t_[value_end] == '>';
    if (!(next_field || element_text) || !names_only(from, end)) return std::nullopt;
    return from;
  }

  // Name characters alone, or replacements made in them.
  bool names_only(std::size_t from, std::size_t end) const {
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

  bool qualifies_key(std::size_t name, std::size_t name_end) const {
    for (std::string_view word : kKeyQualifiers) {
      if (name_end - name == word.size() && matches_at(t_, name, word, true)) return true;
    }
    return false;
  }

  // A name and its value in two fields: ` value="V"` after `key="DbPassword"`,
  // `, "value": "V"` after `"name": "password"`. Gives where V starts.
  std::optional<std::size_t> value_field(std::size_t p) const {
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

  // The end of the value that starts at `value`, or `value` when there is none.
  std::size_t value_end_at(std::size_t value, const ValueStart& start, const Key& key) {
    const bool encoded = start.encoded;
    const char separator = start.separator;
    if (matches_at(t_, value, kScrubbed, false)) return value + kScrubbed.size();
    if (const auto block = private_block_end(value)) return *block;
    std::size_t end = 0;
    if (const auto triple = triple_quoted_end(value, key, start)) {
      end = *triple;
    } else if (const std::string_view quote = quote_at(value); !quote.empty()) {
      end = quoted_end(value, quote);
    } else if (const std::size_t length = encoded ? encoded_length(value, "22") : 0; length != 0) {
      const std::size_t close = t_.find(t_.substr(value, length), value + length);
      end = close == std::string::npos ? line_end(value) : close + length;
    } else if (t_[value] == '{' && separator == '=') {
      end = braced_end(value);
    } else if (start.whole_line) {
      end = before_closing_brackets(value, whole_line_end(value));
    } else {
      end = before_closing_brackets(value, value_run(value, encoded).end);
      if (end == value) return value;
      // A word after a key without a separator is judged alone: a scheme
      // there ("password Bearer") takes no credential, whatever a second
      // scrub finds after it.
      if (!start.needs_credential) end = past_scheme(value, end, encoded, key.kind);
    }
    if (key.kind == KeyKind::kCookie) end = later_pairs(end, ';');
    return end;
  }

  // The ")" or "]" that closes what the pair stands in ("(using password:
  // YES)", "(...,Key=LeftShift)") is not the value's, unless the value
  // opened it.
  // A TOML multi-line string (`api_secret = """` to its closing `"""`) of a
  // key that takes any value: its lines are the value.
  std::optional<std::size_t> triple_quoted_end(std::size_t value, const Key& key,
                                               const ValueStart& start) const {
    if (key.judged || key.kind == KeyKind::kSignature || start.needs_credential ||
        start.separator != '=') {
      return std::nullopt;
    }
    for (std::string_view triple : {"\"\"\"", "'''"}) {
      if (!matches_at(t_, value, triple, false)) continue;
      const std::size_t close = t_.find(triple, value + 3);
      return close == std::string::npos ? line_end(value) : close + 3;
    }
    return std::nullopt;
  }

  // Read within reach: a later start inside a long value reads it again.
  std::size_t before_closing_brackets(std::size_t value, std::size_t end) const {
    constexpr std::size_t kLongestBracketedValue = 256;
    std::size_t k = end;
    while (k > value && (t_[k - 1] == ')' || t_[k - 1] == ']')) --k;
    if (k == end || k == value || k - value > kLongestBracketedValue) return end;
    const std::string_view inside = std::string_view(t_).substr(value, k - value);
    return inside.find_first_of("([") == std::string_view::npos ? k : end;
  }

  // An authorization scheme and its credential go together ("Basic V",
  // "Bearer V", for an authorization header any scheme with its further
  // parameters); the credential may stand on the next line.
  std::size_t past_scheme(std::size_t value, std::size_t end, bool encoded, KeyKind kind) {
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
    return scheme ? credential_end : later_pairs(credential_end, ',');
  }

  // "password \"V\"" after a scheme ("token_type=Bearer password \"V\""):
  // a key word of its own with a quoted value after a blank, no credential.
  bool names_a_key_with_value(std::size_t at) const {
    std::size_t end = at;
    while (end < t_.size() && is_name(t_[end])) ++end;
    if (end == at || blank_length(t_, end) == 0) return false;
    const auto key = key_in_name(t_, at, end, ' ');
    const std::size_t value = skip_blanks(t_, end);
    // Its quoted value may have been replaced already.
    return key && !key->judged &&
           (!quote_at(value).empty() || matches_at(t_, value, kScrubbed, false));
  }

  // A name and its separator with a value after it; base64's closing "="
  // is no separator.
  bool names_a_pair(std::size_t at) const {
    std::size_t end = at;
    while (end < t_.size() && is_name(t_[end])) ++end;
    const std::size_t length = separator_length(end);
    if (end == at || length == 0) return false;
    const std::size_t value = end + length;
    return value < t_.size() && t_[value] != '=' && stop_length_at(t_, value) == 0;
  }

  // An authorization scheme's name: letters, digits and hyphens, beginning with a letter.
  bool is_scheme_word(std::size_t from, std::size_t end) const {
    if (!is_ascii_upper(t_[from]) && !is_ascii_lower(t_[from])) return false;
    for (std::size_t k = from; k < end; ++k) {
      if (!is_ascii_alnum(t_[k]) && t_[k] != '-') return false;
    }
    return true;
  }

  // Further "name=value" pairs after `separator`: a cookie header's
  // "; sid=V", a scheme's ", realm=\"x\", nonce=abc".
  std::size_t later_pairs(std::size_t end, char separator) {
    while (end < t_.size() && t_[end] == separator) {
      const std::size_t name = skip_blanks(t_, end + 1);
      std::size_t equals = name;
      while (equals < t_.size() && is_token(t_[equals]) && t_[equals] != '=') ++equals;
      if (equals == name || equals == t_.size() || t_[equals] != '=') break;
      const std::size_t value = equals + 1;
      if (value < t_.size() && t_[value] == '"') {
        end = quoted_end(value, "\"");
        if (end == value) end = value + 1;
      } else if (value < t_.size() && t_[value] == '{') {
        end = braced_end(value);  // "Password={b;c}"
      } else {
        end = std::max(value, value_run(value, false).end);
      }
    }
    return end;
  }
};

}  // namespace

bool key_and_value(SecretWalk& walk) { return KeyValue(walk).key_and_value(); }

}  // namespace zav_launcher::scrub
