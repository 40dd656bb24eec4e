#pragma once

// Typed records over JsonReader and CanonicalWriter. A record declares its
// fields once, in declaration order, and gets both its strict read and its
// canonical form from that table:
//
//   inline constexpr JsonField<Totals> kTotalsFields[] = {
//       json_field<&Totals::files>("files"),
//       json_field<&Totals::bytes>("bytes"),
//   };
//   bool read_value(JsonReader& r, Totals& t) {
//     return read_record(r, t, "struct Totals", kTotalsFields);
//   }
//   void write_value(CanonicalWriter& w, const Totals& t) { write_record(w, t, kTotalsFields); }
//
// Values are read and written through the overload sets read_value and
// write_value, found by argument-dependent lookup, so records of other
// namespaces plug in the same way.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "zav-release/canonical_json.h"
#include "zav-release/json_reader.h"

namespace zav_release {

// Whether a field may be left out of the document (it then keeps the value it
// had before the read, none for an optional).
enum class Presence : std::uint8_t { Required, Optional };

// What a record does with keys it does not declare.
enum class UndeclaredKeys : std::uint8_t { Refuse, Skip };

// Whether a record may also be given as an array of its values. Release
// documents accept that form; files people write by hand take objects only.
enum class ArrayForm : std::uint8_t { Accept, Refuse };

template <class T>
struct JsonField {
  std::string_view key;
  bool (*read)(JsonReader&, T&);
  void (*write)(CanonicalWriter&, const T&);
  Presence presence = Presence::Required;
};

// ---- values ---------------------------------------------------------------

inline bool read_value(JsonReader& r, std::uint32_t& v) { return r.read_u32(v); }
inline bool read_value(JsonReader& r, std::uint64_t& v) { return r.read_u64(v); }
inline bool read_value(JsonReader& r, std::string& v) { return r.read_string(v); }
inline bool read_value(JsonReader& r, bool& v) { return r.read_bool(v); }

inline void write_value(CanonicalWriter& w, std::uint32_t v) { w.value(std::uint64_t{v}); }
inline void write_value(CanonicalWriter& w, std::uint64_t v) { w.value(v); }
inline void write_value(CanonicalWriter& w, const std::string& v) { w.value(std::string_view(v)); }
inline void write_value(CanonicalWriter& w, bool v) { w.boolean(v); }

// An optional value: null is none.
template <class T>
bool read_value(JsonReader& r, std::optional<T>& v) {
  if (r.try_null()) {
    v.reset();
    return true;
  }
  if (r.failed()) return false;
  return read_value(r, v.emplace());
}
template <class T>
void write_value(CanonicalWriter& w, const std::optional<T>& v) {
  if (v) {
    write_value(w, *v);
  } else {
    w.null();
  }
}

// A list: a JSON array, elements in order.
template <class T>
bool read_value(JsonReader& r, std::vector<T>& v) {
  if (r.peek() != JsonType::Array) return r.fail_type("an array");
  if (!r.begin_array()) return false;
  v.clear();
  while (r.next_element()) {
    if (!read_value(r, v.emplace_back())) return false;
  }
  return !r.failed();
}
template <class T>
void write_value(CanonicalWriter& w, const std::vector<T>& v) {
  w.begin_array();
  for (const T& e : v) write_value(w, e);
  w.end_array();
}

// A map with text keys: a JSON object; a key given twice keeps the later
// value. Written in ascending byte order of the keys (std::string's order).
template <class V>
bool read_value(JsonReader& r, std::map<std::string, V>& m) {
  if (r.peek() != JsonType::Object) return r.fail_type("a map");
  if (!r.begin_object()) return false;
  m.clear();
  std::string_view key;
  while (r.next_key(key)) {
    V value{};
    std::string owned_key(key);  // the key view dies with the next string read
    if (!read_value(r, value)) return false;
    m.insert_or_assign(std::move(owned_key), std::move(value));
  }
  return !r.failed();
}
template <class V>
void write_value(CanonicalWriter& w, const std::map<std::string, V>& m) {
  w.begin_object();
  for (const auto& [k, v] : m) {
    w.key(k);
    write_value(w, v);
  }
  w.end_object();
}

// A unit enumeration, the value's index in `names`: read from a JSON string
// holding one of the names, or from an object whose one key is such a name
// and whose value is null. `type_name` names the enumeration in fault texts.
// Written as the name's string (CanonicalWriter::value).
bool read_enum(JsonReader& r, std::span<const std::string_view> names, std::string_view type_name,
               std::size_t& index);

// ---- fields ---------------------------------------------------------------

namespace detail {
template <class M>
struct MemberOf;
template <class C, class F>
struct MemberOf<F C::*> {
  using Class = C;
  using Field = F;
};

template <auto Member>
bool read_member(JsonReader& r, typename MemberOf<decltype(Member)>::Class& obj) {
  return read_value(r, obj.*Member);
}
template <auto Member>
void write_member(CanonicalWriter& w, const typename MemberOf<decltype(Member)>::Class& obj) {
  write_value(w, obj.*Member);
}

// The untyped core of read_record; `read_field` reads field i into the record.
struct RecordShape {
  std::string_view name;  // e.g. "struct Channel", used in fault texts
  std::span<const std::string_view> keys;
  std::span<const Presence> presence;
  UndeclaredKeys undeclared;
  ArrayForm array_form = ArrayForm::Accept;
};
bool read_record(JsonReader& r, const RecordShape& shape, void* record,
                 bool (*read_field)(JsonReader&, void* record, std::size_t index));
}  // namespace detail

// A field read and written as the record's member `Member`.
template <auto Member>
constexpr JsonField<typename detail::MemberOf<decltype(Member)>::Class> json_field(
    std::string_view key, Presence presence = Presence::Required) {
  return {key, &detail::read_member<Member>, &detail::write_member<Member>, presence};
}

// Reads a record given as a JSON object with exactly the declared keys (in
// any order; each at most once; every required one present), or, unless
// `array_form` refuses it, as a JSON array of all its field values in
// declaration order.
template <class T, std::size_t N>
bool read_record(JsonReader& r, T& out, std::string_view name, const JsonField<T> (&fields)[N],
                 UndeclaredKeys undeclared = UndeclaredKeys::Refuse,
                 ArrayForm array_form = ArrayForm::Accept) {
  static_assert(N <= 64, "a record holds at most 64 fields");
  std::string_view keys[N];
  Presence presence[N];
  for (std::size_t i = 0; i < N; ++i) {
    keys[i] = fields[i].key;
    presence[i] = fields[i].presence;
  }
  struct Ctx {
    const JsonField<T>* fields;
    T* out;
  } ctx{fields, &out};
  const detail::RecordShape shape{name, keys, presence, undeclared, array_form};
  return detail::read_record(r, shape, &ctx, [](JsonReader& rr, void* c, std::size_t i) {
    auto* x = static_cast<Ctx*>(c);
    return x->fields[i].read(rr, *x->out);
  });
}

template <class T, std::size_t N>
void write_record(CanonicalWriter& w, const T& value, const JsonField<T> (&fields)[N]) {
  w.begin_object();
  for (const JsonField<T>& f : fields) {
    w.key(f.key);
    f.write(w, value);
  }
  w.end_object();
}

// ---- documents ------------------------------------------------------------

// Reads a whole document as one record: the value, then only whitespace.
template <class T>
std::expected<T, JsonError> read_strict(std::string_view bytes) {
  JsonReader r(bytes);
  T value{};
  if (!read_value(r, value) || !r.finish()) return std::unexpected(r.error());
  return value;
}

// The canonical bytes of a value.
template <class T>
std::string canonical_json(const T& value) {
  CanonicalWriter w;
  try {
    write_value(w, value);
  } catch (const std::exception& e) {
    canonical_json_fatal(e.what());
  }
  return w.take();
}

template <class T>
bool is_canonical(std::string_view bytes, const T& value) {
  CanonicalWriter w(bytes);
  try {
    write_value(w, value);
  } catch (const std::exception& e) {
    canonical_json_fatal(e.what());
  }
  return w.matches();
}

}  // namespace zav_release
