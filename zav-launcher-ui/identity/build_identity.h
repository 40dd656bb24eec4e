#pragma once
// This build's identity, as --self-check prints it and a previous launcher's
// self-update reads it back.

#include <cstdint>
#include <string>
#include <string_view>

namespace zav_launcher_ui {

// The product's build sequence, which the self-update and the readiness and
// resume markers compare with (0 would be an unversioned build). The
// executable's entry may carry another (a test build of a newer launcher).
inline constexpr std::uint64_t kBuildSeq = 8;
inline constexpr std::string_view kLauncherVersion = "0.6.0-alpha";

// The 40-digit lowercase hexadecimal source revision of the build.
std::string_view build_commit();

// The release name of every launcher event: this build's version and commit.
std::string launcher_release();

// {"build_seq":8,"revision":3,"version":...,"commit":...,"signature_pinned":true}
// compact, members in this order, no newline.
std::string identity_line(std::uint64_t build_seq = kBuildSeq);

}  // namespace zav_launcher_ui
