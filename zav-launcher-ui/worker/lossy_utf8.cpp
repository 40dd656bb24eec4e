/*
 * Hands the whole conversion to the release library's decoder and keeps no state.
 */
#include "zav-launcher-ui/worker/lossy_utf8.h"

#include "zav-release/utf8.h"

namespace zav_launcher_ui {

std::string to_utf8_lossy(std::string_view bytes) { return zav_release::decode_utf8_lossy(bytes); }

}  // namespace zav_launcher_ui
