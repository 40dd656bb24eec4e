// Values whose shape alone says they are secret: well-known token formats
// and long random-looking words.
#include <array>
#include <string_view>

#include "zav-launcher/report/scrub/scrub.h"
#include "zav-launcher/report/scrub/scrub_rules.h"
#include "zav-launcher/report/scrub/scrub_scan.h"

namespace zav_launcher::scrub {
namespace {

struct TokenPrefix {
  std::string_view text;
  std::size_t min_rest;  // token characters after the prefix
  bool needs_dot;
};
// The base64url start of a JSON object (a JSON Web Token's header), the
// payment service's live, test and restricted key prefixes and its webhook
// signing secret prefix, then the personal access tokens of the common code
// hosts and chat services.
constexpr std::array<TokenPrefix, 18> kTokenPrefixes = {{
    {"eyj", 8, true},
    {"sk_live_", 8, false},
    {"sk_test_", 8, false},
    {"rk_live_", 8, false},
    {"whsec_", 8, false},
    {"glpat-", 16, false},
    {"github_pat_", 20, false},
    {"ghp_", 20, false},
    {"gho_", 20, false},
    {"ghu_", 20, false},
    {"ghs_", 20, false},
    {"ghr_", 20, false},
    {"xoxb-", 10, false},
    {"xoxp-", 10, false},
    {"xoxa-", 10, false},
    {"xoxr-", 10, false},
    {"xoxs-", 10, false},
    {"xoxe-", 10, false},
}};

// Access-key ids: four fixed letters and sixteen capitals or digits.
constexpr std::array<std::string_view, 4> kAccessKeyPrefixes = {"AKIA", "ASIA", "AGPA", "AIDA"};

class Tokens : WalkView {
 public:
  explicit Tokens(SecretWalk& walk) : WalkView(walk) {}

  bool well_known_token() {
    // A token may follow "=" directly (what=eyJ...), though "=" is a token character.
    if (!is_token(t_[i_]) || (is_token(before()) && before() != '=')) return false;
    for (std::string_view prefix : kAccessKeyPrefixes) {
      if (!matches_at(t_, i_, prefix, false)) continue;
      std::size_t end = i_ + prefix.size();
      while (end < t_.size() && end - i_ < 20 &&
             (is_ascii_upper(t_[end]) || is_ascii_digit(t_[end])))
        ++end;
      if (end - i_ == 20 && (end == t_.size() || !is_ascii_alnum(t_[end]))) {
        replace_until(end);
        return true;
      }
    }
    const TokenPrefix* prefix = nullptr;
    for (const TokenPrefix& p : kTokenPrefixes) {
      if (matches_at(t_, i_, p.text, true)) {
        prefix = &p;
        break;
      }
    }
    if (prefix == nullptr) return false;
    const TokenRun& run = token_run(i_);
    if (run.end - i_ < prefix->text.size() + prefix->min_rest) return false;
    if (prefix->needs_dot && (run.last_dot == std::string::npos || run.last_dot < i_)) return false;
    replace_until(run.end);
    return true;
  }

  // A run of 32 or more word characters with a digit or both cases.
  bool random_word() {
    if (!is_word(t_[i_]) || is_word(before())) return false;
    std::size_t end = i_;
    bool digit = false, upper = false, lower = false;
    for (; end < t_.size() && is_word(t_[end]); ++end) {
      digit = digit || is_ascii_digit(t_[end]);
      upper = upper || is_ascii_upper(t_[end]);
      lower = lower || is_ascii_lower(t_[end]);
    }
    if (end - i_ < 32 || (!digit && !(upper && lower))) return false;
    replace_until(end);
    return true;
  }
};

}  // namespace

bool well_known_token(SecretWalk& walk) { return Tokens(walk).well_known_token(); }
bool random_word(SecretWalk& walk) { return Tokens(walk).random_word(); }

}  // namespace zav_launcher::scrub
