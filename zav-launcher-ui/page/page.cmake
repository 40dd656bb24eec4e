# The page's files become constants of the executable: the files in page/ are
# the only source, a generated C++ file holds their bytes. serving.txt names
# the files, their types and the policy; the page suite's server reads it too.
set(page_dir ${CMAKE_CURRENT_SOURCE_DIR}/page)
include(${page_dir}/serving.cmake)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${page_dir}/serving.txt)
zav_read_page_serving(${page_dir}/serving.txt)
set(page_inputs)
list(LENGTH page_served page_count)
math(EXPR page_last "${page_count} - 1")
foreach(i RANGE ${page_last})
  list(APPEND page_inputs ${page_dir}/${page_source_${i}})
endforeach()
set(page_generated ${CMAKE_CURRENT_BINARY_DIR}/generated/embedded_page.cpp)
add_custom_command(
  OUTPUT ${page_generated}
  COMMAND ${CMAKE_COMMAND} -DPAGE_DIR=${page_dir} -DOUT=${page_generated}
          -P ${page_dir}/embed_page.cmake
  DEPENDS ${page_inputs} ${page_dir}/serving.txt ${page_dir}/serving.cmake
          ${page_dir}/embed_page.cmake
  COMMENT "Embedding the launcher page"
  VERBATIM)
target_sources(zav_launcher_ui_bridge PRIVATE ${page_generated})

# The faces the style sheet declares are the weights and styles their files
# hold. Debian's interpreter, which carries fontTools (scripts/setup).
find_program(ZAV_FONT_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
add_test(NAME page_font_faces COMMAND ${ZAV_FONT_PYTHON} ${page_dir}/check_faces.py ${page_dir})
set_tests_properties(page_font_faces PROPERTIES LABELS unit TIMEOUT ${ZAV_SCRIPT_TIMEOUT})
