#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace zav_launcher {

// The report of one core command: a JSON object whose keys always come out in
// byte order. run_cli creates it empty, the command adds its own keys, and
// run_cli completes it with command, seconds, exit, rename_retries and, on
// failure, outcome, class and message.
class ResultObject {
 public:
  // Sets `key`, replacing an earlier value of that key.
  void put(std::string_view key, nlohmann::json value);

  bool contains(std::string_view key) const;
  // The value of `key`, or nullptr.
  const nlohmann::json* find(std::string_view key) const;

  // The members, ordered by key.
  const nlohmann::json& members() const { return object_; }

  // Compact JSON, keys in byte order, doubles in their shortest exact form
  // with a fraction part; bytes that are not UTF-8 become U+FFFD.
  std::string serialize() const;

 private:
  nlohmann::json object_ = nlohmann::json::object();
};

// The compact form of one JSON value, as the result line writes it.
std::string compact_json(const nlohmann::json& value);

}  // namespace zav_launcher
