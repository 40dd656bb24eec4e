/*
 * Pins how release-document failures become core errors. One table-driven test covers the kinds
 * whose display text must pass through untouched. The other covers a document of another format,
 * whose text gains a remedy chosen by comparing the document's format with the one this build
 * reads.
 */
#include "zav-launcher/cli/map_release_error.h"

#include <gtest/gtest.h>

#include <system_error>
#include <vector>

namespace zav_launcher {
namespace {

using zav_release::ReleaseError;

TEST(MapReleaseErrorTest, ClassByKindTextUnchanged) {
  struct Row {
    ReleaseError error;
    ErrorClass expected;
  };
  // A bad key and an I/O error expect kOther, while a rejected signature or mismatched manifest
  // expects kVerification.
  const std::vector<Row> rows = {
      {ReleaseError::PointerExpired{100, 500, 300}, ErrorClass::kStale},
      {ReleaseError::PointerTooFarAhead{99999999, 1, 34214400}, ErrorClass::kStale},
      {ReleaseError::SeqBelow{3, 4}, ErrorClass::kRollback},
      {ReleaseError::Equivocation{4}, ErrorClass::kRollback},
      {ReleaseError::PlatformMismatch{"windows-x86", "windows-x86_64"}, ErrorClass::kIncompatible},
      {ReleaseError::LauncherTooOld{4, 3}, ErrorClass::kIncompatible},
      {ReleaseError::Key{"bad key line"}, ErrorClass::kOther},
      {ReleaseError::Io{"trust/minisign.pub", std::make_error_code(std::errc::io_error)}, ErrorClass::kOther},
      {ReleaseError::SignatureRejected{"bad signature"}, ErrorClass::kVerification},
      {ReleaseError::NotCanonical{}, ErrorClass::kVerification},
      {ReleaseError::ChannelMismatch{"beta", "live"}, ErrorClass::kVerification},
      {ReleaseError::ManifestMismatch{"size differs"}, ErrorClass::kVerification},
      {ReleaseError::Refused{"refused"}, ErrorClass::kVerification},
  };
  for (const Row& row : rows) {
    // Taken from the row before the mapping consumes its copy, and doubles as the trace naming a
    // failing row.
    const std::string text = row.error.display();
    SCOPED_TRACE(text);
    // The mapping takes an rvalue and the rows are const, so each call gets a copy to move from.
    ReleaseError copy = row.error;
    EXPECT_EQ(map_release_error(std::move(copy)), core_error(row.expected, text));
  }
}

TEST(MapReleaseErrorTest, OtherFormatGetsItsRemedy) {
  const CoreError older = map_release_error(ReleaseError::UnsupportedFormat{1, 2});
  // Format 1 is below the 2 this build reads, so the remedy points at the release host.
  EXPECT_EQ(older, core_error(ErrorClass::kUnsupported,
                              "unsupported format 1; this build reads format 2; the release host "
                              "still publishes format 1 documents, which launcher revision 3 "
                              "(format 2) no longer reads"));
  // run_cli returns this number as the process exit code.
  EXPECT_EQ(error_class_exit_code(older.error_class), 3);

  // Format 7 is above 2, so here the launcher is what needs replacing.
  const CoreError newer = map_release_error(ReleaseError::UnsupportedFormat{7, 2});
  EXPECT_EQ(newer.message,
            "unsupported format 7; this build reads format 2; the release is newer than this "
            "launcher (revision 3): install the current zav-launcher");

  // Equal numbers take the second remedy.
  EXPECT_TRUE(map_release_error(ReleaseError::UnsupportedFormat{2, 2})
                  .message.ends_with("documents, which launcher revision 3 (format 2) no longer reads"));
}

}  // namespace
}  // namespace zav_launcher
