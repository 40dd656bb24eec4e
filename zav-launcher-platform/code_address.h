#pragma once
// What the loaded code says about an address of the running process: the
// symbol it lies in, else the module and the offset into it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zav_launcher_platform {

struct CodeAddress {
  std::optional<std::string> symbol;  // the raw (mangled) name
  std::optional<std::string> module;  // the module's path
  std::uintptr_t module_offset = 0;
};

// The return addresses on the calling thread's stack, the caller's frame
// first, at most `limit`.
std::vector<void*> call_stack(int limit);

// None when the address lies in no loaded module.
std::optional<CodeAddress> describe_code_address(const void* address);

}  // namespace zav_launcher_platform
