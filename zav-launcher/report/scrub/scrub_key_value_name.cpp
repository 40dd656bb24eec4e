// The key-and-value rule: where the key stands, and a value its place gives.
#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "zav-launcher/report/scrub/scrub.h"
#include "zav-launcher/report/scrub/scrub_key_value.h"
#include "zav-launcher/report/scrub/scrub_scan.h"

namespace zav_launcher::scrub {

// Recognises a key's name at the current place of the text and, where a tag or a fixed layout
// already settles where the value stands, replaces that value at once. key_name picks the name,
// trying the shared key words first and then narrower forms that need proof from their
// surroundings. closing_of_name moves past the quote or bracket after the name, or hands over to
// the element helpers. The checks that look back read out_, so they must run while out_ still ends
// just before the name. near_kty keeps its findings in walk_ and relies on places being visited in
// rising order.
bool KeyValue::named_by_name_field() const {
  // Peels out_ from its end: an opening quote, blanks, the separator, then a closing quote, so
  // `name="` and `"name": "` both lead back to the word. Blanks before the separator are not
  // skipped, so `name =` is refused.
  std::string_view left(out_);
  if (!left.empty() && (left.back() == '"' || left.back() == '\'')) left.remove_suffix(1);
  while (!left.empty() && (left.back() == ' ' || left.back() == '\t')) left.remove_suffix(1);
  if (left.empty() || (left.back() != ':' && left.back() != '=')) return false;
  left.remove_suffix(1);
  if (!left.empty() && (left.back() == '"' || left.back() == '\'')) left.remove_suffix(1);
  if (!ends_with_ignoring_case(left, "name")) return false;
  left.remove_suffix(4);
  // "username=" fails here, because the "r" makes "name" the tail of a longer word.
  return left.empty() || !is_name(left.back());
}

std::optional<KeyValue::KeyName> KeyValue::key_name() const {
  const char c = t_[i_];
  // No name starts inside a word, in any script.
  if (is_name(before())) return std::nullopt;
  if (const auto word = password_word_beyond_ascii()) return word;
  if (!(is_ascii_alnum(c) || c == '-' || c == '_' || c == '+')) {
    return std::nullopt;
  }
  // One or two hyphens, or one plus sign, make the name a flag. A third hyphen is left in place
  // and then fails the test for a letter or digit below.
  std::size_t name = i_;
  while (name < t_.size() && name - i_ < 2 && t_[name] == '-') ++name;
  if (c == '+') ++name;
  const bool flag = name > i_;
  // A flag must follow a boundary, so the hyphen in the middle of other text does not open one.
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
  // The three fallbacks depend on how a plain name is written or enclosed, so flags skip them.
  // Their order matters little, but key_in_name goes first because its answer also carries whether
  // the value must be judged.
  if (!key && !flag) key = query_code(name, name_end);
  if (!key && !flag) key = pre_shared_key(name, name_end);
  if (!key && !flag) key = private_key_member(name, name_end);
  if (!key) return std::nullopt;
  return KeyName{*key, name, name_end, flag};
}

std::optional<KeyValue::KeyName> KeyValue::password_word_beyond_ascii() const {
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
  // Only these first letters in ASCII: most places end here.
  const char first = t_[i_];
  if (static_cast<unsigned char>(first) < 0x80 &&
      std::string_view("cChHlLjJ").find(first) == std::string_view::npos) {
    return std::nullopt;
  }
  for (std::string_view word : kWords) {
    if (!matches_at(t_, i_, word, true)) continue;
    const std::size_t end = i_ + word.size();
    // The word must end here. A byte beyond ASCII normally continues it in the same script, and is
    // accepted only when separator_length finds a separator starting there.
    if (end < t_.size() && (is_name(t_[end]) || (static_cast<unsigned char>(t_[end]) >= 0x80 &&
                                                 separator_length(end) == 0))) {
      continue;
    }
    // These words borrow the place of "password" in kKeyWords, so later tests on the index treat
    // them alike. The loop stops only at that entry, so the table must keep it; the same holds for
    // "token", "secret" and "privatekey" below.
    std::size_t password = 0;
    while (kKeyWords[password].word != "password") ++password;
    return KeyName{Key{KeyKind::kPlain, password, true, false, false}, i_, end, false};
  }
  return std::nullopt;
}

// Takes "code" as a token only in the form `?code=V` or `&code=V`, in lower case, since the bare
// word is common in ordinary text.
std::optional<Key> KeyValue::query_code(std::size_t name, std::size_t name_end) const {
  const bool in_query = before() == '?' || before() == '&';
  if (!in_query || name_end - name != 4 || !matches_at(t_, name, "code", false) ||
      name_end == t_.size() || t_[name_end] != '=') {
    return std::nullopt;
  }
  std::size_t token = 0;
  while (kKeyWords[token].word != "token") ++token;
  return Key{KeyKind::kPlain, token, false, false, false};
}

std::optional<Key> KeyValue::pre_shared_key(std::size_t name, std::size_t name_end) const {
  if (name_end - name < 3 || !matches_at(t_, name_end - 3, "psk", true)) return std::nullopt;
  if (name_end - name > 3) {
    // "wifi_psk" has "_" four places before its end and passes; "wpapsk" has "a" there and does
    // not.
    const char joint = t_[name_end - 4];
    if (joint != '_' && joint != '.' && joint != '-') return std::nullopt;
  }
  std::size_t secret = 0;
  while (kKeyWords[secret].word != "secret") ++secret;
  return Key{KeyKind::kPlain, secret, false, false, false};
}

// One- and two-letter members of a JSON Web Key say nothing alone, so the name must be quoted, be
// followed by a colon and a quoted value, and stand near a "kty" member. near_kty comes last, so
// the text is searched only for names that pass the rest.
std::optional<Key> KeyValue::private_key_member(std::size_t name, std::size_t name_end) const {
  static constexpr std::array<std::string_view, 7> kMembers = {"d",  "p",  "q", "dp",
                                                               "dq", "qi", "k"};
  const std::string_view member = std::string_view(t_).substr(name, name_end - name);
  // Its value is a string: `"p":1` is some other object's count.
  const std::size_t colon = skip_blanks(t_, name_end + 1);
  if (before() != '"' || name_end == t_.size() || t_[name_end] != '"' || colon >= t_.size() ||
      t_[colon] != ':' || quote_at(skip_blanks(t_, colon + 1)).empty() ||
      std::find(kMembers.begin(), kMembers.end(), member) == kMembers.end() || !near_kty()) {
    return std::nullopt;
  }
  std::size_t word = 0;
  while (kKeyWords[word].word != "privatekey") ++word;
  return Key{KeyKind::kPlain, word, false, false, false};
}

// Looks for "kty" on both sides, since members may come in either order. The nearest places behind
// and ahead stay in walk_, and the search resumes only once i_ has passed the one ahead, which
// spares a fresh scan for each member.
bool KeyValue::near_kty() const {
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
      // In `{"kty":"oct","k":"V"}` the "kty" is at 1 and the brace at 20, so the "k" at 14 is
      // inside. With no brace within 4096 bytes, the reach itself is the limit.
      const std::string_view after = t.substr(walk_.last_kty, kReach);
      walk_.last_kty_object_end = walk_.last_kty + std::min(after.find('}'), after.size());
    }
    if (walk_.next_kty != std::string::npos) {
      const std::size_t window = walk_.next_kty > kReach ? walk_.next_kty - kReach : 0;
      // The nearest brace before "kty" must be an opening one; a closing brace means another
      // object ended in between. In `{"k":"V","kty":"oct"}` it is at 0, before the "k" at 2.
      const std::size_t open = t.substr(window, walk_.next_kty - window).find_last_of("{}");
      walk_.next_kty_object = open == std::string_view::npos || t[window + open] != '{'
                                  ? std::string::npos
                                  : window + open;
    }
  }
  return (walk_.last_kty != std::string::npos && i_ < walk_.last_kty_object_end) ||
         (walk_.next_kty_object != std::string::npos && i_ > walk_.next_kty_object);
}

// An engaged result, even false, is the final answer for an element's text. An empty one means the
// value is still to be found, with p moved past what closed the name and quoted set if that was a
// quote.
std::optional<bool> KeyValue::closing_of_name(const Key& key, std::size_t& p, bool& quoted) {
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

// Handles a block such as OpenVPN's `<auth-user-pass>`: the user on one line, the password on the
// next, then the closing tag. The user is copied and only the password replaced. All tests come
// before copy_until, so an empty result leaves out_ untouched.
std::optional<bool> KeyValue::inline_credentials(const KeyName& name) {
  const std::size_t tag_end = name.end + 1;
  if (before() != '<' || name.end >= t_.size() || t_[name.end] != '>' ||
      !ends_with_ignoring_case(std::string_view(t_).substr(name.from, name.end - name.from),
                               "user-pass")) {
    return std::nullopt;
  }
  const std::size_t user = tag_end + line_break_length(t_, tag_end);
  if (user == tag_end) return std::nullopt;
  const std::size_t user_end = line_end(user);
  const std::size_t password = user_end + line_break_length(t_, user_end);
  if (password == user_end) return std::nullopt;
  const std::size_t password_end = line_end(password);
  const std::size_t close = password_end + line_break_length(t_, password_end);
  if (password_end == password || close == password_end || !matches_at(t_, close, "</", false)) {
    return std::nullopt;
  }
  copy_until(password);
  replace_until(password_end);
  return true;
}

std::optional<std::size_t> KeyValue::setting_value(std::size_t p) const {
  constexpr std::size_t kLongestStartTag = 512;
  std::size_t k = p;
  while (k < t_.size() && k - p < kLongestStartTag && t_[k] != '>' && t_[k] != '<' &&
         line_break_length(t_, k) == 0) {
    ++k;
  }
  // A start tag that closes itself holds no `<value>`, and one that runs past the limit or the
  // line is not followed further.
  if (k == t_.size() || t_[k] != '>' || (k > p && t_[k - 1] == '/')) return std::nullopt;
  std::size_t open = skip_blanks(t_, k + 1);
  if (const auto next = indented_next_line(t_, open)) open = *next;
  if (!matches_at(t_, open, "<value>", true)) return std::nullopt;
  return open + 7;
}

// A judged key has its element replaced only when the text looks like a key's value; on false
// nothing has been copied.
bool KeyValue::judged_element_value(const Key& key, std::size_t value) {
  const auto span = element_text_span(value);
  if (!span || (key.judged && !looks_like_key_value(span->from, span->end))) return false;
  copy_until(span->from);
  replace_until(span->end);
  return true;
}

}  // namespace zav_launcher::scrub
