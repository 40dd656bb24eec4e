#include "zav-launcher/core/result_object.h"

#include <utility>

namespace zav_launcher {

void ResultObject::put(std::string_view key, nlohmann::json value) {
  object_[std::string(key)] = std::move(value);
}

bool ResultObject::contains(std::string_view key) const { return find(key) != nullptr; }

const nlohmann::json* ResultObject::find(std::string_view key) const {
  const auto it = object_.find(std::string(key));
  return it == object_.end() ? nullptr : &*it;
}

std::string ResultObject::serialize() const { return compact_json(object_); }

std::string compact_json(const nlohmann::json& value) {
  // nlohmann's default object type is a std::map: keys come out in byte order.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace zav_launcher
