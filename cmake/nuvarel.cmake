# nuvarel_add_tests(<name> SOURCES ... LIBS ...)
# One test executable per library; ctest sees every test case on its own, so
# each one runs in a fresh process.
function(nuvarel_add_tests name)
  if(NOT NUVAREL_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} nuvarel_testing GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE NUVAREL_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
                                             NUVAREL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 120)
endfunction()
