/*
 * Captures the caller's stack as raw addresses and looks up the symbol, module and offset for a
 * single address.
 */
#include "zav-launcher-platform/code_address.h"

#include <dlfcn.h>
#include <execinfo.h>

namespace zav_launcher_platform {

// Inlining would remove the frame that is dropped below. With limit 3 it asks for 4 addresses,
// drops its own and returns at most 3.
[[gnu::noinline]] std::vector<void*> call_stack(int limit) {
  std::vector<void*> frames(static_cast<std::size_t>(limit) + 1);
  const int count = ::backtrace(frames.data(), limit + 1);
  // The first frame is this function's own.
  if (count <= 1) return {};
  frames.resize(static_cast<std::size_t>(count));
  frames.erase(frames.begin());
  return frames;
}

std::optional<CodeAddress> describe_code_address(const void* address) {
  Dl_info info{};
  if (::dladdr(address, &info) == 0) return std::nullopt;
  CodeAddress out;
  if (info.dli_sname != nullptr) out.symbol = info.dli_sname;
  if (info.dli_fname != nullptr) out.module = info.dli_fname;
  out.module_offset =
      reinterpret_cast<std::uintptr_t>(address) - reinterpret_cast<std::uintptr_t>(info.dli_fbase);
  return out;
}

}  // namespace zav_launcher_platform
