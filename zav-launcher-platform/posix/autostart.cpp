/*
 * Keeps the launcher's autostart entry, a desktop file in the user's configuration directory:
 * writes it, reads it back and removes it. Writing joins the arguments into one Exec value in two
 * layers, quoting first and string escapes second, and reading undoes them in the opposite order.
 * Both directions must change together, or arguments will not survive the round trip. All file
 * operations find the entry through autostart_entry_path, so they depend on the same environment
 * variables.
 */
#include "zav-launcher-platform/autostart.h"

#include <cstdlib>
#include <span>

#include "zav-launcher-platform/notification_identity.h"
#include "zav-launcher-platform/small_file.h"
#include "zav-portable/text.h"

namespace zav_launcher_platform {

namespace fs = std::filesystem;

namespace {

// The carriage return is included so that lines ending in CRLF parse like those ending in LF.
constexpr std::string_view kBlanks = " \t\r";

constexpr std::string_view kEntryName = "tarvenholt-launcher.desktop";
// The size limit handed to both reads of the entry, in read_autostart_entry and before a rewrite.
constexpr std::size_t kEntryCap = 64 * 1024;

// Characters that the Desktop Entry format allows only inside a quoted argument.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

// An empty argument needs quotes because without them it would leave nothing between two blanks
// and be lost. A percent sign needs none, as it is doubled instead.
bool needs_quotes(std::string_view argument) {
  return argument.empty() || argument.find_first_of(kReserved) != std::string_view::npos;
}

// The string-level escapes, applied to the whole value after quoting.
std::string escape_string_value(std::string_view value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Undoes escape_string_value and also accepts \s for a space. A backslash at the very end is kept
// as it is.
std::string unescape_string_value(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    switch (value[++i]) {
      case 's':
        out += ' ';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      default:  // not a string escape: left for the quoting rule
        out += '\\';
        out += value[i];
    }
  }
  return out;
}

}  // namespace

// For the arguments /opt/my app, 50% and a$b, quoting gives "/opt/my app" 50%% "a\$b", and the
// string escapes then double the backslash, so the last one is stored as "a\\$b".
std::string desktop_exec_value(const std::vector<std::string>& arguments) {
  std::string exec;
  for (std::size_t n = 0; n < arguments.size(); ++n) {
    const std::string& argument = arguments[n];
    if (n > 0) exec += ' ';
    // The program is always quoted, as the command it stands for quotes it.
    const bool quoted = n == 0 || needs_quotes(argument);
    if (quoted) exec += '"';
    for (char c : argument) {
      if (c == '%') {
        exec += "%%";
        continue;
      }
      // These four characters stay special inside quotes. An argument containing any of them is
      // always quoted, since all four are in kReserved.
      if (quoted && (c == '"' || c == '`' || c == '$' || c == '\\')) exec += '\\';
      exec += c;
    }
    if (quoted) exec += '"';
  }
  return escape_string_value(exec);
}

// Splits an Exec value into the arguments it stands for, or gives nullopt when it holds a field
// code such as %u or breaks the quoting rules. A blank value gives an empty list, not nullopt.
std::optional<std::vector<std::string>> desktop_exec_arguments(std::string_view exec_value) {
  const std::string exec = unescape_string_value(exec_value);
  std::vector<std::string> arguments;
  std::string current;
  // Tells an empty quoted argument from no argument at all: "" sets it although `current` stays
  // empty, while a run of blanks leaves it false and adds nothing.
  bool in_argument = false;
  bool in_quotes = false;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    const char c = exec[i];
    // Tested before the quotes, so %% means one percent sign both inside and outside them.
    if (c == '%') {
      if (i + 1 == exec.size() || exec[i + 1] != '%') return std::nullopt;  // a field code
      current += '%';
      in_argument = true;
      ++i;
      continue;
    }
    if (in_quotes) {
      if (c == '"') {
        // A closing quote does not end the argument; only a blank or the end of the value does, so
        // "a"b is the single argument ab.
        in_quotes = false;
      } else if (c == '\\') {
        if (i + 1 == exec.size()) return std::nullopt;
        const char next = exec[++i];
        if (next != '"' && next != '`' && next != '$' && next != '\\') return std::nullopt;
        current += next;
      } else {
        current += c;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n') {
      if (in_argument) arguments.push_back(std::move(current));
      // The string may just have been moved from, and clearing it gives it a definite empty state
      // for the next argument.
      current.clear();
      in_argument = false;
    } else if (c == '"') {
      in_quotes = true;
      in_argument = true;
    } else if (c == '\\') {
      return std::nullopt;  // escapes belong inside quotes
    } else {
      current += c;
      in_argument = true;
    }
  }
  if (in_quotes) return std::nullopt;
  if (in_argument) arguments.push_back(std::move(current));
  return arguments;
}

// The comparison is exact and case-sensitive: Hidden=true disables the entry, Hidden=True does
// not.
bool autostart_disabling_key(std::string_view key, std::string_view value) {
  struct Row {
    std::string_view key;
    std::string_view value;
  };
  static constexpr Row kDisabling[] = {{"Hidden", "true"}, {"X-GNOME-Autostart-enabled", "false"}};
  for (const Row& row : kDisabling) {
    if (row.key == key && row.value == value) return true;
  }
  return false;
}

std::expected<fs::path, std::string> autostart_entry_path() {
  // A relative XDG_CONFIG_HOME is ignored, as the base directory specification demands, and HOME
  // decides instead.
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/') {
    return fs::path(config) / "autostart" / kEntryName;
  }
  if (const char* home = std::getenv("HOME"); home && home[0] != '\0') {
    return fs::path(home) / ".config" / "autostart" / kEntryName;
  }
  return std::unexpected("neither XDG_CONFIG_HOME nor HOME is set");
}

// Reads only the [Desktop Entry] group, and skips comments and lines without an equals sign. It
// has no failure of its own: text without that group gives a default entry.
std::optional<AutostartEntry> parse_autostart_entry(std::string_view text) {
  AutostartEntry entry;
  bool in_main_group = false;
  bool seen_exec = false;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line may lack a newline; npos + 1 would be 0, nothing would be removed and the loop
    // would never end.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    line = zav_portable::trim(line, kBlanks);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      in_main_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_main_group) continue;
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = zav_portable::trim(line.substr(0, equals), kBlanks);
    const std::string_view value = zav_portable::trim(line.substr(equals + 1), kBlanks);
    // Once set, this stays set: a later Hidden=false does not enable the entry again.
    if (autostart_disabling_key(key, value)) entry.disabled = true;
    // The first Exec line counts even when its value cannot be parsed; a later one does not
    // replace it.
    if (key == "Exec" && !seen_exec) {
      seen_exec = true;
      entry.arguments = desktop_exec_arguments(value);
    }
  }
  return entry;
}

// Has three outcomes: an error, an empty optional when the read finds no text to give, or the
// parsed entry.
std::expected<std::optional<AutostartEntry>, std::string> read_autostart_entry() {
  auto path = autostart_entry_path();
  if (!path) return std::unexpected(path.error());
  auto text = small_file::read(*path, kEntryCap);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::nullopt;
  return parse_autostart_entry(**text);
}

std::expected<void, std::string> write_autostart_entry(const std::vector<std::string>& arguments,
                                                       const std::optional<fs::path>& icon) {
  auto path = autostart_entry_path();
  if (!path) return std::unexpected(path.error());
  std::string text =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Tarvenholt Launcher\n"
      "Exec=" +
      desktop_exec_value(arguments) + "\n";
  // The icon is a plain string value and not a command line, so it gets the string escapes but no
  // quoting and no doubled percent signs.
  if (icon) text += "Icon=" + escape_string_value(icon->string()) + "\n";
  text += std::string("StartupWMClass=") + kLauncherWindowClass + "\n";
  text += "Terminal=false\n";
  // An identical file is left untouched. One that differs or cannot be read is replaced whole,
  // which also drops any disabling key it held.
  if (auto existing = small_file::read(*path, kEntryCap); existing && *existing == text) return {};
  return small_file::replace(*path, std::as_bytes(std::span(text)));
}

std::expected<void, std::string> remove_autostart_entry() {
  auto path = autostart_entry_path();
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  fs::remove(*path, ec);
  // An entry that is already gone counts as removed, so the call can be repeated.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return std::unexpected(small_file::error_text(*path, ec));
  }
  return {};
}

}  // namespace zav_launcher_platform
