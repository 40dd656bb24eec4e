#pragma once
// The secret scrubber's rules. Each is tried at every position of the walk,
// in the order of `secret_rules()`; one that replaces or copies something
// moves the walk past it and says so, and the next position starts afresh.
// No rule starts inside a word: at a letter, a digit or "_" written right
// after a letter, a digit, "_" or "-". The walk copies those in a run.

#include <span>
#include <string>
#include <string_view>

#include "zav-launcher/report/scrub/scrub_walk.h"

namespace zav_launcher::scrub {

struct SecretRule {
  std::string_view name;
  bool (*apply)(SecretWalk& walk);
  // Whether it may start at the byte: it is tried nowhere else.
  bool (*may_start)(char c);
};

std::span<const SecretRule> secret_rules();

// The secret scrubber's walk with the rules given (`scrub_text` gives it
// all of them).
std::string scrub_text_with(std::string_view text, std::span<const SecretRule> rules);

// The rounds of the whole scrub (user paths, then secrets) run on this
// thread so far: a text is scrubbed again only until a round stands.
std::size_t rounds_run();

// Whether a tool that takes a password by its own flag or place begins a
// command at `at`: a key word before it ("Enter password:\tredis-cli -a V")
// has no value of its own, and the tool's password is the secret.
bool password_tool_at(std::string_view text, std::size_t at);

// The bytes at which the command-line rule may start: a flag's "-", a
// call's "(", the first letters of the tools and words it knows.
bool command_line_may_start(char c);

// Whether a well-known token may begin with the byte.
bool may_begin_token(char c);

// One file each (scrub_rule_*.cpp).
bool private_block(SecretWalk& walk);
bool private_end_without_begin(SecretWalk& walk);
bool putty_private_lines(SecretWalk& walk);
bool url_credentials(SecretWalk& walk);
bool webhook_path(SecretWalk& walk);
bool command_line_credentials(SecretWalk& walk);
bool key_and_value(SecretWalk& walk);
bool element_text(SecretWalk& walk);
bool well_known_token(SecretWalk& walk);
bool key_line(SecretWalk& walk);
bool password_file_line(SecretWalk& walk);
bool random_word(SecretWalk& walk);

}  // namespace zav_launcher::scrub
