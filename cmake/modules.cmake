# Every module folder holds its headers and sources side by side and its tests in
# tests/. New files are picked up by the glob; no list needs editing.

function(zav_sources out_var)
  set(all)
  foreach(dir IN LISTS ARGN)
    file(GLOB found CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
    list(APPEND all ${found})
  endforeach()
  set(${out_var} ${all} PARENT_SCOPE)
endfunction()

# zav_add_tests(<target> DIR <tests folder> LIBS <libraries...>)
# One GoogleTest binary per tests folder, discovered by CTest when the tests run.
function(zav_add_tests target)
  cmake_parse_arguments(T "" "DIR" "LIBS" ${ARGN})
  file(GLOB test_sources CONFIGURE_DEPENDS ${T_DIR}/*.cpp)
  if(NOT test_sources)
    return()
  endif()
  add_executable(${target} ${test_sources})
  target_link_libraries(${target} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_compile_definitions(${target} PRIVATE
    ZAV_SOURCE_DIR="${ZAV_SOURCE_DIR}"
    ZAV_TESTKIT_DIR="${ZAV_TESTKIT_DIR}"
    ZAV_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300)
endfunction()

# zav_add_library(<target> DIRS <folders...> LIBS <libraries...>)
# A static library of every source in the given folders (an interface library
# while a module has no sources yet).
function(zav_add_library target)
  cmake_parse_arguments(L "" "" "DIRS;LIBS" ${ARGN})
  zav_sources(sources ${L_DIRS})
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${ZAV_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${L_LIBS} Threads::Threads)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${ZAV_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${L_LIBS} Threads::Threads)
  endif()
endfunction()
