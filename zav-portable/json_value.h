#pragma once
// Values for the loose JSON documents (events, snapshots, status output).

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace zav_portable {

// A value for a JSON document, or null where there is none.
template <class T>
nlohmann::json or_null(const std::optional<T>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}
// The same for a text given as a string or as no text at all.
inline nlohmann::json or_null(const std::optional<std::string>& text) {
  return or_null<std::string>(text);
}

}  // namespace zav_portable
