#pragma once
// Read access to the machine's registry hive (HKEY_LOCAL_MACHINE), kept like
// the current user's as one JSON document, HKEY_LOCAL_MACHINE.json beside it.
// A value is a JSON string (a string value), an integer from 0 to 4294967295
// (a 32-bit number) or anything else (a value of another type).

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zav_launcher_platform {

struct OtherRegistryType {
  friend bool operator==(OtherRegistryType, OtherRegistryType) = default;
};
using RegistryData = std::variant<std::string, std::uint32_t, OtherRegistryType>;

// One key's values, opened for reading.
class MachineKey {
 public:
  explicit MachineKey(nlohmann::json values) : values_(std::move(values)) {}
  // The named value (names compare without ASCII case), or none.
  std::optional<RegistryData> value(std::string_view name) const;

 private:
  nlohmann::json values_;
};

// The document that holds the machine hive, or none without a home folder.
std::optional<std::filesystem::path> local_machine_hive_path();

// The key, or none when the hive or the key does not exist or cannot be read.
std::optional<MachineKey> open_machine_key(std::string_view key_path);

}  // namespace zav_launcher_platform
