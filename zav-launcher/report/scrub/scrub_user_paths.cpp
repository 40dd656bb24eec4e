#include <array>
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
  static constexpr std::array<PathRule, 6> kRules = {{
      {"own home", own_home},
      {"own name after a tilde", own_name},
      {"account name as a value", account_value},
      {"profile folder", profile_folder},
      {"folder named for the user", mount_folder},
      {"account named by the system", account_in_system_log},
  }};
  return kRules;
}

}  // namespace scrub

namespace scrub {
namespace {

// Bytes at which a rule may start, or a web address's state change: a
// separator's first byte, "~", the first letters of "user" and "login",
// the "<" of a replaced name, the ":" of "://", the "(" of "uid=N(name)", a
// line's start. Inside a web address's path the bytes that end it count
// too. Every other byte is copied in a run.
struct StartBytes {
  std::array<bool, 256> anywhere{};
  std::array<bool, 256> in_url{};
};

const StartBytes& start_bytes() {
  static const StartBytes bytes = [] {
    StartBytes b;
    for (unsigned char c : std::string_view("/\\%&~uUlL<:(\n")) b.anywhere[c] = true;
    b.in_url = b.anywhere;
    for (int c = 0; c <= ' '; ++c) b.in_url[static_cast<unsigned char>(c)] = true;
    for (unsigned char c : std::string_view("\"'<>?#`,;")) b.in_url[c] = true;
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
    const std::array<bool, 256>& start = walk.in_url_path ? starts.in_url : starts.anywhere;
    std::size_t run = walk.at;
    // The text's start begins a line: the rules are tried there whatever its byte.
    if (run > 0) {
      while (run < size && !start[static_cast<unsigned char>(walk.text[run])]) ++run;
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
    bool moved = false;
    for (const scrub::PathRule& rule : rules) {
      if (rule.apply(walk)) {
        moved = true;
        break;
      }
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
