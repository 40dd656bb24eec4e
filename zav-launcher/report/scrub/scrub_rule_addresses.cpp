// Credentials that addresses carry: a URL's user info, a webhook's secret path.
#include <string>

#include "zav-launcher/report/scrub/scrub.h"
#include "zav-launcher/report/scrub/scrub_rules.h"
#include "zav-launcher/report/scrub/scrub_scan.h"

namespace zav_launcher::scrub {
namespace {

class Addresses : WalkView {
 public:
  explicit Addresses(SecretWalk& walk) : WalkView(walk) {}

  // "scheme://user:password@host": the user and password go.
  bool url_credentials() {
    if (t_[i_] == '/') return sqlplus_password();
    if (t_[i_] != ':') return false;
    if (!matches_at(t_, i_, "://", false)) return connection_password();
    // A blank may follow the scheme ("ftp:// ops:V@host"); the password may
    // hold "@", so the host follows the last one.
    const std::size_t from = skip_blanks(t_, i_ + 3);
    std::size_t end = from;
    std::size_t last_at = std::string::npos;
    for (; end < t_.size() && (is_user_info(t_[end]) || t_[end] == '@'); ++end) {
      if (t_[end] == '@') last_at = end;
    }
    if (last_at == std::string::npos || last_at == from) return false;
    copy_until(from);
    replace_until(last_at);
    return true;
  }

  // Connection strings that give a password before "@" without a URL's
  // "//": JDBC's thin driver ("jdbc:oracle:thin:user/V@host") and Go's MySQL
  // data source ("user:V@tcp(host)/db"). A password is short: it is looked
  // for within reach, as every ":" of a line may start one.
  bool connection_password() {
    constexpr std::size_t kReach = 128;
    const bool thin = ends_with_ignoring_case(out_, "thin");
    if (!thin && !is_name(before())) return false;
    std::size_t from = i_ + 1;
    if (thin) {
      while (from < t_.size() && is_name(t_[from])) ++from;
      if (from == i_ + 1 || from == t_.size() || t_[from] != '/') return false;
      ++from;
    }
    // Most colons have no "@" within reach: the next one is found once for
    // every start before it.
    const std::size_t first_at = next_at_sign(from);
    if (first_at == t_.size() || t_[first_at] != '@' || first_at - from >= kReach) return false;
    std::size_t at = std::string::npos;
    for (std::size_t k = from;
         k < t_.size() && k - from < kReach && (is_user_info(t_[k]) || t_[k] == '@'); ++k) {
      if (t_[k] != '@') continue;
      if (thin ? k + 1 < t_.size() && is_name(t_[k + 1])
               : matches_at(t_, k + 1, "tcp(", false) || matches_at(t_, k + 1, "unix(", false)) {
        at = k;
      }
    }
    if (at == std::string::npos || at == from) return false;
    copy_until(from);
    replace_until(at);
    return true;
  }

  // Where the first "@" after `from` stands in its run of address
  // characters, or where the run ends.
  std::size_t next_at_sign(std::size_t from) {
    Memo& next = walk_.next_at_sign;
    if (from < next.from || from > next.end) {
      std::size_t k = from;
      while (k < t_.size() && is_user_info(t_[k])) ++k;
      next = {from, k};
    }
    return next.end;
  }

  // Oracle's "sqlplus user/V@db" (or without "@db").
  bool sqlplus_password() {
    std::string_view left(out_);
    std::size_t user = left.size();
    while (user > 0 && is_name(left[user - 1])) --user;
    if (user == left.size() || !left.substr(0, user).ends_with("sqlplus ")) return false;
    const std::size_t from = i_ + 1;
    std::size_t end = from;
    std::size_t at = std::string::npos;
    while (end < t_.size() && (is_user_info(t_[end]) || t_[end] == '@')) {
      if (t_[end] == '@') at = end;
      ++end;
    }
    if (at != std::string::npos) end = at;
    if (end == from) return false;
    copy_until(from);
    replace_until(end);
    return true;
  }

  // A webhook's address holds its secret in the path after "webhooks/"
  // (or "services/" at the chat service's hooks host): when a part of that
  // path is long enough to be a secret, the rest of the path goes.
  bool webhook_path() {
    if (t_[i_] != '/') return false;
    std::size_t from = 0;
    for (std::string_view segment : {"/webhooks/", "/webhook/", "/services/"}) {
      if (!matches_at(t_, i_, segment, true)) continue;
      if (segment == "/services/" && !out_.ends_with("hooks.slack.com")) continue;
      from = i_ + segment.size();
      break;
    }
    if (from == 0) return false;
    if (walk_.webhook.end == 0 || from > walk_.webhook.end || from < walk_.webhook.from) {
      walk_.webhook = {from, from, std::string::npos};
      std::size_t segment = from;
      std::size_t& end = walk_.webhook.end;
      auto ends_segment = [&](std::size_t at) {
        if (at - segment >= 16) walk_.webhook.last_long = segment;
      };
      while (end < t_.size() && (is_user_info(t_[end]) || t_[end] == '/') && t_[end] != ')' &&
             t_[end] != ',') {
        if (t_[end] == '/') {
          ends_segment(end);
          segment = end + 1;
        }
        ++end;
      }
      ends_segment(end);
    }
    if (walk_.webhook.last_long == std::string::npos || walk_.webhook.last_long < from)
      return false;
    copy_until(from);
    replace_until(walk_.webhook.end);
    return true;
  }
};

}  // namespace

bool url_credentials(SecretWalk& walk) { return Addresses(walk).url_credentials(); }
bool webhook_path(SecretWalk& walk) { return Addresses(walk).webhook_path(); }

}  // namespace zav_launcher::scrub
