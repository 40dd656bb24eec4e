// Look-alikes the symbol check must let pass when compiled as product code:
// paths as values, members and own functions named like C calls, the
// standard library's error and text types and its inline futex waits, and
// the platform layer's calls.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "zav-launcher-platform/folder.h"

namespace clean {

struct Handle {
  int open(const char* name) const;
  int remove(const char* name) const;
};
int rename(const char* from, const char* to);
int system(int code);

std::string path_values(const std::filesystem::path& root) {
  std::filesystem::path path = root / "data" / "file.txt";
  path.replace_extension(".json");
  std::string text = path.lexically_normal().generic_string() + path.filename().string() +
                     path.parent_path().string() + path.lexically_relative(root).string() +
                     std::to_string(std::filesystem::hash_value(path));
  for (const auto& part : path) text += part.string();
  return text + (path.compare(root) < 0 ? "<" : ">");
}

std::string filesystem_error_text(const std::filesystem::path& path) {
  const std::filesystem::filesystem_error error("copy", path,
                                                std::make_error_code(std::errc::io_error));
  return std::string(error.what()) + error.path1().string() + error.code().message();
}

std::string text_stream(std::vector<int> values) {
  values.erase(std::remove(values.begin(), values.end(), 0), values.end());
  std::ostringstream out;
  for (const int value : values) out << value << ' ';
  std::fputs(out.str().c_str(), stdout);
  return out.str() + std::system_category().message(2);
}

void wait_and_wake(std::atomic<int>& flag) {
  flag.wait(0);
  flag.notify_all();
}

int named_like_c_calls(const Handle& handle) {
  return handle.open("a") + handle.remove("b") + rename("c", "d") + system(0);
}

bool through_the_platform(const std::filesystem::path& folder) {
  return zav_launcher_platform::remove_entry(folder).has_value();
}

}  // namespace clean
