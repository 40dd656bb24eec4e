/*
 * Gives the release checks one error type: a closed set of small structs, each with the facts of
 * one failure, held in a variant. A check builds an alternative in place, the converting
 * constructor wraps it, and fail() makes it the failed result of a std::expected. Callers then
 * branch on number(), is() or get_if(), or take display() for a readable line. The error owns its
 * std::string fields, while its std::string_view fields refer to text kept elsewhere.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

namespace zav_release {

// The one error of the release-document operations. The variant index is part
// of the interface: callers outside this module decide by `number()`, so the
// order of the alternatives below must never change.
//
// Fields typed std::string_view are fixed texts: they must refer to string
// literals (or other text that outlives the error).
class ReleaseError {
 public:
  // Like the other alternatives, an aggregate filled with braces in field order. Swapping two
  // fields of the same type would still compile and silently exchange their values where the error
  // is built.
  struct PublicKeyText {
    std::string text;
    bool operator==(const PublicKeyText&) const = default;
  };  // 0
  struct SignatureTooLarge {
    std::uint64_t size;
    std::uint64_t limit;
    bool operator==(const SignatureTooLarge&) const = default;
  };  // 1
  struct SignatureText {
    std::string text;
    bool operator==(const SignatureText&) const = default;
  };  // 2
  struct SignatureRejected {
    std::string_view reason;
    bool operator==(const SignatureRejected&) const = default;
  };  // 3
  struct TrustedCommentMismatch {
    std::string signed_comment;
    std::string expected;
    bool operator==(const TrustedCommentMismatch&) const = default;
  };  // 4
  struct DocumentTooLarge {
    std::uint64_t size;
    std::uint64_t limit;
    bool operator==(const DocumentTooLarge&) const = default;
  };  // 5
  struct StrictParse {
    std::string text;
    bool operator==(const StrictParse&) const = default;
  };  // 6
  // found is owned because it comes from the document being read, which may be gone when the error
  // is shown.
  struct KindMismatch {
    std::string found;
    std::string_view expected;
    bool operator==(const KindMismatch&) const = default;
  };  // 7
  struct NotCanonical {
    bool operator==(const NotCanonical&) const = default;
  };  // 8
  struct Field {
    std::string_view field;
    std::string message;
    bool operator==(const Field&) const = default;
  };  // 9
  struct Path {
    std::string path;
    std::string_view reason;
    bool operator==(const Path&) const = default;
  };  // 10
  struct CaseCollision {
    std::string first;
    std::string second;
    bool operator==(const CaseCollision&) const = default;
  };  // 11
  struct TotalsRule {
    std::string text;
    bool operator==(const TotalsRule&) const = default;
  };  // 12
  struct ChannelMismatch {
    std::string pointer_channel;
    std::string install_channel;
    bool operator==(const ChannelMismatch&) const = default;
  };  // 13
  // Covers two faults, told apart by reason: expiry not after issue, and a lifetime above the
  // limit.
  struct PointerLifetime {
    std::uint64_t issued;
    std::uint64_t expires;
    std::string_view reason;
    bool operator==(const PointerLifetime&) const = default;
  };  // 14
  // Release id or sequence, hash and size mismatches share this number, so only the text tells
  // which one it was.
  struct ManifestMismatch {
    std::string text;
    bool operator==(const ManifestMismatch&) const = default;
  };  // 15
  // found is as wide as the probe's format, so a number beyond 32 bits is reported unchanged.
  struct UnsupportedFormat {
    std::uint64_t found;
    std::uint32_t supported;
    bool operator==(const UnsupportedFormat&) const = default;
  };  // 16
  // expires is the pointer's own value, without the skew added.
  struct PointerExpired {
    std::uint64_t expires;
    std::uint64_t now;
    std::uint64_t skew;
    bool operator==(const PointerExpired&) const = default;
  };  // 17
  struct PointerTooFarAhead {
    std::uint64_t expires;
    std::uint64_t now;
    std::uint64_t limit;
    bool operator==(const PointerTooFarAhead&) const = default;
  };  // 18
  // Strictly lower numbers only; an equal one ends as PointerAcceptance::Same or as Equivocation.
  struct SeqBelow {
    std::uint64_t seq;
    std::uint64_t accepted;
    bool operator==(const SeqBelow&) const = default;
  };  // 19
  // One number is enough, because the pointer and the accepted record share it.
  struct Equivocation {
    std::uint64_t seq;
    bool operator==(const Equivocation&) const = default;
  };  // 20
  struct PlatformMismatch {
    std::string found;
    std::string_view expected;
    bool operator==(const PlatformMismatch&) const = default;
  };  // 21
  // A manifest that needs revision 4 on a launcher of revision 3 gives {4, 3}.
  struct LauncherTooOld {
    std::uint32_t needs;
    std::uint32_t this_revision;
    bool operator==(const LauncherTooOld&) const = default;
  };  // 22
  struct Rules {
    std::string text;
    bool operator==(const Rules&) const = default;
  };  // 23
  struct Inventory {
    std::string name;
    std::string text;
    bool operator==(const Inventory&) const = default;
  };  // 24
  struct Refused {
    std::string text;
    bool operator==(const Refused&) const = default;
  };  // 25
  struct Key {
    std::string text;
    bool operator==(const Key&) const = default;
  };  // 26
  // Holds the code rather than its message, so two errors compare by code and context. A new
  // alternative belongs after this one, here and in Value, so that the existing numbers stay as
  // they are.
  struct Io {
    std::string context;
    std::error_code error;
    bool operator==(const Io&) const = default;
  };  // 27

  using Value = std::variant<PublicKeyText, SignatureTooLarge, SignatureText, SignatureRejected,
                             TrustedCommentMismatch, DocumentTooLarge, StrictParse, KindMismatch,
                             NotCanonical, Field, Path, CaseCollision, TotalsRule, ChannelMismatch,
                             PointerLifetime, ManifestMismatch, UnsupportedFormat, PointerExpired,
                             PointerTooFarAhead, SeqBelow, Equivocation, PlatformMismatch,
                             LauncherTooOld, Rules, Inventory, Refused, Key, Io>;

  // The implicit conversion lets a check return an alternative directly. The constraint drops this
  // constructor for types the variant cannot be built from, ReleaseError included, so copying a
  // non-const error still uses the copy constructor.
  template <class V>
  requires std::is_constructible_v<Value, V&&> ReleaseError(V&& v)
      : value_(std::forward<V>(v)) {}  // NOLINT: implicit by design

  // The variant number, 0 to 27.
  std::size_t number() const { return value_.index(); }

  // The reference is valid as long as this error lives and is not assigned to.
  const Value& value() const { return value_; }

  // V must be one of the alternatives in Value; any other type fails to compile.
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value_);
  }
  // Null when another alternative is held. The pointer leads into this error, so it must not be
  // kept after the error is gone.
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&value_);
  }

  // The display text; never fails.
  std::string display() const;

  // Equal means the same alternative with equal fields; string_view fields compare by their
  // characters, not by address. This relies on each alternative having its own ==.
  friend bool operator==(const ReleaseError&, const ReleaseError&) = default;

 private:
  Value value_;
};

// The error as the failed result of any of the library's checks.
inline std::unexpected<ReleaseError> fail(ReleaseError error) {
  // The result names ReleaseError rather than the alternative, so it converts to a std::expected
  // with any value type and this error type.
  return std::unexpected<ReleaseError>(std::move(error));
}

}  // namespace zav_release
