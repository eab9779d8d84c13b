# Conventions shared by every directory:
#   merchant_library(NAME [DEPS ...])   the directory's library: its *.cc files but tests,
#                                       fuzz targets, benchmarks and main.cc
#   merchant_tests([DEPS ...] [LABELS ...] [TSAN] [FIXTURES ...] [PROGRAMS ...]
#                  [DEFINITIONS ...] [OWN_PROCESS FILE ...])
#                                       one test binary of all the directory's *_test.cc, named
#                                       after the directory (tarvel/client: tarvel_client_tests)
#                                       and linked with gtest_main; TSAN marks it for the
#                                       ThreadSanitizer run, FIXTURES names the CTest fixtures it
#                                       needs (for example mariadb), PROGRAMS the targets whose
#                                       programs it runs (built first), DEFINITIONS its compile
#                                       definitions; each OWN_PROCESS file (tests of process-wide
#                                       state) gets a binary of its own, named after the file
#                                       (merchant/pkg/log/log_test.cc: merchant_pkg_log_log_test)
#   merchant_protoc(TARGET PROTO [IMPORT_DIR DIR])
#                                       compiles PROTO of the current directory with protoc into
#                                       the build tree and adds the code to TARGET; DIR is the
#                                       import root, which fixes the schema's registered name
#   merchant_fuzzer(NAME SOURCE [DEPS ...])
#                                       a libFuzzer target, built only with MERCHANT_FUZZ

function(merchant_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  list(FILTER sources EXCLUDE REGEX "(_test|_fuzz|_bench|/main)\\.cc$")
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS} Threads::Threads)
  endif()
endfunction()

# Every test includes gtest and gmock. Parsing them once per build tree instead of once per test
# takes minutes off a full build on a small machine.
if(NOT MERCHANT_FUZZ)
  add_library(merchant_test_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/test_pch.cc)
  target_link_libraries(merchant_test_pch PUBLIC GTest::gmock GTest::gtest Threads::Threads)
  target_precompile_headers(merchant_test_pch PRIVATE <gmock/gmock.h> <gtest/gtest.h>)
endif()

# The tests of a directory share one binary: in a unity build their common headers and the
# inline code they instantiate (gtest, gmock, nlohmann json, fmt, protobuf) are compiled once per
# directory rather than once per test file, which halves the compile time of the tests (the six
# of usercenter under AddressSanitizer: 39 s of CPU instead of 78 s).
function(merchant_tests)
  if(MERCHANT_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "TSAN" "" "DEPS;LABELS;FIXTURES;PROGRAMS;DEFINITIONS;OWN_PROCESS"
                        ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" prefix "${rel}")
  foreach(source IN LISTS ARG_OWN_PROCESS)
    get_filename_component(stem ${source} NAME_WE)
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${source})
    merchant_test_binary(${prefix}_${stem} ${CMAKE_CURRENT_SOURCE_DIR}/${source})
  endforeach()
  if(sources)
    merchant_test_binary(${prefix}_tests ${sources})
  endif()
endfunction()

# One test binary of merchant_tests, with the options parsed there.
macro(merchant_test_binary target)
  add_executable(${target} ${ARGN})
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  target_precompile_headers(${target} REUSE_FROM merchant_test_pch)
  if(ARG_DEFINITIONS)
    target_compile_definitions(${target} PRIVATE ${ARG_DEFINITIONS})
  endif()
  if(ARG_PROGRAMS)
    add_dependencies(${target} ${ARG_PROGRAMS})
  endif()
  add_test(NAME ${target} COMMAND ${target} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_property(GLOBAL APPEND PROPERTY MERCHANT_UNIT_TESTS ${target})
  set(labels unit ${ARG_LABELS})
  if(ARG_TSAN)
    list(APPEND labels tsan)
    set_property(GLOBAL APPEND PROPERTY MERCHANT_TSAN_TESTS ${target})
  endif()
  set_tests_properties(${target} PROPERTIES LABELS "${labels}" TIMEOUT 600)
  if(ARG_FIXTURES)
    set_tests_properties(${target} PROPERTIES FIXTURES_REQUIRED "${ARG_FIXTURES}")
  endif()
endmacro()

function(merchant_protoc target proto)
  cmake_parse_arguments(ARG "" "IMPORT_DIR" "" ${ARGN})
  if(NOT ARG_IMPORT_DIR)
    set(ARG_IMPORT_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  file(RELATIVE_PATH import_rel ${CMAKE_SOURCE_DIR} ${ARG_IMPORT_DIR})
  set(out_root ${CMAKE_BINARY_DIR}/${import_rel})
  get_filename_component(stem ${proto} NAME_WE)
  set(generated ${CMAKE_CURRENT_BINARY_DIR}/${stem}.pb.h ${CMAKE_CURRENT_BINARY_DIR}/${stem}.pb.cc)
  add_custom_command(
    OUTPUT ${generated}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out_root}
    COMMAND protobuf::protoc --cpp_out=${out_root} -I ${ARG_IMPORT_DIR}
            ${CMAKE_CURRENT_SOURCE_DIR}/${proto}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${proto} protobuf::protoc
    COMMENT "protoc ${proto}"
    VERBATIM)
  set_source_files_properties(${generated} PROPERTIES GENERATED TRUE COMPILE_OPTIONS -w)
  target_sources(${target} PRIVATE ${generated})
endfunction()

function(merchant_fuzzer name source)
  if(NOT MERCHANT_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_executable(${name} ${source})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY MERCHANT_FUZZERS ${name})
endfunction()

# Aggregate targets that scripts/test builds in the sanitizer and fuzzing trees: unit_tests
# (every test binary and the programs they run), tsan_tests (those marked TSAN) and fuzzers.
function(merchant_finish)
  get_property(unit_tests GLOBAL PROPERTY MERCHANT_UNIT_TESTS)
  add_custom_target(unit_tests)
  if(unit_tests)
    add_dependencies(unit_tests ${unit_tests})
  endif()
  get_property(tsan_tests GLOBAL PROPERTY MERCHANT_TSAN_TESTS)
  add_custom_target(tsan_tests)
  if(tsan_tests)
    add_dependencies(tsan_tests ${tsan_tests})
  endif()
  get_property(fuzzers GLOBAL PROPERTY MERCHANT_FUZZERS)
  add_custom_target(fuzzers)
  if(fuzzers)
    add_dependencies(fuzzers ${fuzzers})
  endif()
endfunction()
