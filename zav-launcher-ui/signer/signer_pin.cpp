/*
 * Decides whether a file's signer is the pinned one. check_launcher_signer reads the signer from
 * the file and hands its fields to check_signer_pins, which compares them with a pair of pins. By
 * default these are the build constants, unless replace_build_signer_pins has put others in their
 * place.
 */
#include "zav-launcher-ui/signer/signer_pin.h"

#include <algorithm>

#include "zav-launcher-platform/authenticode.h"
#include "zav-release/quoted_form.h"

#ifndef ZAV_SIGNER_ROOT_SHA1
#define ZAV_SIGNER_ROOT_SHA1 ""
#endif
#ifndef ZAV_SIGNER_PROFILE_OID
#define ZAV_SIGNER_PROFILE_OID ""
#endif

namespace zav_launcher_ui {

namespace {

// A quoted name as it appears in the text: quotes, backslashes and control
// characters escaped.
std::string quoted_name(std::string_view name) {
  // The explicit length 4 keeps the NUL in the set; without it the view would end before that
  // character.
  static constexpr zav_release::EscapeStyle kNameStyle{std::string_view("\n\r\t\0", 4), true, true};
  std::string out;
  zav_release::append_escaped(out, name, kNameStyle);
  return out;
}

}  // namespace

// Owns the strings that the views in `pins` point to.
struct ReplacedPins {
  std::string root_thumbprint;
  std::string profile_oid;
  SignerPins pins;
};

// Returns a reference to the pointer, so the same function serves for reading and for setting it.
// Null means the build constants apply.
ReplacedPins*& replaced_pins() {
  static ReplacedPins* replaced = nullptr;
  return replaced;
}

const SignerPins& build_signer_pins() {
  if (const ReplacedPins* replaced = replaced_pins()) return replaced->pins;
  // An empty pin (a build made without the maker's values) matches nothing.
  static constexpr SignerPins kPins{ZAV_SIGNER_ROOT_SHA1, ZAV_SIGNER_PROFILE_OID};
  return kPins;
}

void replace_build_signer_pins(std::string root_thumbprint, std::string profile_oid) {
  auto* replaced =
      new ReplacedPins{std::move(root_thumbprint), std::move(profile_oid), {}};  // lives until exit
  // The views are taken only after the strings have reached their final place, since moving a
  // short string would leave a view on the old buffer.
  replaced->pins = SignerPins{replaced->root_thumbprint, replaced->profile_oid};
  replaced_pins() = replaced;
}

std::expected<void, std::string> check_signer_pins(std::string_view signer_name,
                                                   std::string_view root_thumbprint,
                                                   const std::vector<std::string>& key_usages,
                                                   bool timestamped, const SignerPins& pins) {
  // The comparison is exact, so the same thumbprint in lower case does not match.
  const bool root_ok = root_thumbprint.size() == 40 && pins.root_thumbprint.size() == 40 &&
                       root_thumbprint == pins.root_thumbprint;
  const bool profile_ok =
      !pins.profile_oid.empty() &&
      std::ranges::any_of(key_usages, [&](const std::string& u) { return u == pins.profile_oid; });
  if (root_ok && profile_ok && timestamped) return {};
  return std::unexpected("signed by " + quoted_name(signer_name) + " under root " +
                         std::string(root_thumbprint) +
                         " without the Tarvenholt profile, or not timestamped (" +
                         (timestamped ? "true" : "false") + ")");
}

std::expected<void, std::string> check_launcher_signer(const std::filesystem::path& path,
                                                       const SignerPins& pins) {
  auto signer = zav_launcher_platform::read_authenticode_signer(path);
  if (!signer) return std::unexpected(std::move(signer.error()));
  return check_signer_pins(signer->display_name, signer->root_thumbprint, signer->key_usages,
                           signer->timestamped, pins);
}

}  // namespace zav_launcher_ui
