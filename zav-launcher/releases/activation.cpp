/*
 * Switches the state to another release and, separately, proves that a retained release is fit for
 * that. activate_release looks just for links and special entries before it changes and saves the
 * state; verify_activation_target compares the whole folder with its cached manifest and changes
 * nothing. Neither calls the other, so a caller that needs the full check has to run it before
 * activating.
 */
#include "zav-launcher/releases/activation.h"

#include <string>

#include "zav-launcher/fsx/compare_tree.h"
#include "zav-launcher/fsx/fault_point.h"
#include "zav-launcher/fsx/io_error.h"
#include "zav-launcher/fsx/root_fs.h"
#include "zav-launcher/meta/meta_cache.h"
#include "zav-launcher/state/root_layout.h"

namespace zav_launcher {

namespace {

// The folder must still be the tree that was sealed: a link (or any special
// entry) gained since, say swapped in between the seal and the move, would
// send the client out of the root. Looked at through the root's handles.
std::expected<void, CoreError> check_still_sealed(const RootFs& in, std::string_view release_id) {
  const std::filesystem::path& root = in.root();
  const std::string id(release_id);
  const std::filesystem::path folder = version_dir(root, id);
  auto special = in.find_special(folder);
  // The result has two layers: an error means the folder could not be searched, while an empty
  // optional means the search found nothing special.
  if (!special) return std::unexpected(path_io_error(folder, std::move(special.error())));
  if (!*special) return {};
  const std::string rel = (**special).lexically_relative(root).generic_string();
  return std::unexpected(core_error(ErrorClass::kVerification,
                                    rel + " is a link or special entry that " + id +
                                        " did not have when sealed; run repair --version " + id));
}

}  // namespace

std::expected<void, CoreError> activate_release(const RootFs& in, State& state,
                                                std::string_view release_id) {
  if (state.active == release_id) return {};
  // This comes before the first assignment, so a refusal leaves the caller's state as it was.
  if (auto sealed = check_still_sealed(in, release_id); !sealed) return sealed;
  // Only a release that has passed a launch check is worth falling back to.
  if (state.active && version_status(state, *state.active) == VersionStatus::kGood) {
    // With r7 active and good and r5 as fallback, activating r8 makes r7 the fallback; were r7 not
    // yet good, r5 would stay.
    state.fallback = state.active;
  }
  // Going back to the fallback itself would otherwise name one release in both roles, leaving
  // nothing different to fall back to.
  if (state.fallback == release_id) state.fallback.reset();
  state.active = std::string(release_id);
  // Pruning relies on the final active and fallback values, so it has to follow both assignments
  // and precede the save.
  prune_version_entries(state, std::nullopt);
  if (auto saved = save_state(in, state, "activate-tmp"); !saved) return saved;
  fault_point("activated");
  return {};
}

std::expected<void, CoreError> verify_activation_target(const RootFs& in, const State& state,
                                                        const zav_release::TrustedKey& trusted_key,
                                                        std::string_view release_id) {
  const std::filesystem::path& root = in.root();
  const std::string id(release_id);
  auto entry = state.versions.find(id);
  // A release still in staging, or one the state does not list, is turned away before anything is
  // read from disk.
  if (entry == state.versions.end() || (entry->second.status != VersionStatus::kComplete &&
                                        entry->second.status != VersionStatus::kGood)) {
    return std::unexpected(
        core_error(ErrorClass::kVerification, id + " is not a sealed activation target"));
  }
  // The manifest hash recorded in the state is passed along with the key, tying the cached
  // document to the one recorded for this release.
  auto manifest = load_cached_manifest(in, trusted_key, id, entry->second.manifest_sha256);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  const std::filesystem::path folder = version_dir(root, id);
  auto diff = compare_tree(in, folder, manifest->manifest.files, true, manifest->manifest.entry);
  if (!diff) return std::unexpected(path_io_error(folder, std::move(diff.error())));
  // A comparison that could not run was returned above as an I/O error; one that ran and found
  // differences is a verification failure that names the repair command.
  if (!diff->empty()) {
    return std::unexpected(core_error(
        ErrorClass::kVerification, id + " fails the full hash check (" + format_tree_diff(*diff) +
                                       "); run repair --version " + id + " --full"));
  }
  return {};
}

}  // namespace zav_launcher
