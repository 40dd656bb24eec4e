#pragma once
// The self-update store (one per launcher channel, in the launcher data
// folder) and the pending record of one staged launcher (beside the
// executable). Reads are lenient in shape and strict in type; writes are
// compact, keys in declaration order.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zav-launcher/core/core_error.h"
#include "zav-launcher/fsx/io_error.h"
#include "zav-launcher/selfupdate/update_paths.h"

namespace zav_launcher {

inline constexpr std::uint64_t kSelfUpdateFileCap = 16384;
inline constexpr std::size_t kSelfUpdateListCap = 32;

struct StoreAccepted {
  std::uint64_t seq = 0;
  std::string sha256;
  friend bool operator==(const StoreAccepted&, const StoreAccepted&) = default;
};

struct Store {
  std::string trust;
  std::optional<StoreAccepted> accepted;
  std::vector<std::uint64_t> bad;      // each build once, oldest first
  std::vector<std::uint64_t> strikes;  // repeats count, oldest first
  friend bool operator==(const Store&, const Store&) = default;
};

struct Pending {
  std::uint64_t seq = 0;
  std::string version;
  std::string sha256;
  std::uint64_t size = 0;
  std::uint32_t attempts = 0;
  std::uint32_t trials = 0;
  friend bool operator==(const Pending&, const Pending&) = default;
};

std::optional<Store> parse_store(std::string_view bytes);
std::string store_json(const Store& store);
std::optional<Pending> parse_pending(std::string_view bytes);
std::string pending_json(const Pending& record);

// An absent or unparsable file is the empty store; any other read failure
// (a file over 16384 bytes included) is the error.
IoResult<Store> load_store(const std::filesystem::path& path);
// Creates the folder and its parents, then writes atomically.
std::expected<void, std::string> save_store(const Store& store, const std::filesystem::path& path);

// The strikes list with one more for `seq`, trimmed to the last 32: with a
// full list the oldest strike goes, which may be one of `seq`'s own.
std::vector<std::uint64_t> strikes_with(const Store& store, std::uint64_t seq);
// One more strike for `seq`; true when the build is now bad (two strikes among
// the last 32). A store that cannot be read is left alone.
bool record_strike(const std::filesystem::path& path, std::uint64_t seq);
void mark_bad(const std::filesystem::path& path, std::uint64_t seq);

// None for an absent, unreadable or unparsable record.
std::optional<Pending> load_pending(const LauncherUpdatePaths& paths);
std::expected<void, std::string> save_pending(const std::filesystem::path& path,
                                              const Pending& record);
// Removes update_json, then new; errors ignored.
void remove_staged(const LauncherUpdatePaths& paths);
bool pending_differs(const Pending& record, std::uint64_t seq);

}  // namespace zav_launcher
