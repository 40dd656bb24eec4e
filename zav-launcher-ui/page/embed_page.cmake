# cmake -P script: writes a C++ source holding the page's files as byte arrays.
#   -DPAGE_DIR=<page folder> -DFILES=<comma-separated paths in it> -DOUT=<source>
# A path "served=file" serves the folder's file under the served path.
string(REPLACE "," ";" files "${FILES}")
set(types_html "text/html; charset=utf-8")
set(types_js "text/javascript; charset=utf-8")
set(types_css "text/css; charset=utf-8")
set(types_svg "image/svg+xml")
set(types_webp "image/webp")
set(types_png "image/png")
set(types_woff2 "font/woff2")

set(arrays "")
set(table "")
set(i 0)
foreach(entry IN LISTS files)
  string(REGEX REPLACE "=.*$" "" f "${entry}")
  string(REGEX REPLACE "^.*=" "" source "${entry}")
  get_filename_component(ext "${f}" LAST_EXT)
  string(SUBSTRING "${ext}" 1 -1 ext)
  if(NOT DEFINED types_${ext})
    message(FATAL_ERROR "no content type for ${f}")
  endif()
  file(READ "${PAGE_DIR}/${source}" hex HEX)
  string(LENGTH "${hex}" hex_len)
  if(hex_len EQUAL 0)
    message(FATAL_ERROR "${f} is empty")
  endif()
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "alignas(4) constexpr unsigned char kBody${i}[] = {${bytes}};\n")
  string(APPEND table "    {\"/${f}\", \"${types_${ext}}\", {kBody${i}, sizeof kBody${i}}},\n")
  math(EXPR i "${i} + 1")
endforeach()

set(text "// Generated from zav-launcher-ui/page by embed_page.cmake; do not edit.
#include \"zav-launcher-ui/bridge/embedded_assets.h\"

namespace zav_launcher_ui {
namespace {
${arrays}
constexpr EmbeddedAsset kAssets[] = {
${table}};
}  // namespace

std::span<const EmbeddedAsset> embedded_assets() { return kAssets; }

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
