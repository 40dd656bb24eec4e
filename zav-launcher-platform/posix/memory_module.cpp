#include "zav-launcher-platform/memory_module.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "zav-launcher-platform/basics.h"
#include "zav-launcher-platform/posix/memory_file.h"
#include "zav-portable/system_error_text.h"

namespace zav_launcher_platform {

namespace {

// The module's own libraries are searched before the executable's: the
// window's hundred and more libraries then bind without first looking
// through the forty of the executable, a third of the module's load. What
// the module takes from the executable is found there still. The sanitizer
// runtimes refuse such a load.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kOwnLibrariesFirst = 0;
#else
constexpr int kOwnLibrariesFirst = RTLD_DEEPBIND;
#endif

}  // namespace

void* MemoryModule::symbol(const char* name) const { return ::dlsym(handle_, name); }

std::expected<MemoryModule, std::string> load_memory_module(std::span<const std::byte> image,
                                                            const char* name) {
  auto fd = memory_file(image, name);
  if (!fd) {
    return std::unexpected("writing the module: " + zav_portable::system_error_text(fd.error()));
  }
  // The loader knows a module by its path: the descriptor stays open while
  // the module is loaded (for good), or a later module given the same number
  // would be taken for this one.
  const std::string path = "/proc/self/fd/" + std::to_string(fd->get());
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | kOwnLibrariesFirst);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected(std::string("loading the module: ") +
                           (why != nullptr ? why : "unknown error"));
  }
  (void)fd->release();
  return MemoryModule(handle);
}

}  // namespace zav_launcher_platform
