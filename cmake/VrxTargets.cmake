# Helpers every module uses to declare its tests and fuzz targets.

# A declared target is part of the build in every tree, so its sources must
# be there even in a tree that does not build it (tests in the fuzz tree,
# fuzz targets elsewhere): a missing file stops the configure step instead of
# quietly taking the target out of the build and its tests out of the count.
function(_vrx_require_files what name)
  foreach(f IN LISTS ARGN)
    if(f MATCHES "^\\$<")
      continue()
    endif()
    get_filename_component(abs ${f} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    if(NOT EXISTS ${abs})
      file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${abs})
      message(FATAL_ERROR "${what} ${name}: ${rel} is missing")
    endif()
  endforeach()
endfunction()

# vrx_add_test(<name> SOURCES <files...> LIBS <targets...> [INCLUDES <dirs...>]
#              [WORKING_DIRECTORY <dir>])
# One GoogleTest binary, run by CTest from the source folder of the module
# (or WORKING_DIRECTORY) so that tests find their fixtures with relative
# paths. INCLUDES are private include folders (a white-box test reading its
# module's src/).
# Every declared test is listed in <build>/unit-tests.txt ("name|binary" per
# line), so that the runner can tell a test CTest did not find or a binary
# that was not built from one that passed.
function(vrx_add_test name)
  cmake_parse_arguments(T "" "WORKING_DIRECTORY" "SOURCES;LIBS;INCLUDES" ${ARGN})
  if(NOT T_SOURCES)
    message(FATAL_ERROR "test ${name}: no SOURCES given")
  endif()
  if(NOT T_WORKING_DIRECTORY)
    set(T_WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  _vrx_require_files(test ${name} ${T_SOURCES})
  if(NOT VRX_TESTS OR VRX_FUZZ)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} vrx_test_support GTest::gtest GTest::gtest_main GTest::gmock
    Threads::Threads)
  if(T_INCLUDES)
    target_include_directories(${name} PRIVATE ${T_INCLUDES})
  endif()
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${T_WORKING_DIRECTORY})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300
    ENVIRONMENT "VRX_BUILD_DIR=${CMAKE_BINARY_DIR};VRX_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  set_property(GLOBAL APPEND PROPERTY VRX_UNIT_TESTS "${name}|$<TARGET_FILE:${name}>")
endfunction()

# vrx_add_fuzzer(<name> SOURCES <files...> LIBS <targets...> CORPUS <dir>
#                [INCLUDES <dirs...>] [WHITEBOX])
# INCLUDES are private include folders. WHITEBOX: the target reads private
# headers of its LIBS, with the include folders the libraries' own sources
# are compiled with (wherever they live).
# The fuzz runner in scripts/test.sh reads <build>/fuzzers.txt.
function(vrx_add_fuzzer name)
  cmake_parse_arguments(F "WHITEBOX" "CORPUS" "SOURCES;LIBS;INCLUDES" ${ARGN})
  if(NOT F_SOURCES OR NOT F_CORPUS)
    message(FATAL_ERROR "fuzz target ${name}: SOURCES and CORPUS are required")
  endif()
  _vrx_require_files("fuzz target" ${name} ${F_SOURCES} ${F_CORPUS})
  if(NOT VRX_FUZZ)
    return()
  endif()
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  if(F_INCLUDES)
    target_include_directories(${name} PRIVATE ${F_INCLUDES})
  endif()
  if(F_WHITEBOX)
    foreach(lib IN LISTS F_LIBS)
      target_include_directories(${name} PRIVATE $<TARGET_PROPERTY:${lib},INCLUDE_DIRECTORIES>)
    endforeach()
  endif()
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY VRX_FUZZERS "${name}|${F_CORPUS}")
endfunction()
