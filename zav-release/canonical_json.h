#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zav_release {

// Writes the canonical compact JSON form in one pass: no whitespace, unsigned
// integers in plain decimal, strings with only `"`, `\` and bytes below 0x20
// escaped (\b \t \n \f \r, else \u00xx in lower case); every other byte,
// 0x7F and UTF-8 included, is copied as it is. Separators are placed by the
// writer; callers only say what comes next. Writing cannot fail.
class CanonicalWriter {
 public:
  CanonicalWriter() { out_.reserve(128); }
  // A writer that keeps nothing: it compares its output with `expected` as
  // it goes, in small pieces; matches() tells the result.
  explicit CanonicalWriter(std::string_view expected);

  void begin_object();
  void key(std::string_view name);
  void end_object();
  void begin_array();
  void end_array();
  void value(std::uint64_t n);
  void value(std::string_view text);
  void null();
  void boolean(bool b);

  std::string take() { return std::move(out_); }
  bool matches();

 private:
  void separate();
  void compare_pending();
  bool need_comma_ = false;
  bool comparing_ = false;
  bool mismatch_ = false;
  std::string_view expected_;
  std::size_t compared_ = 0;
  std::string out_;
};

// Whether `bytes` is exactly the canonical form of `value`, without building
// that form in one piece.
template <class T>
bool is_canonical(std::string_view bytes, const T& value);

// Appends `text` as a canonical JSON string (quotes included).
void append_canonical_string(std::string& out, std::string_view text);

// Ends the process: serialising a record into memory has no failure of its own.
[[noreturn]] void canonical_json_fatal(const char* what);

}  // namespace zav_release
