# Shared build rules for every module.

add_library(kestrelon_warnings INTERFACE)
target_compile_options(kestrelon_warnings INTERFACE -Wall -Wextra -Wpedantic
  $<$<BOOL:${KESTRELON_WERROR}>:-Werror>)
target_include_directories(kestrelon_warnings INTERFACE ${PROJECT_SOURCE_DIR})

if(KESTRELON_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(KESTRELON_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "fuzz targets need clang (use the fuzz preset)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -g
    "SHELL:-include ${PROJECT_SOURCE_DIR}/core/expected_compat.hpp")
  add_link_options(-fsanitize=address,undefined)
endif()

# kestrelon_library(name SOURCES ... LIBS ...)
function(kestrelon_library name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_link_libraries(${name} PUBLIC kestrelon_warnings ${A_LIBS})
endfunction()

# kestrelon_tests(name MODULE core KIND unit SOURCES ... LIBS ... [SERIAL] [WHOLE])
# One GoogleTest executable; each test case is registered with CTest and carries
# the module and kind labels. WHOLE registers the executable as one CTest test
# (for suites that share an expensive fixture such as a sound server).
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
  set(serial FALSE)
  if(A_SERIAL)
    set(serial TRUE)
  endif()
  if(A_WHOLE)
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

# kestrelon_bench(name SOURCES ... LIBS ...): a Google Benchmark program.
function(kestrelon_bench name)
  if(NOT KESTRELON_BENCH)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE kestrelon_warnings ${A_LIBS} benchmark::benchmark)
  set_property(GLOBAL APPEND PROPERTY KESTRELON_BENCH_TARGETS ${name})
endfunction()
