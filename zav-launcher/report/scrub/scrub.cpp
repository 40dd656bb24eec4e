#include "zav-launcher/report/scrub/scrub.h"

#include <array>
#include <bit>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "zav-launcher/report/scrub/scrub_rules.h"
#include "zav-launcher/report/scrub/scrub_scan.h"
#include "zav-launcher/report/text_utf8.h"

// Both scrubbers walk the text once from left to right. What a rule looks
// back at is the output written so far, the text a second scrub will read:
// so a rule that matched once sees the same left side again, and a
// replacement ("[scrubbed]", "<user>") reads as a value of its own. Every
// forward scan is bounded, ends inside a run that the walk then leaves
// behind, or is remembered for the later starts inside the same run, so
// every input costs linear time.

namespace zav_launcher {
namespace scrub {

namespace {

bool is_dash(char c) { return c == '-'; }
bool is_capital_p(char c) { return c == 'P'; }
bool is_colon_or_slash(char c) { return c == ':' || c == '/'; }
bool is_slash(char c) { return c == '/'; }
bool is_closing_angle(char c) { return c == '>'; }
bool begins_a_field(char c) { return is_name(c) || c == '*'; }
// A name, a flag's or a "+password", or a password word beyond ASCII.
bool begins_a_key(char c) {
  return is_ascii_alnum(c) || c == '-' || c == '_' || c == '+' ||
         static_cast<unsigned char>(c) >= 0x80;
}
bool begins_a_key_line(char c) { return is_ascii_alnum(c) || c == '+' || c == '/'; }

}  // namespace

// Blocks before the shapes inside them; addresses and command lines before
// the keys their parts could read as; shapes of values last.
std::span<const SecretRule> secret_rules() {
  static constexpr std::array<SecretRule, 12> kRules = {{
      {"private block", private_block, is_dash},
      {"private block without its BEGIN line", private_end_without_begin, is_dash},
      {"PuTTY private lines", putty_private_lines, is_capital_p},
      {"password file line", password_file_line, begins_a_field},
      {"URL user info", url_credentials, is_colon_or_slash},
      {"webhook path", webhook_path, is_slash},
      {"command-line credentials", command_line_credentials, command_line_may_start},
      {"key and value", key_and_value, begins_a_key},
      {"element text after attributes", element_text, is_closing_angle},
      {"well-known token", well_known_token, may_begin_token},
      {"key line", key_line, begins_a_key_line},
      {"random word", random_word, is_word},
  }};
  return kRules;
}

}  // namespace scrub

namespace scrub {

namespace {

// After these no rule starts at a letter, a digit or "_" (see scrub_rules.h).
bool continues_a_word(char c) { return is_ascii_alnum(c) || c == '_' || c == '-'; }

// The rules that may start at each byte, as a set of their places.
using RulesAt = std::array<std::uint16_t, 256>;

RulesAt rules_at(std::span<const SecretRule> rules) {
  RulesAt at{};
  for (std::size_t k = 0; k < rules.size(); ++k) {
    for (int c = 0; c < 256; ++c) {
      if (rules[k].may_start(static_cast<char>(c))) at[c] |= static_cast<std::uint16_t>(1u << k);
    }
  }
  return at;
}

}  // namespace

std::string scrub_text_with(std::string_view text, std::span<const SecretRule> rules) {
  static const RulesAt kAllRulesAt = rules_at(secret_rules());
  const RulesAt others_at = rules.data() == secret_rules().data() ? RulesAt{} : rules_at(rules);
  const RulesAt& may_start = rules.data() == secret_rules().data() ? kAllRulesAt : others_at;
  SecretWalk walk(text);
  const std::size_t size = walk.text.size();
  while (walk.at < size) {
    // The rest of a word is copied in one run.
    if (!walk.out.empty() && continues_a_word(walk.out.back())) {
      std::size_t run = walk.at;
      while (run < size && (is_ascii_alnum(walk.text[run]) || walk.text[run] == '_')) ++run;
      if (run > walk.at) {
        walk.out.append(walk.text, walk.at, run - walk.at);
        walk.at = run;
        if (run == size) break;
      }
    }
    // A replacement read again is copied whole, a value of its own: no rule
    // starts inside it, and none may.
    if (walk.text[walk.at] == '[' && matches_at(walk.text, walk.at, kScrubbed, false)) {
      walk.out += kScrubbed;
      walk.at += kScrubbed.size();
      continue;
    }
    bool moved = false;
    for (std::uint32_t tried = may_start[static_cast<unsigned char>(walk.text[walk.at])];
         tried != 0 && !moved; tried &= tried - 1) {
      moved = rules[static_cast<std::size_t>(std::countr_zero(tried))].apply(walk);
    }
    if (!moved) walk.out.push_back(walk.text[walk.at++]);
  }
  return std::move(walk.out);
}

}  // namespace scrub

std::string scrub_text(std::string_view text) {
  return scrub::scrub_text_with(text, scrub::secret_rules());
}

namespace {

thread_local std::size_t rounds_on_this_thread = 0;

// A replacement or the cut can leave a neighbour that reads otherwise on its
// own ("password a4..." cut short loses the ":" further on that made it a
// sentence's word; a token cut out of "Bearer abc.<token>: ..." leaves
// "abc.[scrubbed]:" to read as a credential): the text is scrubbed again
// until it stands, so what leaves is what a second scrub leaves. Each round
// only replaces, so few rounds do. A round stands when its secret scrub and
// its cut changed nothing: the user-path scrub alone changes nothing when
// run again, so a second round would read what the first read. Ordinary
// text and a log whose lines only name the player's home are scrubbed once.
template <typename Scrub>
std::string scrub_until_it_stands(std::string_view text, const Scrub& scrub) {
  bool stands = false;
  std::string done = scrub(text, stands);
  for (int round = 0; round < 4 && !stands; ++round) {
    std::string again = scrub(done, stands);
    if (again == done) break;
    done = std::move(again);
  }
  return done;
}

// One round: user paths, then secrets.
std::string scrub_round(std::string_view text, const OwnUser& user, bool& stands) {
  ++rounds_on_this_thread;
  const std::string paths = scrub_user_paths(text, user);
  std::string secrets = scrub_text(paths);
  stands = secrets == paths;
  return secrets;
}

std::string scrub_and_cut(std::string_view text, const OwnUser& user) {
  return scrub_until_it_stands(text, [&](std::string_view round, bool& stands) {
    std::string scrubbed = scrub_round(round, user, stands);
    if (scrubbed.size() <= kReportTextLimit) return scrubbed;
    stands = false;
    return truncate_text(scrubbed);
  });
}

}  // namespace

namespace scrub {

std::size_t rounds_run() { return rounds_on_this_thread; }

}  // namespace scrub

std::string scrub_report_text(std::string_view text, const OwnUser& user) {
  return scrub_and_cut(text, user);
}

std::string scrub_report_text(std::string_view text) { return scrub_and_cut(text, own_user()); }

std::vector<std::string> scrub_report_lines(const std::vector<std::string_view>& lines,
                                            const OwnUser& user) {
  std::string joined;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    if (k > 0) joined += '\n';
    joined += lines[k];
  }
  // A log's lines stand as a report text does: what leaves is what a second
  // scrub leaves (a replacement can make a later word a tool's argument).
  const std::string scrubbed = scrub_until_it_stands(
      joined,
      [&](std::string_view round, bool& stands) { return scrub_round(round, user, stands); });
  std::vector<std::string> out;
  if (lines.empty()) return out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t line_end = std::min(scrubbed.find('\n', at), scrubbed.size());
    const std::string_view line = std::string_view(scrubbed).substr(at, line_end - at);
    out.push_back(line.size() <= kReportTextLimit ? std::string(line) : scrub_and_cut(line, user));
    if (line_end == scrubbed.size()) break;
    at = line_end + 1;
  }
  return out;
}

std::vector<std::string> scrub_report_lines(const std::vector<std::string_view>& lines) {
  return scrub_report_lines(lines, own_user());
}

}  // namespace zav_launcher
