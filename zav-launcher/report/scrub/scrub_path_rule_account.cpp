// The account name: "~name", and as the value of USER=, "login" and the like.
#include <algorithm>

#include "zav-launcher/report/scrub/scrub.h"
#include "zav-launcher/report/scrub/scrub_key_words.h"
#include "zav-launcher/report/scrub/scrub_path_walk.h"
#include "zav-launcher/report/scrub/scrub_scan.h"

namespace zav_launcher::scrub {
namespace {

class AccountName : PathView {
 public:
  explicit AccountName(PathWalk& walk) : PathView(walk) {}

  // "~name", the shell's short form of the home folder.
  bool own_name() {
    if (name_.empty() || t_[i_] != '~' || (!out_.empty() && is_path_name_byte(out_.back())) ||
        after_placeholder()) {
      return false;
    }
    if (!matches_at(t_, i_ + 1, name_, false) || !name_ends_at(i_ + 1 + name_.size())) return false;
    out_ += '~';
    out_ += kUserPlaceholder;
    i_ += 1 + name_.size();
    return true;
  }

  // The account name as a value: any value of the environment's USER,
  // LOGNAME and USERNAME; the running user's own name after "user", "User:",
  // "login" and the like in any case.
  bool account_pair() {
    // sudo names the user who ran it: "SUDO_USER=name".
    const bool after_sudo =
        out_.ends_with("SUDO_") && (out_.size() == 5 || !is_path_name_byte(out_[out_.size() - 6]));
    if (!out_.empty() && (is_ascii_alnum(out_.back()) || out_.back() == '_') && !after_sudo) {
      return false;
    }
    const char first = t_[i_];
    if (first != 'u' && first != 'U' && first != 'l' && first != 'L') return false;
    bool environment = false;
    std::size_t key_end = 0;
    for (std::string_view key : {"username", "logname", "login", "user"}) {
      if (!matches_at(t_, i_, key, true)) continue;
      key_end = i_ + key.size();
      environment = key != "login" && (!after_sudo || key == "user") &&
                    std::all_of(t_.begin() + static_cast<std::ptrdiff_t>(i_),
                                t_.begin() + static_cast<std::ptrdiff_t>(key_end), is_ascii_upper);
      break;
    }
    if (key_end == 0 || (after_sudo && !environment)) return false;
    std::size_t p = key_end;
    if (p < t_.size() && t_[p] == '"' && !out_.empty() && out_.back() == '"') ++p;
    if (!environment) p = skip_blanks(t_, p);
    if (environment) {
      if (p == t_.size() || t_[p] != '=') return false;
      ++p;
    } else if (p < t_.size() && (t_[p] == '=' || t_[p] == ':')) {
      p = skip_blanks(t_, p + 1);
    } else if (p == key_end) {
      return false;  // "login al" as netrc writes it needs its blank
    }
    char quote = 0;
    if (p < t_.size() && (t_[p] == '"' || t_[p] == '\'')) quote = t_[p++];
    if (matches_at(t_, p, kUserPlaceholder, false)) return false;
    // Only the user's own name is looked for after "user" and "login": a
    // failed look must not run on to the end of the text at every key.
    std::size_t end = p;
    if (environment) {
      while (end < t_.size() && !ends_account_name(t_[end]) && t_[end] != quote) ++end;
    } else if (!name_.empty() && matches_at(t_, p, name_, false)) {
      end = p + name_.size();
      if (end < t_.size() && !ends_account_name(t_[end]) && t_[end] != quote) return false;
    }
    if (end == p) return false;
    out_.append(t_.substr(i_, p - i_));
    out_ += kUserPlaceholder;
    i_ = end;
    return true;
  }

  static bool ends_account_name(char c) {
    return static_cast<unsigned char>(c) <= ' ' || c == '"' || c == '\'' || c == ';' || c == ',' ||
           c == '&' || c == '/' || c == '\\' || c == ')' || c == ']' || c == '}' || c == 0x7f;
  }
};

}  // namespace

bool own_name(PathWalk& walk) { return AccountName(walk).own_name(); }
bool account_value(PathWalk& walk) { return AccountName(walk).account_pair(); }

}  // namespace zav_launcher::scrub
