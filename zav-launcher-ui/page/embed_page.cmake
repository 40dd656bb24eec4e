# cmake -P script: writes a C++ source holding the page's files as byte arrays,
# the serving table and the policy, all from serving.txt.
#   -DPAGE_DIR=<page folder> -DOUT=<source>
include(${PAGE_DIR}/serving.cmake)
zav_read_page_serving(${PAGE_DIR}/serving.txt)

set(arrays "")
set(table "")
set(serve_table "")
set(i 0)
foreach(f IN LISTS page_served)
  set(source "${page_source_${i}}")
  get_filename_component(ext "${f}" LAST_EXT)
  string(SUBSTRING "${ext}" 1 -1 ext)
  if(NOT DEFINED page_type_${ext})
    message(FATAL_ERROR "no content type for ${f}")
  endif()
  set(type "${page_type_${ext}}")
  file(READ "${PAGE_DIR}/${source}" hex HEX)
  string(LENGTH "${hex}" hex_len)
  if(hex_len EQUAL 0)
    message(FATAL_ERROR "${f} is empty")
  endif()
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "alignas(4) constexpr unsigned char kBody${i}[] = {${bytes}};\n")
  string(APPEND table "    {\"/${f}\", \"${type}\", {kBody${i}, sizeof kBody${i}}},\n")
  # "/" is the page itself.
  if(f STREQUAL "index.html")
    string(APPEND serve_table "    {\"/\", \"${f}\", \"${type}\"},\n")
  endif()
  string(APPEND serve_table "    {\"/${f}\", \"${f}\", \"${type}\"},\n")
  math(EXPR i "${i} + 1")
endforeach()

set(text "// Generated from zav-launcher-ui/page by embed_page.cmake; do not edit.
#include \"zav-launcher-ui/bridge/content_security_policy.h\"
#include \"zav-launcher-ui/bridge/embedded_assets.h\"
#include \"zav-launcher-ui/bridge/serve_asset.h\"

namespace zav_launcher_ui {
namespace {
${arrays}
constexpr EmbeddedAsset kAssets[] = {
${table}};

constexpr PageAsset kServed[] = {
${serve_table}};
}  // namespace

std::span<const EmbeddedAsset> embedded_assets() { return kAssets; }

std::span<const PageAsset> page_asset_table() { return kServed; }

PagePolicyText page_policy_text() {
  return {\"${page_policy_before}\", \"${page_policy_after}\"};
}

}  // namespace zav_launcher_ui
")
# Leave an unchanged file alone so nothing rebuilds for nothing.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${text}")
