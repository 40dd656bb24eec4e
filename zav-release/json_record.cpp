#include "zav-release/json_record.h"

#include "zav-release/quoted_form.h"

namespace zav_release::detail {
namespace {

std::string key_fault(std::string_view what, std::string_view key, std::string_view record) {
  std::string m(what);
  m += ' ';
  append_quoted_form(m, key);
  m.append(" in ").append(record);
  return m;
}

}  // namespace

bool read_record(JsonReader& r, const RecordShape& shape, void* record,
                 bool (*read_field)(JsonReader&, void* record, std::size_t index)) {
  const std::size_t n = shape.keys.size();
  const JsonType type = r.peek();
  if (type == JsonType::Array) {
    // The array form: every field's value, in declaration order.
    if (!r.begin_array()) return false;
    const auto count_fault = [&](std::string_view found) {
      return r.fail(std::string(shape.name) + " as an array needs " + std::to_string(n) +
                    " values, found " + std::string(found));
    };
    for (std::size_t i = 0; i < n; ++i) {
      if (!r.next_element()) return r.failed() ? false : count_fault(std::to_string(i));
      if (!read_field(r, record, i)) return false;
    }
    if (r.next_element()) return count_fault("more");
    return !r.failed();
  }
  if (type != JsonType::Object) return r.fail_type(shape.name);
  if (!r.begin_object()) return false;
  std::uint64_t seen = 0;
  std::string_view key;
  while (r.next_key(key)) {
    std::size_t i = 0;
    while (i < n && shape.keys[i] != key) ++i;
    if (i == n) {
      if (shape.undeclared == UndeclaredKeys::Skip) {
        if (!r.skip_value()) return false;
        continue;
      }
      return r.fail(key_fault("undeclared key", key, shape.name));
    }
    const std::uint64_t bit = std::uint64_t{1} << i;
    if ((seen & bit) != 0) return r.fail(key_fault("duplicate key", key, shape.name));
    seen |= bit;
    if (!read_field(r, record, i)) return false;
  }
  if (r.failed()) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if ((seen & (std::uint64_t{1} << i)) == 0 && shape.presence[i] == Presence::Required) {
      return r.fail(key_fault("missing key", shape.keys[i], shape.name));
    }
  }
  return true;
}

}  // namespace zav_release::detail
