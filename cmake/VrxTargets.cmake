# Helpers every module uses to declare its tests and fuzz targets.

# vrx_add_test(<name> SOURCES <files...> LIBS <targets...>)
# One GoogleTest binary, run by CTest from the source folder of the module so
# that tests find their fixtures with relative paths.
function(vrx_add_test name)
  if(NOT VRX_TESTS OR VRX_FUZZ)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} vrx_test_support GTest::gtest GTest::gtest_main GTest::gmock
    Threads::Threads)
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300
    ENVIRONMENT "VRX_BUILD_DIR=${CMAKE_BINARY_DIR};VRX_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()

# vrx_add_fuzzer(<name> SOURCES <files...> LIBS <targets...> CORPUS <dir>)
function(vrx_add_fuzzer name)
  if(NOT VRX_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY VRX_FUZZERS "${name}|${F_CORPUS}")
endfunction()

# vrx_targets_ready(<out-var> <name> TARGETS <targets...> [DEFER])
# A fragment declares its library only once the libraries it builds on are
# declared. Sets <out-var> TRUE when every one of TARGETS exists. Otherwise,
# with DEFER, the calling file is included once more at the end of the
# directory (for targets that fragments listed after it declare); after that,
# or without DEFER, it says what <name> waits for. The caller returns when
# <out-var> is false.
function(vrx_targets_ready out name)
  cmake_parse_arguments(R "DEFER" "" "TARGETS" ${ARGN})
  set(missing)
  foreach(t IN LISTS R_TARGETS)
    if(NOT TARGET ${t})
      list(APPEND missing ${t})
    endif()
  endforeach()
  if(NOT missing)
    set(${out} TRUE PARENT_SCOPE)
    return()
  endif()
  set(${out} FALSE PARENT_SCOPE)
  if(R_DEFER AND NOT _vrx_${name}_deferred)
    set(_vrx_${name}_deferred TRUE PARENT_SCOPE)
    # A deferred call expands its arguments when it runs, by which time
    # CMAKE_CURRENT_LIST_FILE names the directory's CMakeLists.txt: the path
    # is written into the call now.
    cmake_language(EVAL CODE "cmake_language(DEFER CALL include [[${CMAKE_CURRENT_LIST_FILE}]])")
    return()
  endif()
  list(JOIN missing ", " text)
  message(STATUS "${name}: waiting for ${text}")
endfunction()
