/*
 * Keeps events as JSON files in one folder and lists them back for sending. Adding an event goes
 * from its identity to a digest, from that to a file name, and then through checks that may end
 * the call early: a name already there, then a full folder. The folder is made before it is opened
 * and listed, and leftovers are swept in the same pass that counts the entries. Calls share
 * nothing but the folder itself and a counter for temporary names.
 */
#include "zav-launcher/report/spool.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>

#include "zav-launcher-platform/folder.h"
#include "zav-launcher-platform/process_probe.h"
#include "zav-launcher-platform/small_record.h"
#include "zav-portable/text.h"
#include "zav-release/object_store.h"

namespace zav_launcher {
namespace {

namespace fs = std::filesystem;
namespace platform = zav_launcher_platform;

// A missing key and an explicit JSON null both give "null" and so the same identity; the string
// "null" keeps its quotes and differs.
std::string identity_part(const nlohmann::json* value) {
  return value == nullptr ? "null" : event_json_text(*value);
}

// The pointer leads into `object` and lasts only as long as that stays alive and unchanged.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A temporary name no other writer of this or another process uses; it does
// not end in ".json", so the sender never lists it.
fs::path temp_name(const fs::path& spool_dir, const std::string& name) {
  // The process id keeps processes apart, the counter the writes within one. For "ab.json" in
  // process 41 the first name is ".ab.json.41.0.tmp"; temp_writer reads this form back, so the two
  // must change together.
  static std::atomic<unsigned> counter{0};
  return spool_dir / ("." + name + "." + std::to_string(platform::own_process_id()) + "." +
                      std::to_string(counter.fetch_add(1)) + ".tmp");
}

// The writer's process id when `file_name` is one of the temporaries above.
std::optional<std::uint32_t> temp_writer(std::string_view file_name) {
  if (!file_name.starts_with('.') || !file_name.ends_with(".tmp")) return std::nullopt;
  file_name.remove_suffix(4);
  const std::size_t counter_dot = file_name.rfind('.');
  if (counter_dot == std::string_view::npos) return std::nullopt;
  // For ".x.tmp" the only dot left is at 0, so the start position wraps round and the search finds
  // that dot again; the ".json" test then refuses the name.
  const std::size_t pid_dot = file_name.rfind('.', counter_dot - 1);
  if (pid_dot == std::string_view::npos || !file_name.substr(0, pid_dot).ends_with(".json")) {
    return std::nullopt;
  }
  const std::string_view pid = file_name.substr(pid_dot + 1, counter_dot - pid_dot - 1);
  if (pid.size() > 10) return std::nullopt;
  const auto value = zav_portable::parse_digits(pid, UINT32_MAX);
  if (!value) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

// A temporary whose writer is gone was left by a write cut short (the process
// killed mid-flush); it would fill the folder for good.
bool is_stale_temp(std::uint32_t writer) {
  // This process's own temporaries are spared, since another thread may still be writing one.
  return writer != platform::own_process_id() && !zav_launcher_platform::process_exists(writer);
}

}  // namespace

std::string event_json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string spool_identity(const nlohmann::json& event) {
  const nlohmann::json* exception = member(event, "exception");
  const nlohmann::json* type = exception == nullptr ? nullptr : member(*exception, "type");
  // Compact JSON escapes line feeds inside strings, so a message holding one cannot run into the
  // next part.
  return identity_part(member(event, "source")) + "\n" + identity_part(member(event, "message")) +
         "\n" + identity_part(type);
}

std::string spool_file_name(const nlohmann::json& event) {
  return zav_release::sha256_hex(spool_identity(event)).substr(0, 16) + ".json";
}

IoResult<void> spool_event(const fs::path& spool_dir, const nlohmann::json& event) {
  const std::string name = spool_file_name(event);
  const fs::path target = spool_dir / name;
  // Success here, as with a full folder below, does not mean that a file was written.
  if (platform::entry_exists(target)) return {};

  if (auto made = platform::make_folders(spool_dir); !made) {
    return std::unexpected(IoError::from(made.error()));
  }
  auto dir = platform::Folder::open(spool_dir, true);
  if (!dir) return std::unexpected(IoError::from(dir.error()));
  auto listed = platform::list_at(dir->get());
  if (!listed) return std::unexpected(IoError::from(listed.error()));
  std::size_t entries = 0;
  for (const platform::ListedName& entry : *listed) {
    // Temporaries are events on their way in, or leftovers: never counted.
    if (const auto writer = temp_writer(entry.name)) {
      if (is_stale_temp(*writer)) (void)platform::remove_file_at(dir->get(), entry.name);
      continue;
    }
    ++entries;
  }
  if (entries >= kSpoolEntryLimit) return {};

  const std::string bytes = event_json_text(event);
  // Flushed before it appears; it never replaces a file of the same name.
  auto written = platform::write_small_record({.target = target,
                                               .temporary = temp_name(spool_dir, name),
                                               .flush = true,
                                               .keep_existing = true},
                                              bytes);
  if (!written) return std::unexpected(IoError::from(written.error().code));
  return {};
}

std::optional<fs::path> is_json_entry(const fs::path& path) {
  // The match is case-sensitive, and a file named just ".json" has no extension to
  // std::filesystem, so it is left out.
  if (path.extension() != ".json") return std::nullopt;
  return path;
}

std::vector<fs::path> list_spool(const fs::path& spool_dir) {
  std::vector<fs::path> paths;
  auto dir = platform::Folder::open(spool_dir, true);
  if (!dir) return paths;
  auto listed = platform::list_at(dir->get());
  if (!listed) return paths;
  for (const platform::ListedName& entry : *listed) {
    if (auto path = is_json_entry(spool_dir / entry.name)) paths.push_back(std::move(*path));
  }
  // Names are digests, so this order is repeatable but says nothing about age.
  std::sort(paths.begin(), paths.end());
  return paths;
}

}  // namespace zav_launcher
