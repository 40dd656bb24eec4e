// Passwords given to command-line tools: a user flag's "name:password", a
// password flag after a user flag, and the tools whose own flag or place
// holds the password.
#include <algorithm>
#include <array>
#include <string_view>

#include "zav-launcher/report/scrub/scrub.h"
#include "zav-launcher/report/scrub/scrub_rules.h"
#include "zav-launcher/report/scrub/scrub_scan.h"

namespace zav_launcher::scrub {
namespace {

// Where a tool's password stands: after its flag, past `skipped` further
// arguments (htpasswd -b file user password), or glued to the flag
// (7z -pV, where "-p" alone asks for one).
struct PasswordTool {
  std::string_view tool;
  char flag;  // a short flag, alone or in a cluster of short flags
  int skipped;
  bool glued;  // the value is glued to the flag; also when given apart
  bool apart;
};
constexpr std::array<PasswordTool, 12> kPasswordTools = {{
    {"redis-cli", 'a', 0, false, true},
    {"ldapsearch", 'w', 0, false, true},
    {"ldapmodify", 'w', 0, false, true},
    {"ldapadd", 'w', 0, false, true},
    {"ssh-keygen", 'N', 0, false, true},
    {"sshpass", 'p', 0, true, true},
    {"htpasswd", 'b', 2, false, true},
    {"zip", 'P', 0, false, true},
    {"unzip", 'P', 0, false, true},
    {"7z", 'p', 0, true, false},
    {"rar", 'p', 0, true, false},
    {"unrar", 'p', 0, true, false},
}};

// Tools that take the password at a place after a word of their command:
// "steamcmd +login user V", "net user name V /add", "net use ... /user:name
// V", "ConvertTo-SecureString [-String] V" (the word is the tool's own name
// when empty), "schtasks ... /rp V", or glued to the word ("xfreerdp /p:V").
// `next` says the word must follow the tool directly.
struct PlacedPassword {
  std::string_view tool;
  std::string_view word;
  int skipped;
  bool next;
  bool glued = false;
};
constexpr std::array<PlacedPassword, 7> kPlacedPasswords = {{
    {"steamcmd", "+login", 1, false},
    {"net", "user", 1, true},
    {"net", "/user:", 0, false},
    {"ConvertTo-SecureString", "", 0, false},
    {"schtasks", "/rp", 0, false},
    {"xfreerdp", "/p:", 0, false, true},
    {"wfreerdp", "/p:", 0, false, true},
}};

// Whether a tool's name or a placed password's word may begin with the
// character: most words begin none, and are passed at once.
bool may_begin_tool_word(char c) {
  static const std::array<bool, 256> kFirst = [] {
    std::array<bool, 256> first{};
    auto note = [&](std::string_view word) { first[static_cast<unsigned char>(word[0])] = true; };
    for (const PasswordTool& tool : kPasswordTools) note(tool.tool);
    for (const PlacedPassword& placed : kPlacedPasswords) {
      note(placed.tool);
      if (!placed.word.empty()) note(placed.word);
    }
    note("lftp");
    return first;
  }();
  return kFirst[static_cast<unsigned char>(c)];
}

// What may stand before a tool's name or a flag: a line's or command's
// start, a blank, a quote, a path's "/".
bool opens_word(char b) {
  return b == '\0' || b == ' ' || b == '\t' || b == '"' || b == '\'' || b == '/' || b == '\n' ||
         b == '\r' || b == ';' || b == '|' || b == '&' || b == '(' || b == '`';
}

class CommandLine : WalkView {
 public:
  explicit CommandLine(SecretWalk& walk) : WalkView(walk), seen_(walk.command) {}

  bool apply() {
    if (seen_.line.end < i_) seen_ = {};
    if (t_[i_] == '(') return login_call();
    const char b = before();
    if (!opens_word(b)) return false;
    if (placed_password() || net_use_password() || piped_password()) return true;
    if (t_[i_] != '-') {
      note_tool();
      return false;
    }
    if (b == '/') return false;
    return user_flag() || password_flag() || tool_flag();
  }

 private:
  // Replaces from the walk's place to `end`; an argument that begins with an
  // earlier replacement is that replacement alone, as the first scrub read
  // whatever it replaced (a flag, say) as no password.
  void take_until(std::size_t end) {
    if (matches_at(t_, i_, kScrubbed, false)) end = i_ + kScrubbed.size();
    replace_until(end);
  }

  // The command the walk is in, measured once from where it was first needed.
  void on_this_line() {
    if (seen_.line.end >= i_ && seen_.line.from <= i_) return;
    seen_ = {};
    seen_.line = {i_, command_end(i_)};
  }

  // The end of the command: ";", "&&", "||", "|" or the line's end.
  std::size_t command_end(std::size_t from) const {
    std::size_t end = from;
    while (end < t_.size() && line_break_length(t_, end) == 0 && t_[end] != ';' && t_[end] != '|' &&
           !matches_at(t_, end, "&&", false)) {
      ++end;
    }
    return end;
  }

  bool tool_at(std::string_view tool) const {
    return t_[i_] == tool[0] && matches_at(t_, i_, tool, false) &&
           blank_length(t_, i_ + tool.size()) != 0;
  }

  void note_tool() {
    if (!may_begin_tool_word(t_[i_])) return;
    for (const PasswordTool& tool : kPasswordTools) {
      if (!tool_at(tool.tool)) continue;
      on_this_line();
      seen_.tool = tool.tool;
    }
    for (const PlacedPassword& placed : kPlacedPasswords) {
      if (!tool_at(placed.tool)) continue;
      on_this_line();
      seen_.tool = placed.tool;
    }
    // lftp joins its user and password with a comma.
    if (tool_at("lftp")) {
      on_this_line();
      seen_.tool = "lftp";
    }
  }

  // An argument: a quoted text with its quotes, or a word up to a value stop.
  std::size_t argument_end(std::size_t from) const {
    if (t_[from] == '"' || t_[from] == '\'') {
      const std::size_t close = quoted_end(from, t_.substr(from, 1));
      return close > from + 1 ? close : word_end(from);
    }
    return word_end(from);
  }

  // The password a tool takes at a place after one of its words: the word,
  // the arguments it skips, then the password (not a flag, nor "*", which
  // asks for one).
  bool placed_password() {
    if (!may_begin_tool_word(t_[i_])) return false;
    for (const PlacedPassword& placed : kPlacedPasswords) {
      const bool own_name = placed.word.empty();
      const std::string_view word = own_name ? placed.tool : placed.word;
      if (t_[i_] != word[0] || !matches_at(t_, i_, word, false)) continue;
      if (!own_name && seen_.tool != placed.tool) continue;
      if (placed.next && !out_.ends_with(std::string(placed.tool) + ' ')) continue;
      std::size_t value = i_ + word.size();
      if (placed.glued) {
        const std::size_t end = argument_end(value);
        if (end == value) continue;
        copy_until(value);
        take_until(end);
        return true;
      }
      if (word.back() == ':') {
        value = word_end(value);  // "/user:name"
      }
      if (blank_length(t_, value) == 0) continue;
      if (own_name) {
        on_this_line();
        seen_.tool = placed.tool;
      }
      bool found = true;
      for (int argument = 0; argument <= placed.skipped && found; ++argument) {
        value = skip_blanks(t_, value);
        // A PowerShell parameter's name before its value.
        if (own_name && matches_at(t_, value, "-String", true) &&
            blank_length(t_, value + 7) != 0) {
          value = skip_blanks(t_, value + 7);
        }
        found = value < t_.size() && stop_length_at(t_, value) == 0 && t_[value] != '-' &&
                t_[value] != '/' && t_[value] != '+' && t_[value] != '*' &&
                line_break_length(t_, value) == 0;
        if (found && argument < placed.skipped) {
          value = argument_end(value);
          found = blank_length(t_, value) != 0;
        }
      }
      if (!found) continue;
      std::size_t end = argument_end(value);
      if (end == value) continue;
      copy_until(value);
      take_until(end);
      return true;
    }
    return false;
  }

  // "net use [Z:] \\host\share V /user:name", the documented order: the
  // password stands right after the share (not a switch, nor "*", which
  // asks for one).
  bool net_use_password() {
    if (t_[i_] != 'u' || seen_.tool != "net" || !out_.ends_with("net ") ||
        !matches_at(t_, i_, "use", false) || blank_length(t_, i_ + 3) == 0) {
      return false;
    }
    std::size_t share = skip_blanks(t_, i_ + 3);
    // A device's name before the share ("Z:", "LPT1:").
    if (share < t_.size() && zav_portable::is_ascii_alpha(t_[share])) {
      share = skip_blanks(t_, word_end(share));
    }
    if (!matches_at(t_, share, "\\\\", false)) return false;
    const std::size_t share_end = word_end(share);
    const std::size_t value = skip_blanks(t_, share_end);
    if (value == share_end || value >= t_.size() || stop_length_at(t_, value) != 0 ||
        t_[value] == '/' || t_[value] == '-' || t_[value] == '*') {
      return false;
    }
    const std::size_t end = argument_end(value);
    copy_until(value);
    take_until(end);
    return true;
  }

  // "echo 'V' | docker login --password-stdin", "echo V | sudo -S x": what
  // echo or printf hands a tool that reads its password from its input goes.
  bool piped_password() {
    std::size_t value = 0;
    for (std::string_view tool : {"echo", "printf"}) {
      if (tool_at(tool)) value = i_ + tool.size();
    }
    if (value == 0 || !stdin_password_later(value)) return false;
    value = skip_blanks(t_, value);
    while (value < t_.size() && t_[value] == '-') value = skip_blanks(t_, word_end(value));
    // A format with a place for the text: the text follows it.
    if (value < t_.size() && t_[i_] == 'p') {
      const std::size_t format_end = argument_end(value);
      if (std::string_view(t_).substr(value, format_end - value).find('%') !=
          std::string_view::npos) {
        value = skip_blanks(t_, format_end);
      }
    }
    if (value >= t_.size() || stop_length_at(t_, value) != 0 || t_[value] == '|') return false;
    const std::size_t end = argument_end(value);
    copy_until(value);
    take_until(end);
    return true;
  }

  // A sign-in call in source or a script: `login("user", "V")`,
  // `client.signIn('user', 'V')`: the second quoted argument goes.
  bool login_call() {
    std::string_view name(out_);
    std::size_t from = name.size();
    while (from > 0 && from + 24 > name.size() &&
           (is_ascii_alnum(name[from - 1]) || name[from - 1] == '_')) {
      --from;
    }
    name.remove_prefix(from);
    bool login = false;
    for (std::string_view call : {"login", "logon", "signin", "sign_in", "authenticate"}) {
      login = login || ends_with_ignoring_case(name, call);
    }
    if (!login) return false;
    std::size_t first = skip_blanks(t_, i_ + 1);
    if (first >= t_.size() || (t_[first] != '"' && t_[first] != '\'')) return false;
    const std::size_t first_end = quoted_end(first, t_.substr(first, 1));
    if (first_end <= first + 1 || t_[first_end - 1] != t_[first]) return false;
    std::size_t second = skip_blanks(t_, first_end);
    if (second >= t_.size() || t_[second] != ',') return false;
    second = skip_blanks(t_, second + 1);
    if (second >= t_.size() || (t_[second] != '"' && t_[second] != '\'')) return false;
    const std::size_t second_end = quoted_end(second, t_.substr(second, 1));
    if (second_end <= second + 1 || t_[second_end - 1] != t_[second]) return false;
    copy_until(second);
    take_until(second_end);
    return true;
  }

  // Whether "--password-stdin" stands later on the line after `from`.
  bool stdin_password_later(std::size_t from) {
    StdinPasswordLine& line = walk_.stdin_password;
    if (from < line.line.from || from > line.line.end) {
      line = {};
      line.line.from = from;
      std::size_t k = from;
      for (; k < t_.size() && line_break_length(t_, k) == 0; ++k) {
        if (t_[k] == '-' && matches_at(t_, k, "--password-stdin", false)) line.last = k;
        // sudo reads the password from its input with -S.
        if (t_[k] == 's' && matches_at(t_, k, "sudo -S", false) &&
            (k == 0 || t_[k - 1] == ' ' || t_[k - 1] == '|')) {
          line.last = k;
        }
      }
      line.line.end = k;
    }
    return line.last != std::string::npos && line.last > from;
  }

  std::size_t word_end(std::size_t from) const {
    std::size_t end = from;
    while (end < t_.size() && stop_length_at(t_, end) == 0) ++end;
    return end;
  }

  // "curl -u name:password", "--user=name:password", "--proxy-user ...",
  // "smbclient -U name%password": the password goes. A uid:gid pair of
  // digits stays. A user flag with only a name is noted for the password
  // flag after it ("-uroot", "-u ops").
  bool user_flag() {
    std::size_t p = 0;
    bool glued = false;
    char separator = ':';
    for (std::string_view flag : {"--proxy-user", "--user", "-u", "-U"}) {
      if (!matches_at(t_, i_, flag, false)) continue;
      p = i_ + flag.size();
      if (flag == "-U") separator = '%';
      if (seen_.tool == "lftp" && seen_.line.end >= i_) separator = ',';
      if (flag.size() > 2 && p < t_.size() && t_[p] == '=') {
        ++p;
      } else if (blank_length(t_, p) != 0) {
        p = skip_blanks(t_, p);
      } else if (flag.size() == 2 && p < t_.size() && is_ascii_alnum(t_[p])) {
        glued = true;
      } else {
        return false;
      }
      break;
    }
    if (p == 0 || p == t_.size() || t_[p] == '-' || stop_length_at(t_, p) != 0) return false;
    // Whatever its argument holds, a password flag may follow.
    on_this_line();
    seen_.user = true;
    char quote = 0;
    if (!glued && (t_[p] == '"' || t_[p] == '\'')) quote = t_[p++];
    auto ends_part = [&](std::size_t at) {
      // A quoted argument ends with its line when its quote does not close.
      return at == t_.size() || t_[at] == quote || line_break_length(t_, at) != 0 ||
             (quote == 0 && stop_length_at(t_, at) != 0 && t_[at] != separator);
    };
    // A user name holds no blank, quoted or not.
    std::size_t split = p;
    while (!ends_part(split) && blank_length(t_, split) == 0 && t_[split] != ':' &&
           t_[split] != separator) {
      ++split;
    }
    if (split == p) return false;
    if (ends_part(split) || blank_length(t_, split) != 0) return false;
    std::size_t end = split + 1;
    while (!ends_part(end)) ++end;
    if (end == split + 1) return false;
    if (digits_only(p, split) && digits_only(split + 1, end)) return false;
    copy_until(split + 1);
    take_until(end);
    return true;
  }

  bool digits_only(std::size_t from, std::size_t to) const {
    return std::all_of(t_.begin() + static_cast<std::ptrdiff_t>(from),
                       t_.begin() + static_cast<std::ptrdiff_t>(to), is_ascii_digit);
  }

  // "-pV" or "-p V" after a user flag with its user on the same line (mysql,
  // docker login; sqlcmd's "-P").
  bool password_flag() {
    if (!seen_.user || !(matches_at(t_, i_, "-p", false) || matches_at(t_, i_, "-P", false))) {
      return false;
    }
    std::size_t value = i_ + 2;
    if (blank_length(t_, value) != 0) value = skip_blanks(t_, value);
    if (value == t_.size() || stop_length_at(t_, value) != 0 || t_[value] == '-') return false;
    // A quoted value runs to its closing quote ("-p 'V W'", "-p'V W'").
    const std::size_t end = argument_end(value);
    // A glued value in small letters is a flag of its own ("-profile").
    if (value == i_ + 2 &&
        std::all_of(t_.begin() + static_cast<std::ptrdiff_t>(value),
                    t_.begin() + static_cast<std::ptrdiff_t>(end), zav_portable::is_ascii_lower)) {
      return false;
    }
    // A port or a port mapping given apart ("-p 5432", "-p '8080:80'");
    // glued digits are mysql's password ("-p1234").
    if (value > i_ + 2 && std::all_of(t_.begin() + static_cast<std::ptrdiff_t>(value),
                                      t_.begin() + static_cast<std::ptrdiff_t>(end), [](char c) {
                                        return is_ascii_digit(c) || c == ':' || c == '"' ||
                                               c == '\'';
                                      })) {
      return false;
    }
    copy_until(value);
    take_until(end);
    return true;
  }

  // The password tool's flag with its value glued on, or the flag (a short
  // flag alone or in a cluster of letters, "-bc"), then the arguments it
  // skips, then the password.
  bool tool_flag() {
    if (seen_.tool.empty() || i_ + 1 >= t_.size() || t_[i_ + 1] == '-') return false;
    const PasswordTool* tool = nullptr;
    for (const PasswordTool& known : kPasswordTools) {
      if (known.tool == seen_.tool) tool = &known;
    }
    if (tool == nullptr) return false;
    if (tool->glued && t_[i_ + 1] == tool->flag && i_ + 2 < t_.size() &&
        stop_length_at(t_, i_ + 2) == 0) {
      const std::size_t end = argument_end(i_ + 2);
      copy_until(i_ + 2);
      take_until(end);
      seen_.tool = {};  // its password is given: later flags are another command's
      return true;
    }
    if (!tool->apart) return false;
    std::size_t flags_end = i_ + 1;
    while (flags_end < t_.size() && zav_portable::is_ascii_alpha(t_[flags_end])) ++flags_end;
    if (flags_end == i_ + 1 || blank_length(t_, flags_end) == 0 ||
        std::find(t_.begin() + static_cast<std::ptrdiff_t>(i_ + 1),
                  t_.begin() + static_cast<std::ptrdiff_t>(flags_end),
                  tool->flag) == t_.begin() + static_cast<std::ptrdiff_t>(flags_end)) {
      return false;
    }
    std::size_t value = flags_end;
    for (int argument = 0; argument <= tool->skipped; ++argument) {
      if (blank_length(t_, value) == 0) return false;
      value = skip_blanks(t_, value);
      if (value == t_.size() || t_[value] == '-' || stop_length_at(t_, value) != 0) return false;
      if (argument < tool->skipped) value = word_end(value);
    }
    copy_until(value);
    take_until(argument_end(value));
    seen_.tool = {};
    return true;
  }

  CommandLineSeen& seen_;
};

}  // namespace

bool password_tool_at(std::string_view text, std::size_t at) {
  auto tool_at = [&](std::string_view tool) {
    return matches_at(text, at, tool, false) && blank_length(text, at + tool.size()) != 0;
  };
  return std::any_of(kPasswordTools.begin(), kPasswordTools.end(),
                     [&](const PasswordTool& tool) { return tool_at(tool.tool); }) ||
         std::any_of(kPlacedPasswords.begin(), kPlacedPasswords.end(),
                     [&](const PlacedPassword& placed) { return tool_at(placed.tool); }) ||
         tool_at("lftp");
}

bool command_line_may_start(char c) {
  // "echo" and "printf" before a piped password, net's "use".
  return c == '(' || c == '-' || c == 'e' || c == 'p' || c == 'u' || may_begin_tool_word(c);
}

bool command_line_credentials(SecretWalk& walk) { return CommandLine(walk).apply(); }

}  // namespace zav_launcher::scrub
