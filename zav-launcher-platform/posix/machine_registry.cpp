#include "zav-launcher-platform/machine_registry.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "zav-launcher-platform/registry.h"

namespace zav_launcher_platform {
namespace {

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

const nlohmann::json* find_named(const nlohmann::json& object, std::string_view name) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (same_name(it.key(), name)) return &*it;
  }
  return nullptr;
}

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || bytes.size() > (1u << 22)) {
      ::close(fd);
      if (n < 0) return std::nullopt;
      return bytes;
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

std::optional<RegistryData> MachineKey::value(std::string_view name) const {
  const nlohmann::json* found = find_named(values_, name);
  if (found == nullptr) return std::nullopt;
  if (found->is_string()) return RegistryData(found->get<std::string>());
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
  nlohmann::json document = nlohmann::json::parse(*bytes, nullptr, false);
  if (document.is_discarded() || !document.is_object()) return std::nullopt;
  const nlohmann::json* key = find_named(document, key_path);
  if (key == nullptr || !key->is_object()) return std::nullopt;
  return MachineKey(*key);
}

}  // namespace zav_launcher_platform
