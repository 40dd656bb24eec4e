/*
 * Turns a zav_release failure into the launcher's own error: its display text, extended with
 * advice when a document format is unsupported, and the class that decides the exit code.
 */
#include "zav-launcher/core/release_error_map.h"

#include <string>

#include "zav-launcher/core/revision.h"

namespace zav_launcher {

namespace {

using zav_release::ReleaseError;

ErrorClass class_of(const ReleaseError& error) {
  if (error.is<ReleaseError::UnsupportedFormat>()) return ErrorClass::kUnsupported;
  if (error.is<ReleaseError::PointerExpired>() || error.is<ReleaseError::PointerTooFarAhead>()) {
    return ErrorClass::kStale;
  }
  if (error.is<ReleaseError::SeqBelow>() || error.is<ReleaseError::Equivocation>()) {
    return ErrorClass::kRollback;
  }
  if (error.is<ReleaseError::PlatformMismatch>() || error.is<ReleaseError::LauncherTooOld>()) {
    return ErrorClass::kIncompatible;
  }
  if (error.is<ReleaseError::Key>() || error.is<ReleaseError::Io>()) return ErrorClass::kOther;
  // Whatever isn't singled out above counts as failed verification, so a new kind of error lands
  // here until it gets its own line.
  return ErrorClass::kVerification;
}

std::string remedy(const ReleaseError& error) {
  const auto* format = error.get_if<ReleaseError::UnsupportedFormat>();
  if (format == nullptr) return {};
  const std::string revision = std::to_string(LAUNCHER_REVISION);
  // With format 3 found and 2 supported the launcher is behind; with 1 found and 2 supported the
  // host is.
  if (format->found > format->supported) {
    return "; the release is newer than this launcher (revision " + revision +
           "): install the current zav-launcher";
  }
  return "; the release host still publishes format " + std::to_string(format->found) +
         " documents, which launcher revision " + revision + " (format " +
         std::to_string(format->supported) + ") no longer reads";
}

}  // namespace

CoreError map_release_error(ReleaseError&& error) {
  // The error is moved once, then the text, the advice and the class are all read from this one
  // local.
  const ReleaseError owned = std::move(error);
  return CoreError{owned.display() + remedy(owned), class_of(owned)};
}

}  // namespace zav_launcher
