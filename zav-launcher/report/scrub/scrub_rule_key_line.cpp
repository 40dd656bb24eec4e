// Lines of a key file's base64 body outside their armored block.
#include <algorithm>
#include <array>
#include <string_view>

#include "zav-launcher/report/scrub/scrub.h"
#include "zav-launcher/report/scrub/scrub_rules.h"
#include "zav-launcher/report/scrub/scrub_scan.h"

namespace zav_launcher::scrub {
namespace {

// Whether a part of a path between "/" reads as a name: a capitalised or
// small word ("Characters", "RunForwardLeftLoop96", "maps") or a short
// run of capitals and digits ("LOD0"), as a folder or asset is named.
bool reads_as_name(std::string_view part) {
  if (part.empty() || part.size() > 40 || !zav_portable::is_ascii_alpha(part[0])) return false;
  if (part.size() >= 2 && is_ascii_lower(part[1])) return true;
  return part.size() <= 8 && std::all_of(part.begin(), part.end(), [](char c) {
           return is_ascii_upper(c) || is_ascii_digit(c);
         });
}

// Three or more parts between "/", each reading as a name: a path.
bool is_path(std::string_view run) {
  if (run.starts_with('/')) run.remove_prefix(1);
  std::size_t parts = 0;
  for (std::size_t at = 0; at <= run.size(); ++parts) {
    const std::size_t slash = std::min(run.find('/', at), run.size());
    if (!reads_as_name(run.substr(at, slash - at))) return false;
    at = slash + 1;
  }
  return parts >= 3;
}

class KeyLines : WalkView {
 public:
  explicit KeyLines(SecretWalk& walk) : WalkView(walk) {}

  // A line of a key file's base64 body, 64 to 76 characters (the widths at
  // which key files wrap), is one word though "/" splits it. It stands
  // alone: on a line of its own or as a quoted text's line. Random-looking
  // as the long-word rule asks, and more: at least eight digits and case
  // steps (a capital after a small letter). A path is never one.
  bool base64_line() {
    const char b = before();
    std::size_t start = i_;
    if (b == '\\' && t_[i_] == 'n') {
      ++start;  // a JSON-escaped line break before it
    } else if (!(b == '\0' || b == '\n' || b == '\r' || b == ' ' || b == '\t' || b == '"' ||
                 b == '\'')) {
      return false;
    }
    std::size_t end = start;
    bool slash = false;
    std::size_t random_signs = 0;
    for (; end < t_.size() && (is_ascii_alnum(t_[end]) || t_[end] == '+' || t_[end] == '/');
         ++end) {
      slash = slash || t_[end] == '/';
      if (is_ascii_digit(t_[end]) ||
          (end > start && is_ascii_upper(t_[end]) && is_ascii_lower(t_[end - 1]))) {
        ++random_signs;
      }
    }
    for (int pad = 0; pad < 2 && end < t_.size() && t_[end] == '='; ++pad) ++end;
    const std::size_t length = end - start;
    if (!slash || length < 64 || length > 76 || random_signs < 8) return false;
    if (!ends_alone(end) || ((b == ' ' || b == '\t') && !indented())) return false;
    if (is_path(std::string_view(t_).substr(start, end - start))) return false;
    copy_until(start);
    replace_until(end);
    return true;
  }

 private:
  // The output since the last line break is blanks only.
  bool indented() const {
    for (std::size_t k = out_.size(); k > 0; --k) {
      const char c = out_[k - 1];
      if (c == '\n' || c == '\r') return true;
      if (c != ' ' && c != '\t') return false;
    }
    return true;
  }

  // The end of its line, a quote or an escape (a JSON-escaped line break)
  // after it, blanks at most between.
  bool ends_alone(std::size_t end) const {
    if (end < t_.size() && (t_[end] == '"' || t_[end] == '\'' || t_[end] == '\\')) return true;
    end = skip_blanks(t_, end);
    return end == t_.size() || line_break_length(t_, end) != 0;
  }
};

// A line of a PostgreSQL password file, "host:port:database:user:password":
// the password goes. The host is "*" or holds a letter or a dot, the port is
// "*" or up to five digits, the database and user are names with a letter or
// "*", and no blank stands before the password.
class PasswordFileLine : WalkView {
 public:
  explicit PasswordFileLine(SecretWalk& walk) : WalkView(walk) {}

  bool apply() {
    const char b = before();
    if (!(b == '\0' || b == '\n' || b == '\r') || !(is_name(t_[i_]) || t_[i_] == '*')) {
      return false;
    }
    std::array<std::size_t, 5> field{};
    std::size_t fields = 1;
    field[0] = i_;
    std::size_t end = i_;
    for (; end < t_.size() && line_break_length(t_, end) == 0; ++end) {
      if (fields < 5 && blank_length(t_, end) != 0) return false;
      if (t_[end] == ':' && fields < 5) field[fields++] = end + 1;
    }
    if (fields < 5 || field[4] == end) return false;
    if (!host(field[0], field[1] - 1) || !port(field[1], field[2] - 1) ||
        !name(field[2], field[3] - 1) || !name(field[3], field[4] - 1)) {
      return false;
    }
    copy_until(field[4]);
    replace_until(end);
    return true;
  }

 private:
  bool star(std::size_t from, std::size_t end) const { return end == from + 1 && t_[from] == '*'; }

  bool host(std::size_t from, std::size_t end) const {
    if (star(from, end)) return true;
    bool letter_or_dot = false;
    for (std::size_t k = from; k < end; ++k) {
      if (!is_name(t_[k])) return false;
      letter_or_dot = letter_or_dot || t_[k] == '.' || zav_portable::is_ascii_alpha(t_[k]);
    }
    return letter_or_dot;
  }

  bool port(std::size_t from, std::size_t end) const {
    if (star(from, end)) return true;
    if (end == from || end - from > 5) return false;
    for (std::size_t k = from; k < end; ++k) {
      if (!is_ascii_digit(t_[k])) return false;
    }
    return true;
  }

  bool name(std::size_t from, std::size_t end) const {
    if (star(from, end)) return true;
    bool letter = false;
    for (std::size_t k = from; k < end; ++k) {
      if (!is_name(t_[k])) return false;
      letter = letter || zav_portable::is_ascii_alpha(t_[k]);
    }
    return letter;
  }
};

}  // namespace

bool key_line(SecretWalk& walk) { return KeyLines(walk).base64_line(); }
bool password_file_line(SecretWalk& walk) { return PasswordFileLine(walk).apply(); }

}  // namespace zav_launcher::scrub
