/*
 * Checks which class each kind of release error maps to and that its display text arrives as the
 * message. An unsupported format is tested apart, because its message gains a remedy that depends
 * on whether the document's format is above the one this build reads.
 */
#include "zav-launcher/core/release_error_map.h"

#include <gtest/gtest.h>

namespace zav_launcher {
namespace {

using zav_release::ReleaseError;

TEST(MapReleaseErrorTest, ClassesFollowTheKind) {
  struct Case {
    ReleaseError error;
    ErrorClass error_class;
  };
  const Case cases[] = {
      {ReleaseError::PointerExpired{100, 200, 60}, ErrorClass::kStale},
      {ReleaseError::PointerTooFarAhead{900, 100, 60}, ErrorClass::kStale},
      {ReleaseError::SeqBelow{3, 4}, ErrorClass::kRollback},
      {ReleaseError::Equivocation{4}, ErrorClass::kRollback},
      {ReleaseError::PlatformMismatch{"linux", "windows-x86_64"}, ErrorClass::kIncompatible},
      {ReleaseError::LauncherTooOld{4, 3}, ErrorClass::kIncompatible},
      {ReleaseError::Key{"bad key"}, ErrorClass::kOther},
      {ReleaseError::Io{"meta/x", std::error_code(2, std::system_category())}, ErrorClass::kOther},
      {ReleaseError::NotCanonical{}, ErrorClass::kVerification},
      {ReleaseError::SignatureRejected{"bad"}, ErrorClass::kVerification},
      {ReleaseError::StrictParse{"x"}, ErrorClass::kVerification},
  };
  for (const auto& c : cases) {
    // map_release_error takes an rvalue and may empty it, so a copy is given away and the text
    // comes from the original.
    ReleaseError copy = c.error;
    const std::string text = c.error.display();
    const CoreError mapped = map_release_error(std::move(copy));
    EXPECT_EQ(mapped.error_class, c.error_class) << text;
    EXPECT_EQ(mapped.message, text);
  }
}

TEST(MapReleaseErrorTest, UnsupportedFormatGetsTheRemedyForItsDirection) {
  // Document format 1 is below 2, so the host is behind. Comparing the whole CoreError checks the
  // class too.
  EXPECT_EQ(map_release_error(ReleaseError::UnsupportedFormat{1, 2}),
            core_error(ErrorClass::kUnsupported,
                       "unsupported format 1; this build reads format 2; the release host still "
                       "publishes format 1 documents, which launcher revision 3 (format 2) no "
                       "longer reads"));
  // Format 3 is above 2, so the launcher must be updated. Raising LAUNCHER_REVISION means editing
  // the revision in these strings.
  EXPECT_EQ(map_release_error(ReleaseError::UnsupportedFormat{3, 2}).message,
            "unsupported format 3; this build reads format 2; the release is newer than this "
            "launcher (revision 3): install the current zav-launcher");
  // Equal formats get the wording for an older document.
  EXPECT_NE(map_release_error(ReleaseError::UnsupportedFormat{2, 2})
                .message.find("still publishes format 2 documents"),
            std::string::npos);
}

}  // namespace
}  // namespace zav_launcher
