// Test-only: a launcher's check of signed launcher builds, for tests of tools
// that must judge a build as a launcher does. Prints, one line per file in
// order, the reader's error text, "not timestamped" for a signature without a
// sound timestamp, or "ok".
//
//   zav_check_signature <signed file>...
#include <cstdio>

#include "zav-launcher-platform/authenticode.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: zav_check_signature <signed file>...\n");
    return 2;
  }
  for (int i = 1; i < argc; ++i) {
    const auto signer = zav_launcher_platform::read_authenticode_signer(argv[i]);
    if (!signer) {
      std::printf("%s\n", signer.error().c_str());
    } else {
      std::printf("%s\n", signer->timestamped ? "ok" : "not timestamped");
    }
  }
  return 0;
}
