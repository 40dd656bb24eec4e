# Every module folder holds its headers and sources side by side and its tests in
# tests/. New files are picked up by the glob; no list needs editing.

# Time limits of the tests, in seconds. They only catch a hang: a machine with
# two cores beside heavy work runs the sanitizer build ten times slower than a
# quiet one, and a test must pass there as it does here. ZAV_TEST_TIMEOUT is
# for a test program's test (and a fuzz target's run), ZAV_SCRIPT_TIMEOUT for a
# check script, ZAV_DISCOVERY_TIMEOUT for the listing of a test program's tests.
set(ZAV_TEST_TIMEOUT 1500)
set(ZAV_SCRIPT_TIMEOUT 600)
set(ZAV_DISCOVERY_TIMEOUT 300)

function(zav_sources out_var)
  set(all)
  foreach(dir IN LISTS ARGN)
    file(GLOB found CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
    list(APPEND all ${found})
  endforeach()
  set(${out_var} ${all} PARENT_SCOPE)
endfunction()

# zav_test_suites(<source> <out_var>): the GoogleTest suites a test file
# defines (TEST, TEST_F, TEST_P at the start of a line).
function(zav_test_suites source out_var)
  file(STRINGS ${source} lines REGEX "^(TEST|TEST_F|TEST_P)\\([ \t]*[A-Za-z0-9_]+")
  set(suites)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^(TEST|TEST_F|TEST_P)\\([ \t]*([A-Za-z0-9_]+).*" "\\2" suite "${line}")
    list(APPEND suites ${suite})
  endforeach()
  list(REMOVE_DUPLICATES suites)
  set(${out_var} ${suites} PARENT_SCOPE)
endfunction()

# zav_add_tests(<target> DIR <tests folders...> LIBS <libraries...> [LABEL <label>]
#               [E2E <gtest filter>] [SWEEP <gtest filter>] [ONE_RUN <suites>])
# One GoogleTest binary per tests folder (or per group of small ones: the
# window's rule folders share one), discovered by CTest when the tests run.
# Its tests carry the CTest label LABEL ("unit" unless told); the suites that E2E
# names run the launcher end to end and are labelled "e2e", those SWEEP names
# "sweep". Each suite ONE_RUN names (":" between them) runs as one CTest
# test, all its tests in one process: its fixture's set-up for the whole suite
# (a served release host, an installation, signed builds) is then made once,
# not once a test. A binary of the "unit" label joins the zav_checks target, which
# builds what the sanitizer pass runs. With ZAV_UNIT_TESTS_IN_SANITIZER_PASS a
# normal build leaves out a binary of nothing but unit tests.
function(zav_add_tests target)
  cmake_parse_arguments(T "" "LABEL;E2E;SWEEP;ONE_RUN" "DIR;LIBS" ${ARGN})
  set(test_sources)
  foreach(dir IN LISTS T_DIR)
    file(GLOB found CONFIGURE_DEPENDS ${dir}/*.cpp)
    list(APPEND test_sources ${found})
  endforeach()
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  # Each pass compiles only the files whose tests it runs: the sanitizer build
  # leaves out a file of nothing but end-to-end suites, and a normal build that
  # leaves the unit tests to the sanitizer pass keeps, of a unit folder, only
  # the files that hold an end-to-end suite (none: no binary at all).
  # E2E names whole suites ("Suite.*:Other.*"): a file is kept or left out by
  # the suites it defines, so a filter of another shape would drop its tests.
  string(REPLACE ":" ";" e2e_suites "${T_E2E}")
  foreach(entry IN LISTS e2e_suites)
    if(NOT entry MATCHES "^[A-Za-z0-9_]+\\.\\*$")
      message(FATAL_ERROR "zav_add_tests(${target}): E2E entry ${entry} is not <Suite>.*")
    endif()
  endforeach()
  string(REPLACE ".*" "" e2e_suites "${e2e_suites}")
  set(split_normal OFF)
  if(ZAV_UNIT_TESTS_IN_SANITIZER_PASS AND NOT ZAV_SANITIZE AND T_LABEL STREQUAL "unit")
    set(split_normal ON)
  endif()
  if(split_normal AND NOT e2e_suites)
    return()
  endif()
  set(left_out_suites)
  foreach(source IN LISTS test_sources)
    zav_test_suites(${source} suites)
    set(has_e2e OFF)
    set(has_other OFF)
    foreach(suite IN LISTS suites)
      if(suite IN_LIST e2e_suites)
        set(has_e2e ON)
      else()
        set(has_other ON)
      endif()
    endforeach()
    if((ZAV_SANITIZE AND has_e2e AND NOT has_other)
       OR (split_normal AND has_other AND NOT has_e2e))
      list(REMOVE_ITEM test_sources ${source})
      list(APPEND left_out_suites ${suites})
    endif()
  endforeach()
  if(NOT test_sources)
    return()
  endif()
  add_executable(${target} ${test_sources})
  # The test main runs a child role before GoogleTest starts (testkit/cpp/test_main.cpp).
  target_link_libraries(${target} PRIVATE ${T_LIBS} zav_test_main GTest::gtest GTest::gmock Threads::Threads)
  # A tests folder compiles as one translation unit: GoogleTest, nlohmann-json
  # and the standard headers are parsed, and their templates instantiated and
  # compiled, once per folder instead of once per file, which is most of what
  # the test build costs. The files of one folder therefore share one scope:
  # a helper at file scope (anonymous namespace included) needs a name no
  # other file of its folder uses. ZAV_UNITY_TESTS=OFF compiles file by file
  # (quicker to rebuild after one edit), with those headers precompiled
  # outside the sanitizer build, whose time goes to code generation.
  if(ZAV_UNITY_TESTS)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH
      UNITY_BUILD_BATCH_SIZE 0)
  elseif(NOT ZAV_SANITIZE)
    target_precompile_headers(${target} PRIVATE <gtest/gtest.h> <gmock/gmock.h>
      <nlohmann/json.hpp> <filesystem> <functional> <map> <string> <vector>)
  endif()
  # A test's own code drives the product, which keeps its optimised build:
  # compiled unoptimised it builds in half the time and tells the same.
  target_compile_options(${target} PRIVATE -O0)
  # A library of testkit/preload/ that a test names ("lib<name>.so") is built
  # with the test program: the loader ignores a missing LD_PRELOAD library,
  # and the test would run without what it preloads.
  file(GLOB preload_sources CONFIGURE_DEPENDS ${ZAV_SOURCE_DIR}/testkit/preload/*.c)
  set(preloads)
  foreach(source IN LISTS test_sources)
    file(STRINGS ${source} lines REGEX "lib[a-z_]+\\.so")
    string(REGEX MATCHALL "lib[a-z_]+\\.so" named "${lines}")
    foreach(library IN LISTS named)
      string(REGEX REPLACE "^lib(.*)\\.so$" "\\1" name ${library})
      if(${ZAV_SOURCE_DIR}/testkit/preload/${name}.c IN_LIST preload_sources)
        list(APPEND preloads ${name})
      endif()
    endforeach()
  endforeach()
  if(preloads)
    list(REMOVE_DUPLICATES preloads)
    add_dependencies(${target} ${preloads})
  endif()
  target_compile_definitions(${target} PRIVATE
    ZAV_SOURCE_DIR="${ZAV_SOURCE_DIR}"
    ZAV_TESTKIT_DIR="${ZAV_TESTKIT_DIR}"
    ZAV_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
  # A suite ONE_RUN names is one test of the label its tests would carry.
  set(one_run)
  string(REPLACE ":" ";" suites "${T_ONE_RUN}")
  # Not those of a file this build leaves out (a suite no file defines keeps
  # its test, which fails).
  list(REMOVE_ITEM suites ${left_out_suites})
  foreach(suite IN LISTS suites)
    set(label ${T_LABEL})
    if(suite IN_LIST e2e_suites)
      set(label e2e)
    endif()
    add_test(NAME ${suite} COMMAND ${target} --gtest_filter=${suite}.*)
    # Started first: the run of a whole suite is among the pass's longest. A
    # suite that no longer matches runs no test, which fails.
    set_tests_properties(${suite} PROPERTIES TIMEOUT ${ZAV_TEST_TIMEOUT} LABELS ${label}
      COST 30 FAIL_REGULAR_EXPRESSION "\\[==========\\] 0 tests")
    list(APPEND one_run ${suite}.*)
  endforeach()
  list(JOIN one_run ":" one_run)
  set(rest ${one_run})
  foreach(kind E2E SWEEP)
    if(T_${kind})
      string(TOLOWER ${kind} label)
      # A fresh build has no timings: the crash sweep's runs, among the
      # longest of the sanitizer pass, start first instead of last.
      set(cost)
      if(kind STREQUAL "SWEEP")
        set(cost COST 20)
      endif()
      set(kind_filter ${T_${kind}})
      if(one_run)
        set(kind_filter "${kind_filter}-${one_run}")
      endif()
      gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT ${ZAV_DISCOVERY_TIMEOUT}
        TEST_FILTER ${kind_filter} PROPERTIES TIMEOUT ${ZAV_TEST_TIMEOUT} LABELS ${label} ${cost})
      list(APPEND rest ${T_${kind}})
    endif()
  endforeach()
  set(filter)
  if(rest)
    list(JOIN rest ":" joined)
    set(filter TEST_FILTER "-${joined}")
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT ${ZAV_DISCOVERY_TIMEOUT} ${filter}
    PROPERTIES TIMEOUT ${ZAV_TEST_TIMEOUT} LABELS ${T_LABEL})
  if(T_LABEL STREQUAL "unit")
    zav_check_targets(${target})
  endif()
endfunction()

# zav_check_targets(<targets...>): the sanitizer pass builds these (zav_checks).
function(zav_check_targets)
  set_property(GLOBAL APPEND PROPERTY ZAV_CHECK_TARGETS ${ARGN})
endfunction()

# With ZAV_UNITY_LIBRARIES, a library's sources compile eight to a
# translation unit: most of a source's compile time is the standard library's
# and nlohmann-json's headers and templates, which eight sources then share.
# The sources of a batch share one scope, as a tests folder's do: a file-scope
# helper needs a name no other source of the library uses.
function(zav_unity_batches target)
  if(ZAV_UNITY_LIBRARIES)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH
      UNITY_BUILD_BATCH_SIZE 8)
    # A file-local type used by a class of its own file is no fault when
    # the file is included into a batch.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
endfunction()

# zav_add_library(<target> [OBJECT] DIRS <folders...> LIBS <libraries...>)
# A static library of every source in the given folders (an interface library
# while a module has no sources yet); with OBJECT, the objects alone, for a
# library that gathers several of them.
function(zav_add_library target)
  cmake_parse_arguments(L "OBJECT" "" "DIRS;LIBS" ${ARGN})
  zav_sources(sources ${L_DIRS})
  set(type STATIC)
  if(L_OBJECT)
    set(type OBJECT)
  endif()
  if(sources)
    add_library(${target} ${type} ${sources})
    target_include_directories(${target} PUBLIC ${ZAV_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${L_LIBS} Threads::Threads)
    zav_unity_batches(${target})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${ZAV_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${L_LIBS} Threads::Threads)
  endif()
endfunction()

# zav_folder_library(<library> <folder> [USES <folders...>] LIBS <libraries...>)
# One folder of a library as a library of its own, <library>_<folder> (its
# objects: the sources of the folder and of its subfolders, tests/ and fuzz/
# left out), naming the folders of the same library it uses. A folder may use
# only folders declared before it, so the table holds no circle. Its link check
# refuses a call into a folder it does not reach through the ones it names; the
# include check (testkit/include_graph/) reads the same table and refuses an
# include of a folder it does not name itself. The folders' targets gather in
# the global property ZAV_FOLDERS_<library>.
function(zav_folder_library library folder)
  cmake_parse_arguments(F "" "" "USES;LIBS" ${ARGN})
  set(target ${library}_${folder})
  # The folders below this one: its own uses and everything theirs reach.
  set(below)
  set(used)
  foreach(u IN LISTS F_USES)
    if(NOT TARGET ${library}_${u})
      message(FATAL_ERROR "${library}: ${folder} uses ${u}, which is not declared above it")
    endif()
    get_property(reached GLOBAL PROPERTY ZAV_BELOW_${library}_${u})
    list(APPEND used ${library}_${u})
    list(APPEND below ${library}_${u} ${reached})
  endforeach()
  list(REMOVE_DUPLICATES below)
  set_property(GLOBAL PROPERTY ZAV_BELOW_${target} ${below})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR}/${folder})
  file(GLOB_RECURSE found CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  set(sources)
  foreach(source IN LISTS found)
    file(RELATIVE_PATH relative ${dir} ${source})
    if(NOT relative MATCHES "(^|/)(tests|fuzz)/")
      list(APPEND sources ${source})
    endif()
  endforeach()
  add_library(${target} OBJECT ${sources})
  target_include_directories(${target} PUBLIC ${ZAV_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${used} ${F_LIBS} Threads::Threads)
  zav_unity_batches(${target})
  set_property(GLOBAL APPEND PROPERTY ZAV_FOLDERS_${library} ${target})
  # With the objects of the folders below it: an object library is no archive
  # the linker could take them from.
  zav_link_check(${target}_link_check ${target} ${below})
endfunction()

# zav_batch_sources(<target> [sources kept apart...]): the target's sources
# eight to a translation unit, as zav_add_library compiles a library's (with
# ZAV_UNITY_LIBRARIES); the sources named are compiled on their own.
function(zav_batch_sources target)
  if(NOT ZAV_UNITY_LIBRARIES)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH
    UNITY_BUILD_BATCH_SIZE 8)
  if(ARGN)
    set_source_files_properties(${ARGN} TARGET_DIRECTORY ${target}
      PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# zav_link_check(<check> <libraries...>): links the libraries, every object of
# each, with only what they name, as a shared object that must resolve every
# symbol. A call into a library they do not name, which no include line need
# show, fails the normal build (target zav_link_checks). The objects are the
# libraries' own, compiled once.
function(zav_link_check check)
  set(objects)
  foreach(library IN LISTS ARGN)
    list(APPEND objects $<TARGET_OBJECTS:${library}>)
  endforeach()
  add_library(${check} SHARED EXCLUDE_FROM_ALL ${objects})
  target_link_libraries(${check} PRIVATE ${ARGN})
  target_link_options(${check} PRIVATE LINKER:--no-undefined)
  set_property(GLOBAL APPEND PROPERTY ZAV_LINK_CHECKS ${check})
endfunction()
