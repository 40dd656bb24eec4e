#pragma once
// One pass of the launcher's check for a newer launcher on its own channel:
// up to date, a verified launcher staged beside the running one, or an error.
// The swap happens at the next start.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "zav-launcher/core/core_error.h"
#include "zav-launcher/net/fetch.h"
#include "zav-launcher/net/http_client.h"
#include "zav-launcher/selfupdate/identity.h"
#include "zav-launcher/selfupdate/self_check.h"
#include "zav-launcher/selfupdate/update_paths.h"
#include "zav-release/documents.h"
#include "zav-release/minisign.h"

namespace zav_launcher {

inline constexpr std::uint64_t kLauncherFileLimit = 67108864;
inline constexpr std::size_t kNewPartPathLimit = 258;  // UTF-16 code units
inline constexpr std::string_view kLauncherEntry = "Tarvenholt Launcher.exe";

// Nothing when the file carries the pinned signer, else the failure text.
using SignerCheck = std::function<std::expected<void, std::string>(const std::filesystem::path&)>;

struct StagedLauncher {
  std::string version;
  std::uint64_t seq = 0;
  friend bool operator==(const StagedLauncher&, const StagedLauncher&) = default;
};

struct LauncherUpdateInputs {
  std::string base_url;  // a final "/" is added when missing
  std::string channel;   // the launcher channel, "launcher-" + the distribution's
  zav_release::TrustedKey key;
  std::filesystem::path store_path;
  std::filesystem::path download_dir;  // "launcher-download" beside the executable
  std::optional<std::string> ca_cert;  // none: the system's trust and proxy
  LauncherUpdatePaths paths;
  std::uint64_t build_seq = 0;
  SignerCheck signer_check;
};

// The product's limits; tests shorten them.
struct LauncherUpdateOptions {
  std::chrono::milliseconds deadline{std::chrono::minutes(30)};  // over every network step
  std::chrono::milliseconds channel_retry_pause{2000};
  RetryPolicy retry{};
  HttpLimits http{};
  SelfCheckLimits self_check{};
  std::uint64_t file_limit = kLauncherFileLimit;  // the largest launcher file fetched
};

// None: up to date.
std::expected<std::optional<StagedLauncher>, CoreError> fetch_launcher_update(
    const LauncherUpdateInputs& inputs, const LauncherUpdateOptions& options = {});

// Checks the downloaded new_part (signer, self-check, hash) and stages it as
// new with a fresh pending record.
std::expected<Identity, CoreError> stage_launcher(const SignerCheck& signer_check,
                                                  const LauncherUpdatePaths& paths,
                                                  const zav_release::VerifiedChannel& pointer,
                                                  const zav_release::FileEntry& file,
                                                  const SelfCheckLimits& limits = {});

// The file's SHA-256 and size are the given ones; any read error is false.
bool staged_matches(const std::filesystem::path& path, std::string_view sha256, std::uint64_t size);

}  // namespace zav_launcher
