#include "zav-launcher/update/link_probe.h"

#include <filesystem>
#include <string_view>

#include "zav-launcher-platform/file.h"
#include "zav-launcher/state/housekeeping.h"
#include "zav-launcher/state/own_entry.h"

namespace zav_launcher {

namespace {

namespace fs = std::filesystem;
namespace platform = zav_launcher_platform;

constexpr std::string_view kProbe = kLinkProbe;
constexpr std::string_view kProbeLink = kLinkProbeLink;

// The empty probe and its second name, as a probe killed before it removed
// them leaves them: the second name goes, and the probe is left with one.
void remove_probe_link(const platform::Folder& folder) {
  auto probe = platform::node_status_at(folder.get(), kProbe);
  auto link = platform::node_status_at(folder.get(), kProbeLink);
  if (!probe || !link) return;
  const bool pair = probe->type == fs::file_type::regular && probe->size == 0 &&
                    probe->owner == platform::effective_user() && probe->links == 2 &&
                    link->device == probe->device && link->inode == probe->inode;
  if (pair) (void)platform::remove_file_at(folder.get(), kProbeLink);
}

// The probe's name cleared of an empty file the launcher left there.
bool clear_probe_name(const platform::Folder& folder, std::string_view name) {
  const fs::path path = folder.held_path() / name;
  return clear_own_name(folder, name, path, OwnMade::kEmptyFile, "link probe").has_value();
}

}  // namespace

bool hard_links_supported(const platform::Folder& folder) {
  remove_probe_link(folder);
  if (!clear_probe_name(folder, kProbeLink) || !clear_probe_name(folder, kProbe)) return false;
  auto file = platform::File::create_new(folder.held_path() / kProbe);
  if (!file) return false;
  auto made = platform::node_status(*file);
  file->close();
  const bool supported =
      platform::link_at(folder.get(), kProbe, folder.get(), kProbeLink).has_value();
  // Only the names of the file made here go.
  if (supported) remove_probe_link(folder);
  if (made) {
    auto now = platform::node_status_at(folder.get(), kProbe);
    if (now && now->device == made->device && now->inode == made->inode) {
      (void)platform::remove_file_at(folder.get(), kProbe);
    }
  }
  return supported;
}

}  // namespace zav_launcher
