// The account name in the folders the system names after the user: removable
// media mounted for them and their mailbox.
#include <array>
#include <initializer_list>
#include <string_view>

#include "zav-launcher/report/scrub/scrub.h"
#include "zav-launcher/report/scrub/scrub_path_walk.h"
#include "zav-launcher/report/scrub/scrub_scan.h"

namespace zav_launcher::scrub {
namespace {

struct UserFolder {
  std::initializer_list<std::string_view> parts;
  bool mount;  // a drive mounted in the name's folder: a separator follows the name
};

// "/run/media/<name>/" and "/media/<name>/" (a second drive, where a game
// library often lives), "/var/mail/<name>" and "/var/spool/mail/<name>".
const std::array<UserFolder, 4>& user_folders() {
  static const std::array<UserFolder, 4> kFolders = {{
      {{"run", "media"}, true},
      {{"media"}, true},
      {{"var", "mail"}, false},
      {{"var", "spool", "mail"}, false},
  }};
  return kFolders;
}

class MountFolder : PathView {
 public:
  explicit MountFolder(PathWalk& walk) : PathView(walk) {}

  // Only where a path begins: a game's own "Content/Media/" is no mount.
  bool apply() {
    if (here_.length == 0 || here_.kind != '/' ||
        (!out_.empty() && is_path_name_byte(out_.back()))) {
      return false;
    }
    for (const UserFolder& folder : user_folders()) {
      if (const std::size_t name = name_after(folder); name != 0 && replace_name(name, folder)) {
        return true;
      }
    }
    return false;
  }

 private:
  // Where the name starts after the folder's parts; 0 when they do not match.
  std::size_t name_after(const UserFolder& folder) const {
    std::size_t p = i_ + here_.length;
    for (std::string_view part : folder.parts) {
      if (!matches_at(t_, p, part, false)) return 0;
      p += part.size();
      const PathSeparator separator = path_separator_at(t_, p);
      if (separator.length == 0 || separator.kind != '/') return 0;
      p += separator.length;
    }
    return p;
  }

  bool replace_name(std::size_t name, const UserFolder& folder) {
    if (matches_at(t_, name, kUserPlaceholder, false)) return false;
    std::size_t end = name;
    while (end < t_.size() && is_path_name_byte(t_[end]) && t_[end] != here_.escape) ++end;
    // Full stops after the name end a sentence ("/var/mail/al.").
    while (end > name && t_[end - 1] == '.' && name_ends_at(end - 1)) --end;
    if (end == name) return false;
    if (folder.mount ? path_separator_at(t_, end).length == 0 : !name_ends_at(end)) return false;
    out_.append(t_.substr(i_, name - i_));
    out_ += kUserPlaceholder;
    i_ = end;
    return true;
  }
};

}  // namespace

bool mount_folder(PathWalk& walk) { return MountFolder(walk).apply(); }

}  // namespace zav_launcher::scrub
