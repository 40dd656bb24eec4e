#pragma once
// The text of a launcher thread's captured stack, in the form
// parse_launcher_backtrace reads: one "<index>: <function>" line per frame.

#include <span>
#include <string>

namespace zav_launcher {

// Names each address through the dynamic symbol table (dladdr) and demangles
// it; an address without a symbol is written as its module's path (user
// folder replaced) and offset, one without a module as the bare address.
std::string render_backtrace(std::span<void* const> stack);

}  // namespace zav_launcher
