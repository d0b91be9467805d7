# Embedding the built web UI into the program.
#
# talvick_embed_assets(<target> DIST <dir> SYMBOL <namespace::function> [DEPENDS <files>...]
#                      [EXCLUDE_FROM_ALL])
#   A static library whose one function answers the asset table of every file under <dir>
#   (brotli-compressed, sorted by path; see shell/assets.h). The table is made again whenever a
#   file of <dir> changes (a depfile lists them) or one of DEPENDS does.
#
# talvick_build_ui(<ui dir> <stamp variable>)
#   Custom commands that run `npm ci` (only when the lockfile changed since the last install) and
#   `npm run build` in <ui dir> whenever its sources change; the variable names the stamp file the
#   build leaves, for DEPENDS above. Without npm, configuring fails with a clear message: a build
#   that cannot make the UI must not produce a program with a blank window.
#
# Run as a script (cmake -DUI_DIR=… -DNPM=… -DSTAMP=… -P embed_assets.cmake) it is the `npm ci`
# step, sharing the lockfile stamp with scripts/setup.

if(CMAKE_SCRIPT_MODE_FILE)
  file(SHA256 "${UI_DIR}/package-lock.json" lock_sum)
  set(lock_stamp "${UI_DIR}/node_modules/.talvick-lock-stamp")
  set(installed "")
  if(EXISTS "${lock_stamp}")
    file(READ "${lock_stamp}" installed)
    string(STRIP "${installed}" installed)
  endif()
  if(NOT installed STREQUAL lock_sum)
    message(STATUS "ui: installing the UI's npm packages (npm ci)")
    execute_process(COMMAND "${NPM}" ci --no-audit --no-fund
      WORKING_DIRECTORY "${UI_DIR}" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "ui: `npm ci` failed in ${UI_DIR} (exit ${rc}): the web UI cannot be built")
    endif()
    file(WRITE "${lock_stamp}" "${lock_sum}\n")
  endif()
  file(TOUCH "${STAMP}")
  return()
endif()

set(TALVICK_EMBED_ASSETS_SCRIPT "${CMAKE_CURRENT_LIST_FILE}")

function(talvick_embed_assets target)
  cmake_parse_arguments(E "EXCLUDE_FROM_ALL" "DIST;SYMBOL" "DEPENDS" ${ARGN})
  if(NOT E_DIST OR NOT E_SYMBOL)
    message(FATAL_ERROR "talvick_embed_assets(${target}): DIST and SYMBOL are required")
  endif()
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp")
  add_custom_command(OUTPUT "${out}"
    COMMAND talvick_embed_assets --dist "${E_DIST}" --symbol "${E_SYMBOL}" --out "${out}"
            --depfile "${out}.d"
    DEPENDS talvick_embed_assets ${E_DEPENDS}
    DEPFILE "${out}.d"
    COMMENT "Embedding the web UI files of ${E_DIST}"
    VERBATIM)
  if(E_EXCLUDE_FROM_ALL)
    add_library(${target} STATIC EXCLUDE_FROM_ALL "${out}")
  else()
    add_library(${target} STATIC "${out}")
  endif()
  target_link_libraries(${target} PUBLIC talvick_shell)
endfunction()

function(talvick_build_ui ui_dir stamp_var)
  find_program(TALVICK_NPM npm)
  if(NOT TALVICK_NPM)
    message(FATAL_ERROR
      "talvick: ${ui_dir}/package.json is there but npm is not installed, so the web UI cannot be "
      "built and the desktop program would show a blank window. Install Node.js 20 and npm "
      "(scripts/setup does) and configure again.")
  endif()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${ui_dir}/src/*" "${ui_dir}/public/*")
  file(GLOB top CONFIGURE_DEPENDS "${ui_dir}/*.json" "${ui_dir}/*.ts" "${ui_dir}/*.js"
       "${ui_dir}/*.html" "${ui_dir}/.npmrc")
  list(APPEND sources ${top})

  set(ci_stamp "${CMAKE_CURRENT_BINARY_DIR}/ui-npm-ci.stamp")
  set(ci_depends "${ui_dir}/package.json")
  if(EXISTS "${ui_dir}/package-lock.json")
    list(APPEND ci_depends "${ui_dir}/package-lock.json")
  endif()
  add_custom_command(OUTPUT "${ci_stamp}"
    COMMAND "${CMAKE_COMMAND}" "-DUI_DIR=${ui_dir}" "-DNPM=${TALVICK_NPM}" "-DSTAMP=${ci_stamp}"
            -P "${TALVICK_EMBED_ASSETS_SCRIPT}"
    DEPENDS ${ci_depends}
    COMMENT "Checking the UI's npm packages"
    USES_TERMINAL
    VERBATIM)

  set(build_stamp "${CMAKE_CURRENT_BINARY_DIR}/ui-build.stamp")
  add_custom_command(OUTPUT "${build_stamp}"
    BYPRODUCTS "${ui_dir}/dist/index.html"
    COMMAND "${TALVICK_NPM}" run build
    COMMAND "${CMAKE_COMMAND}" -E touch "${build_stamp}"
    WORKING_DIRECTORY "${ui_dir}"
    DEPENDS "${ci_stamp}" ${sources}
    COMMENT "Building the web UI (npm run build)"
    USES_TERMINAL
    VERBATIM)
  set(${stamp_var} "${build_stamp}" PARENT_SCOPE)
endfunction()
