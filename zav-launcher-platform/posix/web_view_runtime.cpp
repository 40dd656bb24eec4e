#include "zav-launcher-platform/web_view_runtime.h"

#include <dlfcn.h>

namespace zav_launcher_platform {

std::expected<std::string, std::string> web_view_runtime_version() {
  // Loaded on demand so the launcher's rules stay free of the toolkit; the
  // library stays loaded for the process (unloading GTK is not supported).
  void* library = ::dlopen("libwebkit2gtk-4.1.so.0", RTLD_LAZY | RTLD_LOCAL);
  if (library == nullptr) {
    const char* error = ::dlerror();
    return std::unexpected(std::string(error != nullptr ? error : "cannot load WebKitGTK"));
  }
  using VersionPart = unsigned (*)();
  const char* names[] = {"webkit_get_major_version", "webkit_get_minor_version",
                         "webkit_get_micro_version"};
  std::string version;
  for (const char* name : names) {
    auto part = reinterpret_cast<VersionPart>(::dlsym(library, name));
    if (part == nullptr) return std::unexpected(std::string(name) + " is missing");
    if (!version.empty()) version.push_back('.');
    version += std::to_string(part());
  }
  return version;
}

}  // namespace zav_launcher_platform
