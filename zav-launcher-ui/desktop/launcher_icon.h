#pragma once
// The launcher's icon: one icon file of ten PNG images (16 to 256 pixels),
// for the window, the tray and the notification identity.

#include <cstddef>
#include <span>

namespace zav_launcher_ui {

std::span<const std::byte> launcher_icon();

}  // namespace zav_launcher_ui
