/*
 * Builds the text frame by frame: render_backtrace numbers the frames, and describe picks the best
 * name each address allows, through demangle or hex.
 */
#include "zav-launcher/report/launcher_backtrace.h"

#include <cxxabi.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "zav-launcher-platform/code_address.h"
#include "zav-launcher/report/scrub/scrub.h"
#include "zav-portable/ascii.h"

namespace zav_launcher {
namespace {

// Digits come out lowest first, so each is inserted at the front: 31 gives "f", then "1f". The
// do-while makes zero "0x0".
std::string hex(std::uintptr_t value) {
  std::string out;
  do {
    out.insert(out.begin(), zav_portable::lower_hex_digit(value & 0xF));
    value >>= 4;
  } while (value != 0);
  return "0x" + out;
}

std::string demangle(const char* symbol) {
  int status = 0;
  // __cxa_demangle returns malloc'ed memory, hence std::free. A plain C name such as main does not
  // demangle and is kept as it is.
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(symbol, nullptr, nullptr, &status), &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(symbol);
}

std::string describe(void* address) {
  const auto info = zav_launcher_platform::describe_code_address(address);
  if (!info) return hex(reinterpret_cast<std::uintptr_t>(address));
  if (info->symbol) return demangle(info->symbol->c_str());
  const std::string module = info->module ? scrub_user_paths(*info->module) : std::string("?");
  return module + "+" + hex(info->module_offset);
}

}  // namespace

std::string render_backtrace(std::span<void* const> stack) {
  std::string text;
  for (std::size_t i = 0; i < stack.size(); ++i) {
    text += std::to_string(i) + ": " + describe(stack[i]) + "\n";
  }
  return text;
}

}  // namespace zav_launcher
