# Builds the page in desktop/web, run by the build (cmake -P) whenever one of the page's
# inputs is newer than what the build last saw. It installs the npm packages only when
# the lock file is newer than what is installed (as tools/install-deps decides), and runs
# the page's build only when an input is newer than dist/index.html: a fresh build folder
# of an unchanged tree runs no npm at all.
#   cmake -DNPM=<npm> -DWEB=<desktop/web> -P build_page.cmake
set(stamp ${WEB}/node_modules/.kestrelon-installed)
if(NOT EXISTS ${stamp} OR ${WEB}/package-lock.json IS_NEWER_THAN ${stamp})
  message(STATUS "npm ci in ${WEB}")
  execute_process(COMMAND ${NPM} ci --no-audit --no-fund --loglevel=error
    WORKING_DIRECTORY ${WEB} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "npm ci failed in ${WEB}")
  endif()
  file(TOUCH ${stamp})
endif()

file(GLOB_RECURSE inputs ${WEB}/src/* ${WEB}/public/*)
# The page's unit tests sit beside its sources but are not part of it.
list(FILTER inputs EXCLUDE REGEX "\\.test\\.tsx?$")
list(APPEND inputs ${WEB}/index.html ${WEB}/package.json ${WEB}/package-lock.json
  ${WEB}/vite.config.ts ${WEB}/tsconfig.json ${stamp})
set(stale FALSE)
if(NOT EXISTS ${WEB}/dist/index.html)
  set(stale TRUE)
else()
  foreach(input IN LISTS inputs)
    if(EXISTS ${input} AND ${input} IS_NEWER_THAN ${WEB}/dist/index.html)
      set(stale TRUE)
      break()
    endif()
  endforeach()
endif()
if(stale)
  execute_process(COMMAND ${NPM} run --silent build
    WORKING_DIRECTORY ${WEB} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "the page's build failed in ${WEB}")
  endif()
  # The build may keep an unchanged file's time; what was built now is newer than its inputs.
  file(TOUCH ${WEB}/dist/index.html)
endif()
