#include <array>
#include <bit>
#include <cstdint>
#include <utility>

#include "zav-launcher-platform/known_folders.h"
#include "zav-launcher/report/scrub/scrub.h"
#include "zav-launcher/report/scrub/scrub_path_walk.h"
#include "zav-launcher/report/scrub/scrub_scan.h"

namespace zav_launcher {
namespace scrub {
namespace {

using zav_portable::ascii_equal_ignoring_case;

// Inside a web address's path ("https://host/home/news"), folders name
// no one; a file address's path is a path like any other.
void follow_urls(PathWalk& walk) {
  const std::string_view t = walk.text;
  const std::string& out = walk.out;
  const char c = t[walk.at];
  if (walk.in_url_path) {
    // "," and ";" end a value that the secret scrubber may replace with
    // the address it begins, so they end the address here too.
    if (static_cast<unsigned char>(c) <= ' ' || c == '"' || c == '\'' || c == '<' || c == '>' ||
        c == '?' || c == '#' || c == '`' || c == ',' || c == ';') {
      walk.in_url_path = false;
    }
    return;
  }
  // A scheme replaced as a long word was one glued to more letters: not "file".
  if (c == ':' && matches_at(t, walk.at, "://", false) && !out.empty() &&
      (is_ascii_alnum(out.back()) || out.ends_with(kScrubbed))) {
    const bool file =
        out.size() >= 4 &&
        ascii_equal_ignoring_case(std::string_view(out).substr(out.size() - 4), "file") &&
        (out.size() == 4 || !is_ascii_alnum(out[out.size() - 5]));
    walk.in_url_path = !file;
  }
}

}  // namespace

std::span<const PathRule> path_rules() {
  // A separator's first byte: "/", "\\", "%2F", "&#47;".
  constexpr std::string_view kSeparators = "/\\%&";
  static constexpr std::array<PathRule, 6> kRules = {{
      {"own home", own_home, kSeparators},
      {"own name after a tilde", own_name, "~"},
      {"account name as a value", account_value, "uUlL"},
      {"profile folder", profile_folder, kSeparators},
      {"folder named for the user", mount_folder, kSeparators},
      {"account named by the system", account_in_system_log, "uU(\n", true},
  }};
  return kRules;
}

}  // namespace scrub

namespace scrub {
namespace {

// Which rules may start at each byte, and whether a rule or a web address's
// state change may start there at all: always (a rule's sign, the "<" of a
// replaced name, the ":" of "://"; inside a web address's path the bytes
// that end it), only where a word starts (a rule's letter), or never. Every
// byte that starts nothing is copied in a run.
enum StartKind : std::uint8_t { kNever, kAlways, kWordStart };

struct StartBytes {
  std::array<StartKind, 256> anywhere{};
  std::array<StartKind, 256> in_url{};
  std::array<std::uint32_t, 256> rules{};
  std::uint32_t text_start_rules = 0;
};

const StartBytes& start_bytes() {
  static const StartBytes bytes = [] {
    StartBytes b;
    const std::span<const PathRule> rules = path_rules();
    for (std::size_t k = 0; k < rules.size(); ++k) {
      for (unsigned char c : rules[k].starts) {
        b.rules[c] |= std::uint32_t{1} << k;
        b.anywhere[c] = zav_portable::is_ascii_alpha(static_cast<char>(c)) ? kWordStart : kAlways;
      }
      if (rules[k].at_text_start) b.text_start_rules |= std::uint32_t{1} << k;
    }
    for (unsigned char c : std::string_view("<:")) b.anywhere[c] = kAlways;
    b.in_url = b.anywhere;
    for (int c = 0; c <= ' '; ++c) b.in_url[static_cast<unsigned char>(c)] = kAlways;
    for (unsigned char c : std::string_view("\"'<>?#`,;")) b.in_url[c] = kAlways;
    return b;
  }();
  return bytes;
}

}  // namespace
}  // namespace scrub

std::string scrub_user_paths(std::string_view text, const OwnUser& user) {
  scrub::PathWalk walk(text, user.home, user.name);
  const std::span<const scrub::PathRule> rules = scrub::path_rules();
  const scrub::StartBytes& starts = scrub::start_bytes();
  const std::size_t size = walk.text.size();
  while (walk.at < size) {
    const std::array<scrub::StartKind, 256>& start =
        walk.in_url_path ? starts.in_url : starts.anywhere;
    std::size_t run = walk.at;
    // The text's start begins a line: the rules are tried there whatever its byte.
    if (run > 0) {
      for (;; ++run) {
        while (run < size && start[static_cast<unsigned char>(walk.text[run])] == scrub::kNever) {
          ++run;
        }
        if (run == size || start[static_cast<unsigned char>(walk.text[run])] == scrub::kAlways) {
          break;
        }
        const char before = run > walk.at      ? walk.text[run - 1]
                            : walk.out.empty() ? '\0'
                                               : walk.out.back();
        if (!zav_portable::is_ascii_alnum(before)) break;
      }
    }
    if (run > walk.at) {
      walk.out.append(walk.text, walk.at, run - walk.at);
      walk.at = run;
      if (run == size) break;
    }
    // A name replaced before is read whole: it ends no web address.
    if (scrub::matches_at(walk.text, walk.at, kUserPlaceholder, false)) {
      walk.out += kUserPlaceholder;
      walk.at += kUserPlaceholder.size();
      continue;
    }
    scrub::follow_urls(walk);
    walk.here = scrub::path_separator_at(walk.text, walk.at);
    std::uint32_t may_start = starts.rules[static_cast<unsigned char>(walk.text[walk.at])];
    if (walk.at == 0) may_start |= starts.text_start_rules;
    bool moved = false;
    for (; may_start != 0 && !moved; may_start &= may_start - 1) {
      moved = rules[static_cast<std::size_t>(std::countr_zero(may_start))].apply(walk);
    }
    if (!moved) walk.out.push_back(walk.text[walk.at++]);
  }
  return std::move(walk.out);
}

const OwnUser& own_user() {
  static const OwnUser user = [] {
    auto current = zav_launcher_platform::current_user();
    return OwnUser{std::move(current.home), std::move(current.name)};
  }();
  return user;
}

std::string scrub_user_paths(std::string_view text) { return scrub_user_paths(text, own_user()); }

}  // namespace zav_launcher
