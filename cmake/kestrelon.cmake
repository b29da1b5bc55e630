# Shared build rules for every module.

add_library(kestrelon_warnings INTERFACE)
target_compile_options(kestrelon_warnings INTERFACE -Wall -Wextra -Wpedantic
  $<$<BOOL:${KESTRELON_WERROR}>:-Werror>)
target_include_directories(kestrelon_warnings INTERFACE ${PROJECT_SOURCE_DIR}
  ${PROJECT_BINARY_DIR}/generated)
# Asio and Beast are compiled once (core/asio_compiled.cpp, net/asio_ssl_compiled.cpp)
# instead of inline in every file that includes them; every file of the program must see
# the same definitions.
target_compile_definitions(kestrelon_warnings INTERFACE BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_BEAST_SEPARATE_COMPILATION)

if(KESTRELON_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# kestrelon_test_code(target ...): code that only tests run (test programs, fakes, the
# harness). The product's libraries get every check; here the null-pointer and alignment
# checks, which GCC adds to every member access and reference at -O0 and which take about
# a quarter of a test file's sanitized build, are left out (a null access still stops the
# test under the address sanitizer).
function(kestrelon_test_code)
  if(KESTRELON_SANITIZE)
    foreach(target IN LISTS ARGN)
      target_compile_options(${target} PRIVATE -fno-sanitize=null,alignment)
    endforeach()
  endif()
endfunction()

if(KESTRELON_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "fuzz targets need clang (use the fuzz preset)")
  endif()
  # clang 14 cannot emit the function sanitizer's prologue for coroutines.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function
    -fno-omit-frame-pointer -gline-tables-only
    "SHELL:-include ${PROJECT_SOURCE_DIR}/core/expected_compat.hpp")
  add_link_options(-fsanitize=address,undefined)
endif()

# Unity builds: a target's files are compiled a batch at a time, so that the heavy
# headers (Asio, Beast, spdlog, GoogleTest) are read and their templates instantiated once
# a batch instead of once a file. CI's builds use them; the everyday build compiles file
# by file, which also keeps each file's own includes honest.
set(KESTRELON_UNITY_BATCH 0 CACHE STRING "Files a unity batch holds (0: no unity build)")
function(kestrelon_unity target)
  if(KESTRELON_UNITY_BATCH GREATER 0)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH
      UNITY_BUILD_BATCH_SIZE ${KESTRELON_UNITY_BATCH})
    # A batch includes its files, and GCC takes an included file's use of its own
    # anonymous namespace for a header's.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
endfunction()

# kestrelon_unity_alone(file ...): files of this folder compiled on their own, outside
# any batch, because they define a file-local name that another file of their target
# defines too.
function(kestrelon_unity_alone)
  set_source_files_properties(${ARGN} DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# kestrelon_library(name SOURCES ... LIBS ...)
function(kestrelon_library name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  if(KESTRELON_SHARED_MODULES)
    add_library(${name} SHARED ${A_SOURCES})
  else()
    add_library(${name} STATIC ${A_SOURCES})
  endif()
  target_link_libraries(${name} PUBLIC kestrelon_warnings ${A_LIBS})
  kestrelon_unity(${name})
endfunction()

# kestrelon_tests(name MODULE core KIND unit SOURCES ... LIBS ... [SERIAL] [WHOLE])
# One GoogleTest executable; each test case is registered with CTest and carries
# the module and kind labels. WHOLE registers the executable as one CTest test
# (for suites that share an expensive fixture such as a sound server);
# KESTRELON_TESTS_WHOLE does that for every suite, which spares a sanitized build
# starting one process per test case.
function(kestrelon_tests name)
  if(NOT KESTRELON_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "SERIAL;WHOLE" "MODULE;KIND;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE kestrelon_warnings ${A_LIBS} GTest::gmock GTest::gtest_main)
  kestrelon_unity(${name})
  kestrelon_test_code(${name})
  # Tests find the repository's files (content, pages, fixtures) through the build. Only
  # the files that name it get the definition, so that the other objects do not depend on
  # where the tree is (the compiler cache then serves every checkout).
  foreach(source IN LISTS A_SOURCES)
    file(STRINGS ${source} uses REGEX "KESTRELON_SOURCE_DIR" LIMIT_COUNT 1)
    if(uses)
      set_property(SOURCE ${source} APPEND PROPERTY COMPILE_DEFINITIONS
        KESTRELON_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    endif()
  endforeach()
  set(serial FALSE)
  if(A_SERIAL)
    set(serial TRUE)
  endif()
  if(A_WHOLE OR KESTRELON_TESTS_WHOLE)
    if(NOT A_WHOLE)
      set(A_TIMEOUT 600)
    endif()
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS "${A_MODULE};${A_KIND}" TIMEOUT ${A_TIMEOUT}
      RUN_SERIAL ${serial})
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      TEST_LIST ${name}_TESTS PROPERTIES TIMEOUT ${A_TIMEOUT} RUN_SERIAL ${serial})
    # Discovered tests cannot take a list-valued property directly: label them once
    # the discovery script has listed them.
    set(label_script ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(WRITE ${label_script}
      "foreach(t IN LISTS ${name}_TESTS)\n"
      "  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${A_MODULE};${A_KIND}\")\n"
      "endforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_script})
  endif()
  if(A_KIND STREQUAL "unit")
    add_dependencies(kestrelon_unit_tests ${name})
  endif()
endfunction()

# kestrelon_fuzz(name SOURCES ... LIBS ...): a libFuzzer target, built only in fuzz builds.
function(kestrelon_fuzz name)
  if(NOT KESTRELON_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE kestrelon_warnings ${A_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY KESTRELON_FUZZ_TARGETS ${name})
endfunction()

# kestrelon_fuzz_module(name SOURCES ... LIBS ...): in a fuzz build, a module whose
# fuzz targets need only some of its files (the readers of outside input, which do no
# I/O) makes its library from those alone, and one fuzz target from each *_fuzz.cpp.
function(kestrelon_fuzz_module name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  kestrelon_library(${name} SOURCES ${A_SOURCES} LIBS ${A_LIBS})
  file(GLOB_RECURSE fuzz_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fuzz.cpp)
  foreach(f IN LISTS fuzz_sources)
    get_filename_component(target ${f} NAME_WE)
    kestrelon_fuzz(${target} SOURCES ${f} LIBS ${name})
  endforeach()
endfunction()

# kestrelon_bench(name SOURCES ... LIBS ...): a Google Benchmark program.
function(kestrelon_bench name)
  if(NOT KESTRELON_BENCH)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE kestrelon_warnings ${A_LIBS} benchmark::benchmark)
  target_compile_definitions(${name} PRIVATE KESTRELON_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  set_property(GLOBAL APPEND PROPERTY KESTRELON_BENCH_TARGETS ${name})
endfunction()

# kestrelon_module(name LIBS ... [TEST_LIBS ...] [ITEST_LIBS ...] [FUZZ_LIBS ...])
# The standard shape of a module folder, so that adding a file needs no edit here:
#   *.cpp           the module's static library `name`
#   *_test.cpp      its unit-test executable (labels: module, unit)
#   *_itest.cpp     its integration-test executable (labels: module, integration), run
#                   as one CTest test so that its fixtures (sound server, X server) are
#                   started once
#   *_fuzz.cpp      one libFuzzer target each, built only in fuzz builds
#   *_main.cpp      left out: a program's (or a loadable module's) entry point, built by
#                   its own target
# Files in sub-folders belong to the library too (session/clips/...).
function(kestrelon_module name)
  cmake_parse_arguments(A "" "MODULE" "LIBS;TEST_LIBS;ITEST_LIBS;FUZZ_LIBS" ${ARGN})
  get_filename_component(module ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  file(GLOB_RECURSE all CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} *.cpp)
  set(lib_sources)
  set(test_sources)
  set(itest_sources)
  set(fuzz_sources)
  foreach(f IN LISTS all)
    if(f MATCHES "_test\\.cpp$")
      list(APPEND test_sources ${f})
    elseif(f MATCHES "_itest\\.cpp$")
      list(APPEND itest_sources ${f})
    elseif(f MATCHES "_fuzz\\.cpp$")
      list(APPEND fuzz_sources ${f})
    elseif(f MATCHES "_main\\.cpp$")
      # built by its own add_executable
    elseif(NOT f MATCHES "^(web|node_modules)/")
      list(APPEND lib_sources ${f})
    endif()
  endforeach()
  kestrelon_library(${name} SOURCES ${lib_sources} LIBS ${A_LIBS})
  if(test_sources)
    kestrelon_tests(${module}_unit_tests MODULE ${module} KIND unit
      SOURCES ${test_sources} LIBS ${name} ${A_TEST_LIBS})
  endif()
  if(itest_sources)
    kestrelon_tests(${module}_integration_tests MODULE ${module} KIND integration WHOLE
      TIMEOUT 600 SOURCES ${itest_sources} LIBS ${name} ${A_TEST_LIBS} ${A_ITEST_LIBS})
  endif()
  foreach(f IN LISTS fuzz_sources)
    get_filename_component(target ${f} NAME_WE)
    kestrelon_fuzz(${target} SOURCES ${f} LIBS ${name} ${A_FUZZ_LIBS})
  endforeach()
endfunction()
