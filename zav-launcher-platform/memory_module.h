#pragma once
// A shared module loaded from bytes the executable carries: written to an
// anonymous in-memory file and loaded from there, so the program stays one
// file on disk and only the processes that need the module map it (and the
// libraries it names).

#include <cstddef>
#include <expected>
#include <span>
#include <string>

namespace zav_launcher_platform {

// A loaded module. It stays loaded until the process ends: the code it hands
// out (threads, callbacks registered with libraries) may outlive any owner.
class MemoryModule {
 public:
  // The address of an exported symbol, or null.
  void* symbol(const char* name) const;

 private:
  friend std::expected<MemoryModule, std::string> load_memory_module(std::span<const std::byte>,
                                                                     const char*);
  explicit MemoryModule(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

// Loads the module image, binding every symbol now; its undefined symbols
// resolve against the executable's exports. `name` labels the in-memory file.
std::expected<MemoryModule, std::string> load_memory_module(std::span<const std::byte> image,
                                                            const char* name);

}  // namespace zav_launcher_platform
