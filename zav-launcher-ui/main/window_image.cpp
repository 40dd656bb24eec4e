// The window module's bytes inside the executable. Included by one generated
// source per executable, which defines ZAV_WINDOW_MODULE_PATH.

#include <cstddef>
#include <span>

#include "zav-launcher-ui/main/window_module.h"

asm(".section .rodata.zav_window_module,\"a\"\n"
    ".balign 64\n"
    ".globl zav_window_module_begin\n"
    ".hidden zav_window_module_begin\n"
    "zav_window_module_begin:\n"
    ".incbin \"" ZAV_WINDOW_MODULE_PATH
    "\"\n"
    ".globl zav_window_module_end\n"
    ".hidden zav_window_module_end\n"
    "zav_window_module_end:\n"
    ".previous\n");

extern "C" const unsigned char zav_window_module_begin[];
extern "C" const unsigned char zav_window_module_end[];

namespace zav_launcher_ui {

std::span<const std::byte> embedded_window_module() {
  return std::as_bytes(std::span(zav_window_module_begin, zav_window_module_end));
}

}  // namespace zav_launcher_ui
