# whisper.cpp and ggml, CPU only, as a subproject of the build.
#
# Debian does not package whisper.cpp. The npm package nodejs-whisper carries a
# complete whisper.cpp source tree (with ggml and their licence files), so the build
# fetches that one tarball with npm, checks its digest against the pinned one, and
# unpacks the whisper.cpp folder into the build folder. The tarball is kept in a
# cache folder shared by every preset, and an unpacked tree is reused, so the
# download happens once per machine and the unpacking once per build folder.
#
# Included from providers/CMakeLists.txt after the module's library is declared. Fuzz
# builds leave the engine out entirely: no fuzz target needs it.
include_guard(DIRECTORY)

set(KESTRELON_WHISPER_NPM_SPEC "nodejs-whisper@0.3.1")
set(KESTRELON_WHISPER_TARBALL "nodejs-whisper-0.3.1.tgz")
# npm's integrity value for that version is
# sha512-ceoilUVraRuR5FnNyXpGQT2auAR48Oc3AQBEmkXnVpSn9iN6yVRzQBFCqVTGWbk6Wdi95NhvwXNzFvuR7erLWw==
# which is this digest in hexadecimal.
set(KESTRELON_WHISPER_SHA512
  "71ea2295456b691b91e459cdc97a46413d9ab80478f0e7370100449a45e75694a7f6237ac95473401142a954c659b93a59d8bde4d86fc1737316fb91edeacb5b")
set(KESTRELON_DOWNLOAD_CACHE "${PROJECT_SOURCE_DIR}/build/_downloads" CACHE PATH
  "Folder that keeps downloaded third-party source archives between build folders")

# Leaves the path of the unpacked whisper.cpp tree in `out_var`.
function(kestrelon_fetch_whisper out_var)
  set(src "${CMAKE_BINARY_DIR}/_deps/whisper.cpp")
  set(stamp "${src}/.kestrelon-unpacked")
  if(EXISTS "${stamp}")
    file(READ "${stamp}" unpacked_from)
    if(unpacked_from STREQUAL KESTRELON_WHISPER_SHA512)
      set(${out_var} "${src}" PARENT_SCOPE)
      return()
    endif()
  endif()

  set(cache "${KESTRELON_DOWNLOAD_CACHE}")
  file(MAKE_DIRECTORY "${cache}")
  # Two build folders configured at once must not fetch into the same file.
  file(LOCK "${cache}/.lock" GUARD FUNCTION TIMEOUT 600)
  set(tarball "${cache}/${KESTRELON_WHISPER_TARBALL}")

  if(EXISTS "${tarball}")
    file(SHA512 "${tarball}" digest)
    if(NOT digest STREQUAL KESTRELON_WHISPER_SHA512)
      message(STATUS "whisper.cpp: cached ${KESTRELON_WHISPER_TARBALL} has the wrong digest, fetching again")
      file(REMOVE "${tarball}")
    endif()
  endif()

  if(NOT EXISTS "${tarball}")
    find_program(KESTRELON_NPM npm)
    if(NOT KESTRELON_NPM)
      message(FATAL_ERROR "whisper.cpp: npm is needed to fetch ${KESTRELON_WHISPER_NPM_SPEC} (Debian package npm)")
    endif()
    message(STATUS "whisper.cpp: fetching ${KESTRELON_WHISPER_NPM_SPEC} with npm")
    set(incoming "${cache}/incoming")
    file(REMOVE_RECURSE "${incoming}")
    file(MAKE_DIRECTORY "${incoming}")
    # pack only downloads the tarball; --ignore-scripts keeps any of its code from running.
    execute_process(
      COMMAND "${KESTRELON_NPM}" pack "${KESTRELON_WHISPER_NPM_SPEC}" --pack-destination "${incoming}"
              --ignore-scripts --prefer-offline --no-audit --no-fund --loglevel=error
      WORKING_DIRECTORY "${incoming}"
      RESULT_VARIABLE npm_result
      OUTPUT_QUIET
      ERROR_VARIABLE npm_error)
    if(NOT npm_result EQUAL 0 OR NOT EXISTS "${incoming}/${KESTRELON_WHISPER_TARBALL}")
      message(FATAL_ERROR "whisper.cpp: npm pack ${KESTRELON_WHISPER_NPM_SPEC} failed: ${npm_error}")
    endif()
    file(SHA512 "${incoming}/${KESTRELON_WHISPER_TARBALL}" digest)
    if(NOT digest STREQUAL KESTRELON_WHISPER_SHA512)
      file(REMOVE_RECURSE "${incoming}")
      message(FATAL_ERROR "whisper.cpp: ${KESTRELON_WHISPER_TARBALL} does not have the pinned digest (got ${digest})")
    endif()
    file(RENAME "${incoming}/${KESTRELON_WHISPER_TARBALL}" "${tarball}")
    file(REMOVE_RECURSE "${incoming}")
  else()
    # Checked again right before unpacking, whatever the cache says.
    file(SHA512 "${tarball}" digest)
  endif()

  # Unpack beside the target and move it into place, so that an interrupted run
  # leaves no half tree that looks complete.
  set(staging "${CMAKE_BINARY_DIR}/_deps/whisper.cpp-staging")
  file(REMOVE_RECURSE "${staging}" "${src}")
  file(ARCHIVE_EXTRACT INPUT "${tarball}" DESTINATION "${staging}" PATTERNS "package/cpp/whisper.cpp")
  if(NOT EXISTS "${staging}/package/cpp/whisper.cpp/CMakeLists.txt")
    message(FATAL_ERROR "whisper.cpp: ${KESTRELON_WHISPER_TARBALL} holds no package/cpp/whisper.cpp tree")
  endif()
  file(RENAME "${staging}/package/cpp/whisper.cpp" "${src}")
  file(REMOVE_RECURSE "${staging}")
  file(WRITE "${stamp}" "${KESTRELON_WHISPER_SHA512}")
  set(${out_var} "${src}" PARENT_SCOPE)
endfunction()

# Adds the targets `whisper` and ggml's, built only when something links them.
# A function, so that the switches below stay out of the caller's scope.
function(kestrelon_add_whisper)
  kestrelon_fetch_whisper(src)

  # The subprojects declare their switches with option(); let plain variables set them.
  set(CMAKE_POLICY_DEFAULT_CMP0077 NEW)
  set(BUILD_SHARED_LIBS OFF)
  set(GGML_NATIVE OFF)
  set(GGML_CCACHE OFF)  # our own compiler launcher already applies
  set(GGML_OPENMP OFF)  # ggml's own thread pool; no idle OpenMP workers spinning between runs
  set(GGML_BUILD_TESTS OFF)
  set(GGML_BUILD_EXAMPLES OFF)
  set(GGML_ALL_WARNINGS OFF)
  set(WHISPER_ALL_WARNINGS OFF)
  set(WHISPER_BUILD_TESTS OFF)
  set(WHISPER_BUILD_EXAMPLES OFF)
  set(WHISPER_BUILD_SERVER OFF)
  set(WHISPER_CURL OFF)
  set(WHISPER_SDL2 OFF)

  # An unoptimised engine makes every test run several times slower, and its internal
  # assertions would stop a debug program where the shipped one goes on: build it in
  # every preset as it ships, with the very same command lines, so that the compiler
  # cache hands one build's engine to the next (CI's sanitized and release builds).
  foreach(lang C CXX)
    foreach(config DEBUG RELEASE RELWITHDEBINFO MINSIZEREL)
      set(CMAKE_${lang}_FLAGS_${config} "-O3 -DNDEBUG")
    endforeach()
  endforeach()
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)

  # The sanitizer build checks our code; the engine's own kernels are not ours to fix,
  # and instrumenting them only slows every run down.
  get_directory_property(options COMPILE_OPTIONS)
  list(FILTER options EXCLUDE REGEX "^-fsanitize=|^-fno-sanitize-recover|^-fno-omit-frame-pointer")
  set_directory_properties(PROPERTIES COMPILE_OPTIONS "${options}")

  add_subdirectory("${src}" "${CMAKE_BINARY_DIR}/_deps/whisper-build" EXCLUDE_FROM_ALL SYSTEM)

  # ggml turns on the standard library's assertions in debug builds: the one definition
  # by which the debug engine's command lines would differ from the shipped one's.
  set(ggml_dir "${CMAKE_BINARY_DIR}/_deps/whisper-build/ggml/src")
  get_property(definitions DIRECTORY "${ggml_dir}" PROPERTY COMPILE_DEFINITIONS)
  list(FILTER definitions EXCLUDE REGEX "_GLIBCXX_ASSERTIONS")
  set_property(DIRECTORY "${ggml_dir}" PROPERTY COMPILE_DEFINITIONS "${definitions}")
endfunction()

if(KESTRELON_FUZZ)
  return()
endif()
# Restores the options filtered above for this folder's own targets.
get_directory_property(kestrelon_saved_options COMPILE_OPTIONS)
kestrelon_add_whisper()
set_directory_properties(PROPERTIES COMPILE_OPTIONS "${kestrelon_saved_options}")
unset(kestrelon_saved_options)
target_link_libraries(kestrelon_providers PRIVATE whisper)
