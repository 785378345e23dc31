# Unity batches: the sources of a target compiled VYX_UNITY_BATCH at a time, each batch one file
# that includes them. Most of a file's compile time goes to the headers it shares with the others
# (the standard library, fmt, the JSON library, GoogleTest) and to instantiating their templates,
# so eight files in one batch cost about a quarter of eight alone. 0 or 1 compiles every file by
# itself (quicker to rebuild after editing one file).
set(VYX_UNITY_BATCH 8 CACHE STRING "Sources compiled together in one unity batch (0 or 1: none)")
if(VYX_UNITY_BATCH GREATER 1 AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC takes a class of an included source file that uses the file's anonymous namespace for one
  # of a header, which every batch would be.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
endif()

# vyx_unity_sources(OUT NAME SOURCES...): the batch files for NAME's sources (or the sources as
# they are when batches are off). The batches name each source relative to the project folder,
# which is on the include path, so they hold no path of this checkout and a clone in another folder
# hits the compiler cache. A file is rewritten only when its list changes.
function(vyx_unity_sources out name)
  if(VYX_UNITY_BATCH LESS_EQUAL 1 OR ARGC LESS_EQUAL 3)
    set(${out} ${ARGN} PARENT_SCOPE)
    return()
  endif()
  set(batches)
  set(text)
  set(count 0)
  set(index 0)
  foreach(source ${ARGN})
    get_filename_component(source ${source} ABSOLUTE)
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${source})
    string(APPEND text "#include \"${relative}\"\n")
    math(EXPR count "${count} + 1")
    if(count EQUAL VYX_UNITY_BATCH)
      set(batch ${CMAKE_CURRENT_BINARY_DIR}/unity/${name}_${index}.cpp)
      file(CONFIGURE OUTPUT ${batch} CONTENT "${text}" @ONLY)
      list(APPEND batches ${batch})
      set(text)
      set(count 0)
      math(EXPR index "${index} + 1")
    endif()
  endforeach()
  if(count GREATER 0)
    set(batch ${CMAKE_CURRENT_BINARY_DIR}/unity/${name}_${index}.cpp)
    file(CONFIGURE OUTPUT ${batch} CONTENT "${text}" @ONLY)
    list(APPEND batches ${batch})
  endif()
  set(${out} ${batches} PARENT_SCOPE)
endfunction()

# vyx_library(NAME SOURCES ... DEPS ...): one library per package, sharing the precompiled header.
function(vyx_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  vyx_unity_sources(sources ${name} ${ARG_SOURCES})
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC vyx_pch ${ARG_DEPS})
  target_precompile_headers(${name} REUSE_FROM vyx_pch)
endfunction()

# Test code is compiled for debugging rather than speed: GoogleTest's macros expand to much code,
# which is most of a whole build, and -Og spends less on it than -O2 (from about the same to half
# as much per batch), while the tests spend their time waiting on the product's processes.
# The product's libraries the tests link stay as built. GCC 12 at -Og takes moved-from optionals
# of vectors for uninitialised (its documented false positives at that level), so test code does
# without that one warning.
function(vyx_test_code target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:-Og -Wno-maybe-uninitialized>)
endfunction()

# vyx_test(NAME SOURCES ... DEPS ...): a GoogleTest binary registered with CTest.
# ONE_PROCESS: the binary runs as one test, all its cases in one process, for code with process-wide
# state that must hold across calls (a case that passes only in a fresh process is a failure), or
# for cases that share one costly peer (a browser) their suite starts once.
function(vyx_test name)
  cmake_parse_arguments(ARG "ONE_PROCESS" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  vyx_unity_sources(sources ${name} ${ARG_SOURCES})
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE vyx_pch ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_precompile_headers(${name} REUSE_FROM vyx_pch)
  vyx_test_code(${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  if(ARG_ONE_PROCESS)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT}
      ENVIRONMENT "VYX_SOURCE_DIR=${PROJECT_SOURCE_DIR};VYX_BINARY_DIR=${PROJECT_BINARY_DIR}")
    return()
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "VYX_SOURCE_DIR=${PROJECT_SOURCE_DIR};VYX_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()

# vyx_package(NAME [FOLDERS DIR...] DEPS ...): the library of one package folder from every .cpp in
# it (and in the named folders inside it), and one test binary NAME_test from every *_test.cpp
# (when there are any). Keeps CMake files free of file lists. ONE_PROCESS: see vyx_test.
function(vyx_package name)
  cmake_parse_arguments(ARG "ONE_PROCESS" "TIMEOUT" "DEPS;TEST_DEPS;FOLDERS" ${ARGN})
  set(dirs ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(dir ${ARG_FOLDERS})
    list(APPEND dirs ${CMAKE_CURRENT_SOURCE_DIR}/${dir})
  endforeach()
  list(TRANSFORM dirs APPEND /*.cpp OUTPUT_VARIABLE source_globs)
  list(TRANSFORM dirs APPEND /*_test.cpp OUTPUT_VARIABLE test_globs)
  file(GLOB sources CONFIGURE_DEPENDS ${source_globs})
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
  file(GLOB tests CONFIGURE_DEPENDS ${test_globs})
  vyx_library(vyx_${name} SOURCES ${sources} DEPS ${ARG_DEPS})
  if(tests)
    set(one_process)
    if(ARG_ONE_PROCESS)
      set(one_process ONE_PROCESS)
    endif()
    vyx_test(${name}_test ${one_process} SOURCES ${tests} DEPS vyx_${name} ${ARG_TEST_DEPS} TIMEOUT ${ARG_TIMEOUT})
  endif()
endfunction()

