# The package version of the programs, read from git at build time.
#
#   git describe finds a tag vX.Y.Z on HEAD:     X.Y.Z
#   N commits after that tag:                    X.Y.Z+N.g<hash>
#   no tag of that form:                         0.0.0+rN.g<hash>, N the commits since the root
#   a shallow clone without such a tag:          0.0.0~shallow.g<hash>
#   not a git checkout, or no git:               0.0.0+unknown
#   uncommitted changes:                         ".dirty" appended to the forms with a hash
# Every form is a valid Debian version. A later commit of one line of history has a larger N,
# so its package sorts after an earlier one's (the hash only breaks ties between branches). The
# "r" sorts every counted version after the earlier form 0.0.0+g<hash>, so that packages of
# that form upgrade too. A shallow clone cannot count, and its "~" sorts it before every other
# version, so that a counted package always upgrades it. The cache variable MERCHANT_VERSION, when set, replaces
# all of this (a source tarball with its version known).
#
# Included from CMakeLists.txt it defines the target merchant_version: an interface library
# whose users include "merchant_version.h" (MERCHANT_VERSION, a string literal). The header is
# rewritten before every build, and only when the version changed, so that a commit shows in
# --version without reconfiguring and nothing is relinked otherwise. Run as a script
# (cmake -P) it writes that header and the plain text file beside it, read by CPack.

function(merchant_describe_version source_dir out_var)
  find_package(Git QUIET)
  if(NOT GIT_FOUND)
    set(${out_var} "0.0.0+unknown" PARENT_SCOPE)
    return()
  endif()
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${source_dir} rev-parse --short=10 HEAD
                  OUTPUT_VARIABLE hash RESULT_VARIABLE failed ERROR_QUIET
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(failed)
    set(${out_var} "0.0.0+unknown" PARENT_SCOPE)
    return()
  endif()
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${source_dir} status --porcelain
                          --untracked-files=no
                  OUTPUT_VARIABLE changes ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(dirty "")
  if(changes)
    set(dirty ".dirty")
  endif()
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${source_dir} describe --tags --long --abbrev=10
                          --match "v[0-9]*"
                  OUTPUT_VARIABLE described RESULT_VARIABLE no_tag ERROR_QUIET
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(no_tag OR NOT described MATCHES "^v([0-9][0-9A-Za-z.~]*)-([0-9]+)-g([0-9a-f]+)$")
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${source_dir} rev-parse --is-shallow-repository
                    OUTPUT_VARIABLE shallow ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${source_dir} rev-list --count HEAD
                    OUTPUT_VARIABLE count RESULT_VARIABLE count_failed ERROR_QUIET
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(shallow STREQUAL "false" AND NOT count_failed AND count MATCHES "^[0-9]+$")
      set(${out_var} "0.0.0+r${count}.g${hash}${dirty}" PARENT_SCOPE)
    else()
      set(${out_var} "0.0.0~shallow.g${hash}${dirty}" PARENT_SCOPE)
    endif()
  elseif(CMAKE_MATCH_2 STREQUAL "0" AND NOT dirty)
    set(${out_var} "${CMAKE_MATCH_1}" PARENT_SCOPE)
  else()
    set(${out_var} "${CMAKE_MATCH_1}+${CMAKE_MATCH_2}.g${CMAKE_MATCH_3}${dirty}" PARENT_SCOPE)
  endif()
endfunction()

function(merchant_write_version source_dir out_dir version)
  if(NOT version)
    merchant_describe_version(${source_dir} version)
  endif()
  file(WRITE ${out_dir}/merchant_version.h.new
       "// Written by cmake/version.cmake before every build.\n"
       "#pragma once\n#define MERCHANT_VERSION \"${version}\"\n")
  file(WRITE ${out_dir}/merchant_version.txt.new "${version}\n")
  foreach(file merchant_version.h merchant_version.txt)
    file(COPY_FILE ${out_dir}/${file}.new ${out_dir}/${file} ONLY_IF_DIFFERENT)
    file(REMOVE ${out_dir}/${file}.new)
  endforeach()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  merchant_write_version("${SOURCE_DIR}" "${OUT_DIR}" "${VERSION}")
  return()
endif()

set(MERCHANT_VERSION "" CACHE STRING "Package version; empty: from git describe at build time")
set(MERCHANT_VERSION_DIR ${CMAKE_BINARY_DIR}/generated/version)
file(MAKE_DIRECTORY ${MERCHANT_VERSION_DIR})
# Once now, so that the version is known to a configure-time reader (CPack) from the start.
merchant_write_version(${CMAKE_SOURCE_DIR} ${MERCHANT_VERSION_DIR} "${MERCHANT_VERSION}")
add_custom_target(merchant_version_header
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DOUT_DIR=${MERCHANT_VERSION_DIR}
          -DVERSION=${MERCHANT_VERSION} -P ${CMAKE_CURRENT_LIST_FILE}
  BYPRODUCTS ${MERCHANT_VERSION_DIR}/merchant_version.h ${MERCHANT_VERSION_DIR}/merchant_version.txt
  COMMENT "Version from git describe"
  VERBATIM)
add_library(merchant_version INTERFACE)
target_include_directories(merchant_version INTERFACE ${MERCHANT_VERSION_DIR})
add_dependencies(merchant_version merchant_version_header)
