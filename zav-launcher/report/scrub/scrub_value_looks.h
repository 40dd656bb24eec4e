#pragma once
// How a value looks, for the keys whose value decides: a count, a
// credential, a token or product key, a signature.

#include <cstddef>

#include "zav-launcher/report/scrub/scrub_walk.h"

namespace zav_launcher::scrub {

class ValueLooks : protected WalkView {
 protected:
  explicit ValueLooks(SecretWalk& walk) : WalkView(walk) {}

  // A count or a time ("2", "16", "2.35ms"): what a render pass is given.
  bool is_measure(std::size_t from, std::size_t end) const;

  // A quoted value after a key word and a blank (`token "V"`), to be a
  // credential: one word of six or more characters with a digit or a
  // capital after a small letter, not a parser's quoted token ("'<'",
  // "'export'").
  bool looks_like_quoted_credential(std::size_t value, std::size_t end) const;

  // The value of a name that only ends in a weak word (cdkey, HotKey,
  // PlayerSessionCount), to be a secret: a product key (three or more groups
  // of four to eight letters and digits joined by hyphens), or eight or more
  // characters of a token with a digit before a letter, or twenty with
  // digits and both cases. A key binding, a count or a word stays.
  bool looks_like_key_value(std::size_t value, std::size_t end) const;

  // A signature's value, to be a secret, looks like one: at least 16
  // characters of base64, base64url or hex, with a digit or both cases.
  bool looks_like_signature(std::size_t value, std::size_t end);

  // A value without a separator, to be a credential, does not read as a
  // word of a sentence ("password reset"): at least six characters, the
  // first a letter or digit, with a digit, a sign or a capital after a small
  // letter.
  bool looks_like_credential(std::size_t value, std::size_t end);
};

}  // namespace zav_launcher::scrub
