# vyx_library(NAME SOURCES ... DEPS ...): one library per package, sharing the precompiled header.
function(vyx_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC vyx_pch ${ARG_DEPS})
  target_precompile_headers(${name} REUSE_FROM vyx_pch)
endfunction()

# vyx_test(NAME SOURCES ... DEPS ...): a GoogleTest binary registered with CTest.
function(vyx_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE vyx_pch ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_precompile_headers(${name} REUSE_FROM vyx_pch)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "VYX_SOURCE_DIR=${PROJECT_SOURCE_DIR};VYX_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()
