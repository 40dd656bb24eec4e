#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zav_release {

// A fault met by the reader: what is wrong, and where (1-based line and
// column, the column counted in bytes).
struct JsonError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  // "<message> at line <l> column <c>": the text callers show.
  std::string text() const;
  bool operator==(const JsonError&) const = default;
};

// The kind of the next JSON value, as its first byte shows it.
enum class JsonType { Object, Array, String, Number, Bool, Null, Invalid };

// A strict, streaming JSON reader over a byte buffer: no tree is built, the
// caller pulls values in the order its record expects them. Whitespace is
// space, tab, LF and CR only; strings must be valid UTF-8 with no raw control
// bytes and no lone surrogate escapes; integers are unsigned decimal digits
// within the requested width.
//
// Every reading call returns false on a fault; the first fault is kept in
// error() and every later call fails at once. Objects and arrays count
// towards the nesting limit of kMaxDepth (entering one more is a fault);
// skip_value() has no depth limit and uses no recursion.
//
// The bytes must outlive the reader. Views it hands out (keys, string views)
// point into the input or into the reader's scratch buffer and stay valid
// until the next call that reads a string.
class JsonReader {
 public:
  static constexpr std::size_t kMaxDepth = 127;

  explicit JsonReader(std::string_view bytes) : data_(bytes) {}

  // The type of the next value (after whitespace); Invalid at the end of the
  // input or before a byte that starts no value. Consumes nothing.
  JsonType peek();

  // Objects: begin_object() consumes "{". next_key() then yields each key in
  // turn (leaving the reader before its value) and returns false after "}"
  // or on a fault; tell the two apart with failed().
  bool begin_object();
  bool next_key(std::string_view& key);

  // Arrays: begin_array() consumes "["; next_element() returns true while an
  // element follows (the reader is then before it) and false after "]" or on
  // a fault.
  bool begin_array();
  bool next_element();

  // Scalars. `what` names the expected value in the fault text.
  bool read_string(std::string& out);
  bool read_string_view(std::string_view& out);
  bool read_u64(std::uint64_t& out, std::string_view what = "unsigned 64-bit integer");
  bool read_u32(std::uint32_t& out, std::string_view what = "unsigned 32-bit integer");
  bool read_bool(bool& out);
  bool read_null();
  // Consumes a null and returns true when one is next; false otherwise (or
  // on a fault) without consuming anything.
  bool try_null();

  // Skips one well-formed value of any kind and depth.
  bool skip_value();

  // For a lenient first read: a value that is only skipped may hold any
  // well-formed string, lone surrogate escapes included, so that a document
  // of another format still shows its format instead of a parse fault.
  void allow_lone_surrogates_in_skipped_values() { lenient_skips_ = true; }

  // Requires that only whitespace remains.
  bool finish();

  // Fails with `message` at the current position (or keeps an earlier fault).
  bool fail(std::string message);
  // Fails with "expected <what>, found <the next value's kind>".
  bool fail_type(std::string_view what);

  bool failed() const { return failed_; }
  const JsonError& error() const { return error_; }
  std::size_t depth() const { return depth_; }
  std::size_t offset() const { return pos_; }
  std::size_t remaining() const { return data_.size() - pos_; }

 private:
  void skip_ws();
  bool fail_at(std::size_t pos, std::string message);
  bool enter();
  bool expect_member_separator(char close);
  bool scan_string(std::string_view& out, std::string* target);
  bool scan_string_slow(std::size_t start, std::string& out);
  bool scan_number(std::size_t& end, bool& plain_digits);
  bool scan_literal(std::string_view word);
  bool skip_member_key();
  bool skip_one_value();

  std::string_view data_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  bool failed_ = false;
  bool lenient_skips_ = false;
  bool skipping_ = false;  // inside skip_value()
  // Per open object/array: whether its first member has been read.
  std::array<bool, kMaxDepth + 1> started_{};
  std::string scratch_;
  JsonError error_;
};

}  // namespace zav_release
