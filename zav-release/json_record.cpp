/*
 * Reads records and enum names from a JsonReader, driven by tables of names. read_record matches
 * each key to its index in the shape and hands that index to the read_field callback, which must
 * consume the value. read_enum turns a variant name into its index. Both report faults through the
 * reader, so the first one is kept there.
 */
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
  if (type == JsonType::Array && shape.array_form == ArrayForm::Accept) {
    // The array form: every field's value, in declaration order.
    if (!r.begin_array()) return false;
    // next_element returns false both at the bracket and on a fault, so a wrong count is reported
    // only when the reader has not failed. Presence is not consulted in this form: optional fields
    // need a value too.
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
  // One bit for each declared key, so a shape can have at most 64; a larger shift would be
  // undefined.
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
      // The key may be a view of the reader's scratch buffer, so it is used before any other
      // string is read.
      return r.fail(key_fault("undeclared key", key, shape.name));
    }
    const std::uint64_t bit = std::uint64_t{1} << i;
    if ((seen & bit) != 0) return r.fail(key_fault("duplicate key", key, shape.name));
    seen |= bit;
    if (!read_field(r, record, i)) return false;
  }
  if (r.failed()) return false;
  // Reports the first missing required key in declaration order, whatever order the input used.
  for (std::size_t i = 0; i < n; ++i) {
    if ((seen & (std::uint64_t{1} << i)) == 0 && shape.presence[i] == Presence::Required) {
      return r.fail(key_fault("missing key", shape.keys[i], shape.name));
    }
  }
  return true;
}

}  // namespace zav_release::detail

namespace zav_release {

// Accepts "name" or {"name":null}. The index is meaningful only when the result is true: an
// unknown name leaves it at names.size().
bool read_enum(JsonReader& r, std::span<const std::string_view> names, std::string_view type_name,
               std::size_t& index) {
  const auto find = [&](std::string_view name) {
    for (index = 0; index < names.size(); ++index) {
      if (names[index] == name) return true;
    }
    std::string m = "unknown variant ";
    append_quoted_form(m, name);
    m.append(" of ").append(type_name).append(", expected one of");
    for (std::size_t i = 0; i < names.size(); ++i) {
      m.append(i == 0 ? " " : ", ");
      append_quoted_form(m, names[i]);
    }
    return r.fail(std::move(m));
  };
  std::string_view name;
  switch (r.peek()) {
    case JsonType::String:
      return r.read_string_view(name) && find(name);
    case JsonType::Object: {
      if (!r.begin_object()) return false;
      if (!r.next_key(name)) {
        return r.failed() ? false : r.fail("expected variant identifier, found empty object");
      }
      if (!find(name) || !r.read_null()) return false;
      // This call must also consume the closing brace, so it is needed even when no second key
      // exists.
      if (r.next_key(name)) return r.fail("expected one variant identifier, found more keys");
      return !r.failed();
    }
    default:
      return r.fail_type("variant identifier");
  }
}

}  // namespace zav_release
