// The account name where the system's own logs and tools name an account:
// pam's and logind's session lines, id's "uid=N(name)", the owner columns
// of a listing. Any name goes there, as the value of SUDO_USER= does.
#include <string_view>

#include "zav-launcher/report/scrub/scrub.h"
#include "zav-launcher/report/scrub/scrub_path_walk.h"
#include "zav-launcher/report/scrub/scrub_scan.h"

namespace zav_launcher::scrub {
namespace {

constexpr std::size_t kLongestAccountName = 64;

bool is_account_byte(char c) { return is_path_name_byte(c) || c == '$'; }

bool is_blank(char c) { return c == ' ' || c == '\t'; }

class SystemLog : PathView {
 public:
  explicit SystemLog(PathWalk& walk) : PathView(walk) {}

  // "session opened for user NAME", "Started Session 3 of User NAME.".
  bool introduced_user() {
    const char c = t_[i_];
    if ((c != 'u' && c != 'U') || !matches_at(t_, i_, "user", true) ||
        blank_length(t_, i_ + 4) == 0 || !introduces_user()) {
      return false;
    }
    const std::size_t name = skip_blanks(t_, i_ + 4);
    const std::size_t end = account_name_end(name);
    if (end == name) return false;
    out_.append(t_.substr(i_, name - i_));
    out_ += kUserPlaceholder;
    i_ = end;
    return true;
  }

  // "uid=1001(NAME)", "gid=1001(NAME)", "groups=1001(NAME)"; pam's
  // "for user NAME(uid=1001)" and "by NAME(uid=1000)", read back from the "(".
  bool parenthesis() {
    if (t_[i_] != '(') return false;
    if (after_id()) {
      const std::size_t name = i_ + 1;
      const std::size_t end = account_name_end(name);
      if (end == name || end == t_.size() || t_[end] != ')') return false;
      out_ += '(';
      out_ += kUserPlaceholder;
      i_ = end;
      return true;
    }
    if (!matches_at(t_, i_, "(uid=", false)) return false;
    std::size_t name = out_.size();
    while (name > 0 && out_.size() - name < kLongestAccountName &&
           is_account_byte(out_[name - 1])) {
      --name;
    }
    if (name == out_.size() || name == 0 || !is_blank(out_[name - 1])) return false;
    const std::string_view before = std::string_view(out_).substr(0, name - 1);
    if (!word_ends(before, "user") && !word_ends(before, "by")) return false;
    out_.resize(name);
    out_ += kUserPlaceholder;
    out_ += '(';
    ++i_;
    return true;
  }

  // A long listing's line: mode, links, then the owner and group columns
  // ("-rw-r--r-- 1 mira mira 1234 Dec 17 12:00 save.dat").
  bool listing_line() {
    std::size_t line = 0;
    if (t_[i_] == '\n') {
      line = i_ + 1;
    } else if (i_ != 0) {
      return false;
    }
    std::size_t k = line;
    while (k < t_.size() && k - line < 16 && is_blank(t_[k])) ++k;
    if (k + 10 > t_.size() || std::string_view("-dlcbpsD").find(t_[k]) == std::string_view::npos) {
      return false;
    }
    for (std::size_t bit = k + 1; bit < k + 10; ++bit) {
      if (std::string_view("rwxsStTl-").find(t_[bit]) == std::string_view::npos) return false;
    }
    k += 10;
    if (k < t_.size() && (t_[k] == '.' || t_[k] == '+' || t_[k] == '@')) ++k;
    const std::size_t links = skip_columns(k);
    std::size_t owner = links;
    while (owner < t_.size() && is_ascii_digit(t_[owner])) ++owner;
    if (owner == links) return false;
    owner = skip_columns(owner);
    const std::size_t owner_end = column_end(owner);
    const std::size_t group = skip_columns(owner_end);
    const std::size_t group_end = column_end(group);
    const std::size_t size = skip_columns(group_end);
    if (owner_end == owner || group == owner_end || group_end == group || size == group_end ||
        size == t_.size() || !is_ascii_digit(t_[size])) {
      return false;
    }
    out_.append(t_.substr(i_, owner - i_));
    out_ += kUserPlaceholder;
    out_.append(t_.substr(owner_end, group - owner_end));
    out_ += kUserPlaceholder;
    i_ = group_end;
    return true;
  }

 private:
  // pam's "session opened for " and "session closed for ", logind's
  // "Session 3 of ".
  bool introduces_user() const {
    const std::string_view left(out_);
    if (ends_with_ignoring_case(left, "session opened for ") ||
        ends_with_ignoring_case(left, "session closed for ")) {
      return true;
    }
    if (!left.ends_with(" of ")) return false;
    std::size_t k = left.size() - 4;
    const std::size_t digits = k;
    while (k > 0 && digits - k < 20 && is_ascii_digit(left[k - 1])) --k;
    if (k == digits || k == 0 || left[k - 1] != ' ') return false;
    return word_ends(left.substr(0, k - 1), "session");
  }

  // "uid=1001" or "gid=1001" just written ("euid=0" too), or the first of
  // "groups=1001": the user's own group, named after them.
  bool after_id() const {
    std::size_t k = out_.size();
    while (k > 0 && out_.size() - k < 20 && is_ascii_digit(out_[k - 1])) --k;
    if (k == out_.size()) return false;
    const std::string_view left = std::string_view(out_).substr(0, k);
    return word_ends(left, "groups=") || ((left.ends_with("uid=") || left.ends_with("gid=")) &&
                                          (word_ends(left, "uid=") || word_ends(left, "gid=") ||
                                           word_ends(left, "euid=") || word_ends(left, "egid=")));
  }

  static bool word_ends(std::string_view left, std::string_view word) {
    return ends_with_ignoring_case(left, word) &&
           (left.size() == word.size() || !is_ascii_alnum(left[left.size() - word.size() - 1]));
  }

  // A name, or a name replaced before; full stops after it end a sentence.
  std::size_t account_name_end(std::size_t name) const {
    if (matches_at(t_, name, kUserPlaceholder, false)) return name;
    std::size_t end = name;
    while (end < t_.size() && end - name < kLongestAccountName && is_account_byte(t_[end])) ++end;
    if (end < t_.size() && is_account_byte(t_[end])) return name;
    while (end > name && t_[end - 1] == '.') --end;
    return end;
  }

  std::size_t skip_columns(std::size_t at) const {
    while (at < t_.size() && is_blank(t_[at])) ++at;
    return at;
  }

  std::size_t column_end(std::size_t at) const {
    if (matches_at(t_, at, kUserPlaceholder, false)) return at + kUserPlaceholder.size();
    std::size_t end = at;
    while (end < t_.size() && end - at < kLongestAccountName && is_account_byte(t_[end])) ++end;
    return end < t_.size() && is_account_byte(t_[end]) ? at : end;
  }
};

}  // namespace

bool account_in_system_log(PathWalk& walk) {
  SystemLog rule(walk);
  return rule.introduced_user() || rule.parenthesis() || rule.listing_line();
}

}  // namespace zav_launcher::scrub
