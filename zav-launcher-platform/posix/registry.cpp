/*
 * Keeps string values in one JSON file per user: an object of key paths, each holding an object of
 * value names and texts. Changes go through modify_hive, which locks, reads, edits and replaces
 * the file as one step, so that two writers cannot lose each other's work. Reads take no lock,
 * because a rename swaps in the finished document and a reader finds either the old or the new
 * one. Key paths and value names match without regard to ASCII case throughout.
 */
#include "zav-launcher-platform/registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "zav-launcher-platform/basics.h"
#include "zav-launcher-platform/fd_io.h"
#include "zav-launcher-platform/file_lock.h"
#include "zav-launcher-platform/small_record.h"
#include "zav-launcher-platform/unique_fd.h"
#include "zav-portable/text.h"

namespace zav_launcher_platform {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

class RegistryCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "registry"; }
  std::string message(int value) const override {
    switch (static_cast<RegistryErrc>(value)) {
      case RegistryErrc::kBadDocument:
        return "the registry document is damaged";
      case RegistryErrc::kNoHome:
        return "neither XDG_CONFIG_HOME nor HOME is set";
    }
    return "registry error";
  }
};

// `key` is `parent` itself or lies below it.
bool within(std::string_view key, std::string_view parent) {
  if (key.size() < parent.size()) return false;
  if (!zav_portable::ascii_equal_ignoring_case(key.substr(0, parent.size()), parent)) return false;
  // The character after the prefix decides: below `Software\Zav`, 12 characters long,
  // `Software\Zav\App` has a backslash at index 12 and matches, while `Software\Zavier` has an `i`
  // there and does not.
  return key.size() == parent.size() || key[parent.size()] == '\\';
}

// The object member whose name matches `name`, or end().
Json::iterator find_named(Json& object, std::string_view name) {
  // A scan over the members, since the JSON library's own lookup compares names exactly. The first
  // match wins.
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (zav_portable::ascii_equal_ignoring_case(it.key(), name)) return it;
  }
  return object.end();
}

std::expected<Json, std::error_code> read_document(const fs::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) {
    // No file yet means an empty registry, so a first write can start from it and a read finds
    // nothing. Any other failure is reported, also the one O_NOFOLLOW causes when the path is a
    // symbolic link.
    if (errno == ENOENT) return Json::object();
    return std::unexpected(last_error());
  }
  auto bytes = read_up_to(fd.get(), SIZE_MAX);
  if (!bytes) return std::unexpected(bytes.error());
  // With exceptions turned off, bad input comes back as a discarded value. An empty file ends up
  // here too and counts as damaged.
  Json document = Json::parse(*bytes, nullptr, false);
  if (document.is_discarded() || !document.is_object()) {
    return std::unexpected(make_error_code(RegistryErrc::kBadDocument));
  }
  // Both levels are checked here once, so the callers may treat each key as an object and each
  // value as a string without testing again; get<std::string>() would throw on another type.
  for (const auto& [key, values] : document.items()) {
    if (!values.is_object()) return std::unexpected(make_error_code(RegistryErrc::kBadDocument));
    for (const auto& [name, text] : values.items()) {
      if (!text.is_string()) return std::unexpected(make_error_code(RegistryErrc::kBadDocument));
    }
  }
  return document;
}

// The temporary name is fixed, so the caller must hold the hive's lock, or two writers would write
// into the same temporary file. Names and texts must be valid UTF-8, since dump throws on other
// bytes.
std::error_code write_document(const fs::path& path, const Json& document) {
  fs::path temp = path;
  temp += ".tmp";
  auto written =
      write_small_record({.target = path, .temporary = temp, .flush = true, .permissions = 0600},
                         document.dump(2) + "\n");
  return written ? std::error_code() : written.error().code;
}

// Runs `change` on the hive's document under its lock and writes the document
// back when `change` reports a modification.
template <typename Change>
std::expected<bool, std::error_code> modify_hive(Change&& change) {
  auto path = current_user_hive_path();
  if (!path) return std::unexpected(path.error());
  std::error_code error;
  fs::create_directories(path->parent_path(), error);
  if (error) return std::unexpected(error);
  // The lock lies on a file of its own because each write renames a new file over the hive: a lock
  // on the hive itself would stay with the replaced file and not stop the next writer.
  fs::path lock_path = *path;
  lock_path += ".lock";
  // Held, waiting for other writers, until the document is back.
  auto lock = FileLock::acquire(lock_path, {.wait = true, .permissions = 0600});
  if (!lock) return std::unexpected(lock.error().error);
  auto document = read_document(*path);
  if (!document) return std::unexpected(document.error());
  const bool changed = change(*document);
  if (changed) {
    if (auto e = write_document(*path, *document)) return std::unexpected(e);
  }
  return changed;
}

}  // namespace

// Error categories compare by address, so every registry code has to refer to this one object.
const std::error_category& registry_category() {
  static const RegistryCategory category;
  return category;
}

std::error_code make_error_code(RegistryErrc e) {
  return {static_cast<int>(e), registry_category()};
}

std::expected<fs::path, std::error_code> current_user_hive_path() {
  fs::path config;
  // A relative XDG_CONFIG_HOME counts as unset. With only HOME=/home/u the result is
  // /home/u/.config/zav-platform/HKEY_CURRENT_USER.json.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/') {
    config = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    config = fs::path(home) / ".config";
  } else {
    return std::unexpected(make_error_code(RegistryErrc::kNoHome));
  }
  return config / "zav-platform" / "HKEY_CURRENT_USER.json";
}

std::expected<void, std::error_code> registry_set_strings(std::string_view key_path,
                                                          std::span<const RegistryString> values) {
  auto done = modify_hive([&](Json& document) {
    auto key = find_named(document, key_path);
    if (key == document.end()) {
      key = document.emplace(std::string(key_path), Json::object()).first;
    }
    // Looking up again for each value means that of two entries whose names differ only in case
    // the later one's text wins, under the spelling stored first.
    for (const RegistryString& value : values) {
      auto existing = find_named(*key, value.name);
      if (existing != key->end()) {
        *existing = value.text;
      } else {
        (*key)[value.name] = value.text;
      }
    }
    return true;
  });
  if (!done) return std::unexpected(done.error());
  return {};
}

// An absent file, key or value gives an empty optional; an error means that the document could not
// be located, read or accepted.
std::expected<std::optional<std::string>, std::error_code> registry_get_string(
    std::string_view key_path, std::string_view value_name) {
  auto path = current_user_hive_path();
  if (!path) return std::unexpected(path.error());
  auto document = read_document(*path);
  if (!document) return std::unexpected(document.error());
  auto key = find_named(*document, key_path);
  if (key == document->end()) return std::optional<std::string>();
  auto value = find_named(*key, value_name);
  if (value == key->end()) return std::optional<std::string>();
  return std::optional<std::string>(value->get<std::string>());
}

std::expected<bool, std::error_code> registry_delete_tree(std::string_view key_path) {
  return modify_hive([&](Json& document) {
    bool removed = false;
    // Keys below `key_path` are members of the same flat document, not nested in it, so every
    // member has to be looked at. erase answers the next member, which is why only the other
    // branch advances.
    for (auto it = document.begin(); it != document.end();) {
      if (within(it.key(), key_path)) {
        it = document.erase(it);
        removed = true;
      } else {
        ++it;
      }
    }
    return removed;
  });
}

}  // namespace zav_launcher_platform
