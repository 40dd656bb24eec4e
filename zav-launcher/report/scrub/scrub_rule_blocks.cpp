// Private-key blocks, whole or cut at either end, and PuTTY's private lines.
#include <cstdint>
#include <optional>

#include "zav-launcher/report/scrub/scrub.h"
#include "zav-launcher/report/scrub/scrub_rules.h"
#include "zav-launcher/report/scrub/scrub_scan.h"
#include "zav-portable/text.h"

namespace zav_launcher::scrub {
namespace {

class PrivateBlocks : WalkView {
 public:
  explicit PrivateBlocks(SecretWalk& walk) : WalkView(walk) {}

  // The END line of a private block that no BEGIN line opened: the text was
  // cut inside the block (a log's tail whose window starts in it), and all
  // before the END line is the block's body, wherever the text starts.
  bool private_end_without_begin() {
    if (t_[i_] != '-') return false;
    std::size_t dashes = 0;
    while (i_ + dashes < t_.size() && t_[i_ + dashes] == '-' && dashes < 5) ++dashes;
    if (dashes < 4) return false;
    const std::size_t word = skip_blanks(t_, i_ + dashes);
    if (!matches_at(t_, word, "END ", false)) return false;
    const auto label_end = private_label_end(word + 4);
    if (!label_end) return false;
    std::size_t end = *label_end;
    while (end < t_.size() && t_[end] == '-') ++end;
    out_.clear();
    replace_until(end);
    return true;
  }

  bool private_block() {
    // Not glued to a name ("root-----BEGIN"); a JSON-escaped line feed may
    // stand before it.
    if (t_[i_] != '-' || (is_name(before()) && !out_.ends_with("\\n")) || before() == '~') {
      return false;
    }
    const auto end = private_block_end(i_);
    if (!end) return false;
    replace_until(*end);
    return true;
  }

  // PuTTY's key file: "Private-Lines: N" and the N lines after it.
  bool putty_private_lines() {
    if (t_[i_] != 'P' || !(out_.empty() || out_.back() == '\n' || out_.back() == ' ') ||
        !matches_at(t_, i_, "Private-Lines:", false)) {
      return false;
    }
    const std::size_t count_at = skip_blanks(t_, i_ + 14);
    std::size_t end = count_at;
    while (end < t_.size() && is_ascii_digit(t_[end])) ++end;
    if (end == count_at || end - count_at > 6) return false;
    const auto lines = zav_portable::parse_digits(t_.substr(count_at, end - count_at));
    for (std::uint64_t n = 0; lines && n < *lines && end < t_.size(); ++n) {
      const std::size_t line_break = line_break_length(t_, end);
      if (line_break == 0) break;
      end += line_break;
      while (end < t_.size() && line_break_length(t_, end) == 0) ++end;
    }
    copy_until(count_at);
    replace_until(end);
    return true;
  }

  // "curl -u name:password", "--user=name:password", "--proxy-user ...": the
};

}  // namespace

bool private_block(SecretWalk& walk) { return PrivateBlocks(walk).private_block(); }
bool private_end_without_begin(SecretWalk& walk) {
  return PrivateBlocks(walk).private_end_without_begin();
}
bool putty_private_lines(SecretWalk& walk) { return PrivateBlocks(walk).putty_private_lines(); }

}  // namespace zav_launcher::scrub
