# The source revision a build is made from, as the header zav_build_commit.h
# (ZAV_BUILD_COMMIT, 40 lowercase hexadecimal digits; zeros outside a git
# checkout). Refreshed at every build, rewritten only when it changes.
set(ZAV_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
add_custom_target(zav_build_commit
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
          -DOUTPUT=${ZAV_GENERATED_DIR}/zav_build_commit.h
          -P ${CMAKE_SOURCE_DIR}/cmake/write_build_commit.cmake
  BYPRODUCTS ${ZAV_GENERATED_DIR}/zav_build_commit.h
  VERBATIM)

function(zav_use_build_commit target)
  add_dependencies(${target} zav_build_commit)
  target_include_directories(${target} PRIVATE ${ZAV_GENERATED_DIR})
endfunction()
