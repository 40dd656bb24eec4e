#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zav-launcher/core/core_error.h"
#include "zav-launcher/core/result_object.h"
#include "zav-launcher/state/housekeeping.h"
#include "zav-launcher/update/run_options.h"

namespace zav_launcher {

inline constexpr std::string_view kDefaultRegistryKey = "Software\\Brindlemoor\\Cindergate";

// The install-only values.
struct InstallArgs {
  std::string base_url;
  std::string channel;
  std::string public_key;  // path of the publisher's minisign public key file
  std::optional<std::string> ca_cert;
  std::vector<std::string> client_args{"127.0.0.1", "1"};
  std::string registry_key{kDefaultRegistryKey};
  bool reset = false;
};

// The refusals install gives a proposed root before it makes, locks or
// removes anything, in install's words: a path too long for the game, a
// folder inside another installation, and another folder's contents (more
// than a new root holds and no mark of the launcher's, or a trust key other
// than `key_line`, the line of the key install is given). With `reset`, also
// what install --reset refuses: a folder holding files the launcher did not
// make beside its own. What the window's Save folder gives before a folder
// is kept, and what stands in a saved folder's way. `root` is resolved and
// need not exist.
std::expected<void, CoreError> check_install_root(
    const std::filesystem::path& root, std::optional<std::string_view> key_line = std::nullopt,
    bool reset = false);

// `root` need not exist; install takes launcher.lock itself.
std::expected<void, CoreError> install(const std::filesystem::path& root, const InstallArgs& args,
                                       const RunOptions& options, ResultObject& result);

}  // namespace zav_launcher
