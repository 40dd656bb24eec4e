# The page's files become constants of the executable: the files in page/ are
# the only source, a generated C++ file holds their bytes. "served=file" serves
# a file of the tree under another path (the text faces are Linux Libertine).
set(page_dir ${CMAKE_CURRENT_SOURCE_DIR}/page)
set(page_files
  index.html launcher.js launcher.css
  assets/mark.svg assets/orn.svg assets/grain.svg
  assets/portal.webp assets/hero-v3.webp assets/logo-tarv-v6.webp assets/launcher-hero.png
  assets/spectral-400.woff2=assets/libertine-400.woff2
  assets/spectral-600.woff2=assets/libertine-600.woff2
  assets/cormorant-var.woff2 assets/cormorant-italic-of.woff2)
set(page_inputs)
foreach(f IN LISTS page_files)
  string(REGEX REPLACE "^.*=" "" f "${f}")
  list(APPEND page_inputs ${page_dir}/${f})
endforeach()
string(REPLACE ";" "," page_files_arg "${page_files}")
set(page_generated ${CMAKE_CURRENT_BINARY_DIR}/generated/embedded_page.cpp)
add_custom_command(
  OUTPUT ${page_generated}
  COMMAND ${CMAKE_COMMAND} -DPAGE_DIR=${page_dir} -DFILES=${page_files_arg} -DOUT=${page_generated}
          -P ${page_dir}/embed_page.cmake
  DEPENDS ${page_inputs} ${page_dir}/embed_page.cmake
  COMMENT "Embedding the launcher page"
  VERBATIM)
target_sources(zav_launcher_ui PRIVATE ${page_generated})
