// The running user's own home folder wherever it stands.
#include "zav-launcher/report/scrub/scrub.h"
#include "zav-launcher/report/scrub/scrub_key_words.h"
#include "zav-launcher/report/scrub/scrub_path_walk.h"
#include "zav-launcher/report/scrub/scrub_scan.h"

namespace zav_launcher::scrub {
namespace {

class OwnHome : PathView {
 public:
  explicit OwnHome(PathWalk& walk) : PathView(walk) {}

  // The running user's home wherever it stands and in any separator
  // spelling, the same spelling throughout: only its last folder goes.
  bool own_home() {
    if (home_.empty() || in_url_path_) return false;
    const PathSeparator& first = here_;
    if (first.length == 0) return false;
    const std::string_view spelling = t_.substr(i_, first.length);
    // A separator may be doubled ("//home//al"); a run of them was tried
    // from its first one already.
    if (ends_with_ignoring_case(out_, spelling)) return false;
    std::size_t p = i_;
    std::size_t last = 0;
    for (std::size_t k = 0; k < home_.size(); ++k) {
      if (!matches_at(t_, p, spelling, true)) return false;
      p = past_separators(p, spelling);
      if (!matches_at(t_, p, home_[k], false)) return false;
      last = p;
      p += home_[k].size();
    }
    if (!name_ends_at(p)) return false;
    out_.append(t_.substr(i_, last - i_));
    out_ += kUserPlaceholder;
    i_ = p;
    return true;
  }

  // Separators doubled or with current-folder steps between them ("//",
  // "/./") are one separator to the system.
  std::size_t past_separators(std::size_t p, std::string_view spelling) const {
    for (;;) {
      if (matches_at(t_, p, spelling, true)) {
        p += spelling.size();
      } else if (p < t_.size() && t_[p] == '.' && matches_at(t_, p + 1, spelling, true)) {
        p += 1 + spelling.size();
      } else {
        return p;
      }
    }
  }
};

}  // namespace

bool own_home(PathWalk& walk) { return OwnHome(walk).own_home(); }

}  // namespace zav_launcher::scrub
