/*
 * Builds canonical JSON in a buffer, or compares it with expected bytes as it is produced. One
 * flag, need_comma_, carries the separator state from call to call, so calls must come in document
 * order. When comparing, the buffer is emptied at each full piece, and matches() settles the
 * remainder at the end.
 */
#include "zav-release/canonical_json.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "zav-release/quoted_form.h"

namespace zav_release {
namespace {

// Compare in pieces of this size so that checking a large document needs no
// copy of it.
constexpr std::size_t kCompareChunk = 64 * 1024;

}  // namespace

void append_canonical_string(std::string& out, std::string_view text) {
  static constexpr EscapeStyle kCanonical{"\b\t\n\f\r", false, false};
  append_escaped(out, text, kCanonical);
}

CanonicalWriter::CanonicalWriter(std::string_view expected)
    : comparing_(true), expected_(expected) {
  out_.reserve(kCompareChunk + 256);
}

void CanonicalWriter::separate() {
  if (need_comma_) out_ += ',';
}

void CanonicalWriter::begin_object() {
  separate();
  out_ += '{';
  need_comma_ = false;
}

void CanonicalWriter::key(std::string_view name) {
  separate();
  append_canonical_string(out_, name);
  out_ += ':';
  // The value after the colon must not get a comma; writing that value sets the flag again for the
  // next key.
  need_comma_ = false;
}

void CanonicalWriter::end_object() {
  out_ += '}';
  need_comma_ = true;
  compare_pending();
}

void CanonicalWriter::begin_array() {
  separate();
  out_ += '[';
  need_comma_ = false;
}

void CanonicalWriter::end_array() {
  out_ += ']';
  need_comma_ = true;
  compare_pending();
}

void CanonicalWriter::value(std::uint64_t n) {
  separate();
  char buf[24];
  // The largest 64-bit value has 20 digits, so the buffer is always large enough and the result
  // needs no check.
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, r.ptr);
  need_comma_ = true;
}

void CanonicalWriter::value(std::string_view text) {
  separate();
  append_canonical_string(out_, text);
  need_comma_ = true;
  compare_pending();
}

void CanonicalWriter::null() {
  separate();
  out_ += "null";
  need_comma_ = true;
}

void CanonicalWriter::boolean(bool b) {
  separate();
  out_ += b ? "true" : "false";
  need_comma_ = true;
}

void CanonicalWriter::compare_pending() {
  if (!comparing_ || out_.size() < kCompareChunk) return;
  if (!mismatch_) {
    // While no mismatch is known, compared_ cannot pass the end of expected_, which substr would
    // answer with an exception. After a mismatch it is no longer used.
    mismatch_ = expected_.substr(compared_, out_.size()) != out_;
    compared_ += out_.size();
  }
  out_.clear();
}

bool CanonicalWriter::matches() {
  if (!comparing_) return false;
  if (!mismatch_) {
    // Takes all that is left of expected_, so extra bytes at its end count as a mismatch.
    mismatch_ = expected_.substr(compared_) != out_;
    compared_ += out_.size();
  }
  out_.clear();
  return !mismatch_;
}

void canonical_json_fatal(const char* what) {
  std::fprintf(stderr, "canonical_json: serialising a document cannot fail: %s\n", what);
  std::abort();
}

}  // namespace zav_release
