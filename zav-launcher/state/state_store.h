#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zav-launcher/core/core_error.h"
#include "zav-launcher/core/revision.h"
#include "zav-launcher/fsx/root_fs.h"
#include "zav-launcher/state/state_document.h"
#include "zav-release/minisign.h"

namespace zav_launcher {

inline constexpr std::uint64_t kStateMaxBytes = 65536;
inline constexpr std::uint64_t kTrustKeyMaxBytes = 4096;
inline constexpr std::size_t kMaxRootUtf16 = 153;

// A validated state and the publisher key the root trusts.
struct LoadedState {
  State state;
  zav_release::TrustedKey key;
};

// The root of a command that reads the state without taking the lock, opened
// once (not following a link in its name). One that is absent is "{root} is
// not installed; run install" (class usage); one that is a link, or cannot
// be opened, fails as reading its state.json would.
std::expected<RootFs, CoreError> open_installed_root(const std::filesystem::path& root);

// Reads and validates the root's state document and trust key, refusing a
// link at the root's own entries or in its release and scratch folders. Reads
// only; takes no lock (a concurrent save is seen whole or not at all). A root
// whose removal was cut short is named so, with its remedies.
std::expected<LoadedState, CoreError> load_state(const RootFs& in);

// The root entries the removal deletes before the trust key, in its order.
inline constexpr std::string_view kRemovedBeforeTheKey[] = {"versions", "staging", "meta",
                                                            "downloads", "userdata"};

// Whether the root holds what a removal cut short between the trust key and
// state.json leaves: no trust/minisign.pub and none of kRemovedBeforeTheKey.
// No command makes that shape otherwise: install writes the key before the
// state, and a reset removes the state before the key.
bool removal_cut_short(const RootFs& in);

// "{root} is an installation whose removal was cut short; run the uninstaller
// again to finish it, or run install to install the game again", class
// state-corrupt.
CoreError removal_cut_short_error(const std::filesystem::path& root);

// The same checks of the state document alone, without the trust key or the
// links: for the removal, which trusts nothing, may find the key already gone
// and unlinks a link wherever it is.
std::expected<State, CoreError> load_state_document(const RootFs& in);

// Writes the state's canonical form atomically (state.json.tmp, then a rename).
// The fault point, when named, fires between the flushed temporary file and the
// rename.
std::expected<void, CoreError> save_state(const RootFs& in, const State& state,
                                          std::optional<std::string_view> fault_point_name);

// The trust record of an installation that a reinstall with the same channel,
// base URL and public key keeps. Never fails.
struct TrustFloor {
  AcceptedState accepted;
  std::optional<std::string> trust_origin;
};
std::optional<TrustFloor> read_trust_floor(const RootFs& in, std::string_view channel,
                                           std::string_view base_url, std::string_view public_key);

// Nothing when acceptable, else a short message without prefix.
std::optional<std::string> check_base_url(std::string_view url);

// 1 to 24 bytes, no "/", and a valid release path.
std::expected<void, CoreError> check_state_release_id(std::string_view id);

// Refuses a root whose path is longer than 153 UTF-16 units.
std::expected<void, CoreError> utf16_len(const std::filesystem::path& root);

}  // namespace zav_launcher
