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
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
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
