/*
 * Reads machine-wide registry values from a JSON document kept beside the current user's hive: an
 * object of keys, each an object of named values. open_machine_key parses the whole document and
 * builds a MachineKey from one key's object, in which value() then looks up names. A file that is
 * absent, unreadable or malformed gives the same empty result as a missing key.
 */
#include "zav-launcher-platform/machine_registry.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "zav-launcher-platform/fd_io.h"
#include "zav-launcher-platform/registry.h"
#include "zav-portable/text.h"

namespace zav_launcher_platform {
namespace {

// Takes a JSON object and returns a pointer into it, or null. The scan is linear because a direct
// lookup would respect case; of several names differing only in case, the first in iteration order
// wins.
const nlohmann::json* find_named(const nlohmann::json& object, std::string_view name) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (zav_portable::ascii_equal_ignoring_case(it.key(), name)) return &*it;
  }
  return nullptr;
}

// The machine hive's document; more than 4 MiB is no hive this layer wrote.
std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return std::nullopt;
  auto bytes = read_up_to(fd.get(), std::size_t{1} << 22);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

std::optional<RegistryData> MachineKey::value(std::string_view name) const {
  const nlohmann::json* found = find_named(values_, name);
  if (found == nullptr) return std::nullopt;
  if (found->is_string()) return RegistryData(found->get<std::string>());
  // 4294967295 still fits; 4294967296, a negative number or a boolean is reported as present but
  // of another type.
  if (found->is_number_unsigned() && found->get<std::uint64_t>() <= UINT32_MAX) {
    return RegistryData(static_cast<std::uint32_t>(found->get<std::uint64_t>()));
  }
  return RegistryData(OtherRegistryType{});
}

std::optional<std::filesystem::path> local_machine_hive_path() {
  auto user = current_user_hive_path();
  if (!user) return std::nullopt;
  return user->parent_path() / "HKEY_LOCAL_MACHINE.json";
}

std::optional<MachineKey> open_machine_key(std::string_view key_path) {
  const auto path = local_machine_hive_path();
  if (!path) return std::nullopt;
  const auto bytes = read_small_file(*path);
  if (!bytes) return std::nullopt;
  // The last argument turns parse exceptions off, so malformed text gives a discarded value.
  nlohmann::json document = nlohmann::json::parse(*bytes, nullptr, false);
  if (document.is_discarded() || !document.is_object()) return std::nullopt;
  const nlohmann::json* key = find_named(document, key_path);
  if (key == nullptr || !key->is_object()) return std::nullopt;
  return MachineKey(*key);
}

}  // namespace zav_launcher_platform
