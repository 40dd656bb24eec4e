// Test-only: everything a folder holds, to show that a run left it as found.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

namespace zav_testkit {

// Relative path -> bytes for every file under `root`; a folder is its path
// with "/" appended and an empty text, a link its path and its target.
inline std::map<std::string, std::string> folder_tree(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(entry.path(), root).string();
    if (entry.is_symlink()) {
      tree[name] = "-> " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      tree[name + "/"] = "";
    } else {
      std::ifstream in(entry.path(), std::ios::binary);
      tree[name].assign(std::istreambuf_iterator<char>(in), {});
    }
  }
  return tree;
}

}  // namespace zav_testkit
