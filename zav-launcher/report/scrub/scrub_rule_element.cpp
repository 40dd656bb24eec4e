// The text of an element whose start tag has attributes and whose name holds
// a key word: `<Password type="clear">V</Password>`.
#include <optional>
#include <string_view>

#include "zav-launcher/report/scrub/scrub.h"
#include "zav-launcher/report/scrub/scrub_key_words.h"
#include "zav-launcher/report/scrub/scrub_rules.h"
#include "zav-launcher/report/scrub/scrub_scan.h"
#include "zav-launcher/report/scrub/scrub_value_looks.h"

namespace zav_launcher::scrub {
namespace {

// A start tag is read back at most this far.
constexpr std::size_t kLongestStartTag = 512;

class ElementText : ValueLooks {
 public:
  explicit ElementText(SecretWalk& walk) : ValueLooks(walk) {}

  // At the start tag's ">": the tag is read from the output written so far,
  // so its attributes are what a second scrub reads too, whatever the walk
  // replaced inside them.
  bool apply() {
    if (t_[i_] != '>' || before() == '/') return false;
    const auto key = secret_name(start_tag());
    if (!key) return false;
    const auto span = element_text_span(i_ + 1);
    // A name that only ends in a weak word ("<HotKey mod=\"ctrl\">") needs
    // a value that looks secret.
    if (!span || (key->judged && !looks_like_key_value(span->from, span->end))) return false;
    out_ += '>';
    ++i_;
    copy_until(span->from);
    replace_until(span->end);
    return true;
  }

 private:
  // The start tag before `>` without its "<": "Password type=\"clear\"";
  // empty when there is none on this line within reach.
  std::string_view start_tag() const {
    const std::string_view out(out_);
    const std::size_t reach = out.size() > kLongestStartTag ? out.size() - kLongestStartTag : 0;
    for (std::size_t k = out.size(); k > reach; --k) {
      const char c = out[k - 1];
      if (c == '<') return out.substr(k);
      if (c == '>' || c == '\n' || c == '\r') return {};
    }
    return {};
  }

  // An element name holding a key word, then attributes after a blank (the
  // plain "<password>" is the key rule's); a "value" attribute is the value
  // field's.
  static std::optional<Key> secret_name(std::string_view tag) {
    std::size_t name_end = 0;
    while (name_end < tag.size() && is_name(tag[name_end])) ++name_end;
    if (name_end == 0 || blank_length(tag, name_end) == 0) return std::nullopt;
    const std::string_view attributes = tag.substr(name_end);
    for (std::size_t at = attributes.find("value"); at != std::string_view::npos;
         at = attributes.find("value", at + 1)) {
      if (blank_length(attributes, at - 1) != 0) return std::nullopt;
    }
    return key_in_name(tag, 0, name_end, '<');
  }
};

}  // namespace

bool element_text(SecretWalk& walk) { return ElementText(walk).apply(); }

}  // namespace zav_launcher::scrub
