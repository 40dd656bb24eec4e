#pragma once
// The crash spool: launcher events waiting for upload, one small JSON file per
// event named after a digest of its identity (source, message, exception
// type), so a failure repeated before an upload takes one file. At most 32
// entries; an event that meets a full spool is dropped.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "zav-launcher/fsx/io_error.h"

namespace zav_launcher {

inline constexpr std::size_t kSpoolEntryLimit = 32;
inline constexpr std::uint64_t kSpoolFileLimit = 61440;

// The compact JSON text of an event (keys sorted, invalid UTF-8 replaced):
// the one rendering used for spool files, identities and upload bodies.
std::string event_json_text(const nlohmann::json& value);

// The event's source, message and exception type as compact JSON texts
// (null when absent), joined by line feeds.
std::string spool_identity(const nlohmann::json& event);

// "{first 16 hex digits of SHA-256 of the identity}.json".
std::string spool_file_name(const nlohmann::json& event);

// Adds the event unless a file of its name exists or the folder is full. The
// file appears whole or not at all and never replaces an existing one.
IoResult<void> spool_event(const std::filesystem::path& spool_dir, const nlohmann::json& event);

// The listing filter: the entry's path when its extension is exactly "json".
std::optional<std::filesystem::path> is_json_entry(const std::filesystem::path& path);

// The spool's files to send, in ascending path order; empty when the folder
// cannot be read.
std::vector<std::filesystem::path> list_spool(const std::filesystem::path& spool_dir);

}  // namespace zav_launcher
