// The in-memory module loader: a real module loaded from bytes binds to the
// program's exports; bytes that are no module give an error, not a crash.
#include "zav-launcher-platform/memory_module.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// C linkage keeps the name unmangled for a lookup by name, default visibility lets it be exported,
// and the used attribute keeps it although no code here calls it.
extern "C" __attribute__((visibility("default"), used)) int zav_probe_host_value() { return 41; }

namespace zav_launcher_platform {
namespace {

// Gives an empty vector when the file cannot be opened, which the caller has to check.
std::vector<std::byte> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration.
  std::vector<char> text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto* begin = reinterpret_cast<const std::byte*>(text.data());
  return std::vector<std::byte>(begin, begin + text.size());
}

TEST(MemoryModule, LoadsFromBytesAndBindsToTheProgram) {
  const auto image = read_bytes(ZAV_PROBE_MODULE);
  ASSERT_FALSE(image.empty());
  auto module = load_memory_module(image, "zav-probe");
  ASSERT_TRUE(module.has_value()) << module.error();
  auto answer = reinterpret_cast<int (*)()>(module->symbol("zav_probe_answer"));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
  // An unknown name gives null, so callers must test the pointer before calling through it.
  EXPECT_EQ(module->symbol("zav_no_such_symbol"), nullptr);
}

TEST(MemoryModule, BytesThatAreNoModuleGiveAnError) {
  // The last text is a bare ELF signature with nothing after it. Its literal is split because E is
  // a hex digit and would otherwise be read as part of the \x7f escape.
  for (const std::string& text : {std::string(), std::string("not a module"),
                                  std::string("\x7f"
                                              "ELF",
                                              4)}) {
    const auto* begin = reinterpret_cast<const std::byte*>(text.data());
    auto module = load_memory_module(std::span(begin, text.size()), "zav-probe");
    ASSERT_FALSE(module.has_value()) << text;
    EXPECT_TRUE(module.error().starts_with("loading the module: ")) << module.error();
  }
}

}  // namespace
}  // namespace zav_launcher_platform
