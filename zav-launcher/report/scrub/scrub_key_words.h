#pragma once
// The key words of secrets and how a name holds one.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace zav_launcher::scrub {

enum class KeyKind { kPlain, kAuthorization, kCookie, kBearer, kSignature, kPass };

struct KeyWord {
  std::string_view word;
  KeyKind kind;
  bool anywhere;  // also glued after other letters ("PGPASSWORD", "authtoken")
  bool spaced;    // also "word value" without a separator, as netrc writes it
};

// Tried in this order at each place of a name's last part; a longer word
// comes before the shorter one it begins with.
inline constexpr std::array<KeyWord, 34> kKeyWords = {{
    {"passphrase", KeyKind::kPlain, true, true},
    {"passcode", KeyKind::kPlain, true, false},
    {"password", KeyKind::kPlain, true, true},
    {"passwd", KeyKind::kPlain, true, true},
    // The password's word in the languages the game ships in.
    {"passwort", KeyKind::kPlain, true, true},
    {"kennwort", KeyKind::kPlain, true, true},
    {"mot_de_passe", KeyKind::kPlain, true, true},
    {"motdepasse", KeyKind::kPlain, true, true},
    {"contrasena", KeyKind::kPlain, true, true},
    {"senha", KeyKind::kPlain, true, true},
    {"wachtwoord", KeyKind::kPlain, true, true},
    {"haslo", KeyKind::kPlain, true, true},
    {"pwd", KeyKind::kPlain, false, false},
    {"pw", KeyKind::kPlain, false, false},
    {"pass", KeyKind::kPass, false, false},
    {"credentials", KeyKind::kPlain, true, false},
    {"credential", KeyKind::kPlain, true, false},
    {"secret", KeyKind::kPlain, true, true},
    {"token", KeyKind::kPlain, true, true},
    {"sessionid", KeyKind::kPlain, true, false},
    {"sessid", KeyKind::kPlain, true, false},
    {"session", KeyKind::kPlain, false, false},
    {"ticket", KeyKind::kPlain, false, false},
    {"authorization", KeyKind::kAuthorization, false, false},
    {"auth", KeyKind::kPlain, false, false},
    {"cookie", KeyKind::kCookie, false, false},
    {"bearer", KeyKind::kBearer, false, false},
    {"apikey", KeyKind::kPlain, true, false},
    {"accesskey", KeyKind::kPlain, true, false},
    {"privatekey", KeyKind::kPlain, true, false},
    {"key", KeyKind::kPlain, false, false},
    {"signature", KeyKind::kSignature, false, false},
    {"sig", KeyKind::kSignature, false, false},
    {"basic", KeyKind::kPlain, false, false},  // only as a scheme, see below
}};
inline constexpr std::size_t kBasic = kKeyWords.size() - 1;
// The words before "pwd" all name a password.
inline constexpr std::size_t kPasswordWords = 12;
static_assert(kKeyWords[kPasswordWords].word == "pwd");

// Whether the word holds a key word anywhere.
bool holds_key_word(std::string_view word);

struct Key {
  KeyKind kind;
  std::size_t index;  // in kKeyWords
  bool whole;         // the name is the key word alone ("password", "--password")
  bool inner_pass;    // "pass" ending a dotted or camel-case name: may count a render pass
  // A weak word glued to the word before it (cdkey, HotKey) or followed by
  // more of the name (PlayerSessionCount): the value decides.
  bool judged;
};

// The key word in the last part of the name text[name, name_end) (after its
// last "-" or "."; the part before it when that is "id", as in
// "X-Session-Id"), if any. `name` is past a flag's dashes; `before` is the
// character written before the name.
std::optional<Key> key_in_name(std::string_view text, std::size_t name, std::size_t name_end,
                               char before);

}  // namespace zav_launcher::scrub
