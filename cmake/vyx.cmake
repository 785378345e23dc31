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

# vyx_package(NAME DEPS ...): the library of one package folder from every .cpp in it, and one test
# binary NAME_test from every *_test.cpp (when there are any). Keeps CMake files free of file lists.
function(vyx_package name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  vyx_library(vyx_${name} SOURCES ${sources} DEPS ${ARG_DEPS})
  if(tests)
    vyx_test(${name}_test SOURCES ${tests} DEPS vyx_${name} ${ARG_TEST_DEPS} TIMEOUT ${ARG_TIMEOUT})
  endif()
endfunction()

