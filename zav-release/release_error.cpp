/*
 * Turns a ReleaseError into one line of text for people. display() visits the variant, and
 * overload resolution picks the show() for the alternative it holds, so an alternative added
 * without a show() fails to compile. Each text that has variable parts is put together in a Text.
 * Values such as paths, kinds, channels and platforms go through the quoted form, which makes
 * hidden characters visible, while ready-made messages are appended unchanged.
 */
#include "zav-release/release_error.h"

#include <charconv>
#include <type_traits>

#include "zav-portable/system_error_text.h"
#include "zav-release/quoted_form.h"

namespace zav_release {
namespace {

// Builds a display text from pieces; "{}" markers are not used so that a text
// holding braces is never mistaken for a placeholder.
class Text {
 public:
  Text& operator<<(std::string_view s) {
    out_.append(s);
    return *this;
  }
  // A 64-bit number has at most 20 decimal digits, so the buffer always suffices and the
  // conversion result needs no check.
  Text& operator<<(std::uint64_t n) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(buf, r.ptr);
    return *this;
  }
  // Returns the builder, so that plain pieces can follow the quoted one with <<.
  Text& q(std::string_view s) {
    append_quoted_form(out_, s);
    return *this;
  }
  // Moves the text out, so this must be the last call on a builder. It also works at the end of a
  // chain begun on a temporary, because << returns an lvalue reference.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

using E = ReleaseError;

std::string show(const E::PublicKeyText& e) {
  return (Text() << "public key text: " << e.text).take();
}
std::string show(const E::SignatureTooLarge& e) {
  return (Text() << "signature is " << e.size << " bytes; the limit is " << e.limit).take();
}
std::string show(const E::SignatureText& e) {
  return (Text() << "signature text: " << e.text).take();
}
std::string show(const E::SignatureRejected& e) {
  return (Text() << "signature rejected: " << e.reason).take();
}
// A named builder is used where q() is needed: a member call binds tighter than <<, so each q()
// begins its own statement and the pieces after it follow in order.
std::string show(const E::TrustedCommentMismatch& e) {
  Text t;
  t << "trusted comment mismatch: signed ";
  t.q(e.signed_comment) << ", expected ";
  t.q(e.expected);
  return t.take();
}
std::string show(const E::DocumentTooLarge& e) {
  return (Text() << "document is " << e.size << " bytes; the limit is " << e.limit).take();
}
std::string show(const E::StrictParse& e) {
  return (Text() << "strict parse failed: " << e.text).take();
}
// A channel document met where a manifest was expected reads: kind is "zav-channel"; expected
// "zav-manifest".
std::string show(const E::KindMismatch& e) {
  Text t;
  t << "kind is ";
  t.q(e.found) << "; expected ";
  t.q(e.expected);
  return t.take();
}
std::string show(const E::NotCanonical&) { return "document bytes are not in canonical form"; }
// The field name is a fixed text, so it needs no quoting.
std::string show(const E::Field& e) {
  return (Text() << "field " << e.field << ": " << e.message).take();
}
std::string show(const E::Path& e) {
  Text t;
  t << "path ";
  t.q(e.path) << ": " << e.reason;
  return t.take();
}
std::string show(const E::CaseCollision& e) {
  Text t;
  t << "paths collide under case folding: ";
  t.q(e.first) << " and ";
  t.q(e.second);
  return t.take();
}
std::string show(const E::TotalsRule& e) { return (Text() << "totals: " << e.text).take(); }
std::string show(const E::ChannelMismatch& e) {
  Text t;
  t << "pointer names channel ";
  t.q(e.pointer_channel) << "; this install follows ";
  t.q(e.install_channel);
  return t.take();
}
// Issued 200 and expires 100 gives: pointer lifetime: issued 200, expires 100: issued must be
// before expires.
std::string show(const E::PointerLifetime& e) {
  return (Text() << "pointer lifetime: issued " << e.issued << ", expires " << e.expires << ": "
                 << e.reason)
      .take();
}
std::string show(const E::ManifestMismatch& e) {
  return (Text() << "manifest does not match its pointer: " << e.text).take();
}
// The braces widen the 32-bit number and would refuse to compile if the conversion could lose
// digits.
std::string show(const E::UnsupportedFormat& e) {
  return (Text() << "unsupported format " << e.found << "; this build reads format "
                 << std::uint64_t{e.supported})
      .take();
}
// Shows the expiry as the pointer states it, with the skew apart. With expires 1000 and skew 300,
// accept_pointer first gives this error at now 1301.
std::string show(const E::PointerExpired& e) {
  return (Text() << "pointer expired at " << e.expires << " (now " << e.now << ", skew " << e.skew
                 << " s)")
      .take();
}
std::string show(const E::PointerTooFarAhead& e) {
  // The limit is shown before now, unlike the field order.
  return (Text() << "pointer expires at " << e.expires << ", more than " << e.limit
                 << " s after now (" << e.now << ")")
      .take();
}
std::string show(const E::SeqBelow& e) {
  return (Text() << "pointer seq " << e.seq << " is below the accepted seq " << e.accepted).take();
}
std::string show(const E::Equivocation& e) {
  return (Text() << "pointer seq " << e.seq
                 << " equals the accepted seq with different bytes (equivocation)")
      .take();
}
std::string show(const E::PlatformMismatch& e) {
  Text t;
  t << "platform ";
  t.q(e.found) << "; this launcher is ";
  t.q(e.expected);
  return t.take();
}
std::string show(const E::LauncherTooOld& e) {
  return (Text() << "release needs launcher revision " << std::uint64_t{e.needs}
                 << "; this is revision " << std::uint64_t{e.this_revision})
      .take();
}
std::string show(const E::Rules& e) { return (Text() << "rules: " << e.text).take(); }
std::string show(const E::Inventory& e) {
  Text t;
  t << "inventory ";
  t.q(e.name) << ": " << e.text;
  return t.take();
}
std::string show(const E::Refused& e) { return (Text() << "refused: " << e.text).take(); }
std::string show(const E::Key& e) { return (Text() << "key: " << e.text).take(); }
// The error code is turned into words only here, when the text is asked for.
std::string show(const E::Io& e) {
  return (Text() << e.context << ": " << zav_portable::system_error_text(e.error)).take();
}

}  // namespace

// The generic lambda passes the held alternative on with its exact type, which is what selects the
// overload.
std::string ReleaseError::display() const {
  return std::visit([](const auto& v) { return show(v); }, value_);
}

}  // namespace zav_release
