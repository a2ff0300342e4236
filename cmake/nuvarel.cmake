include(${CMAKE_CURRENT_LIST_DIR}/one_mechanism.cmake)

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
  # Every test runs under the reaper (testing/test_reaper), which ends what
  # the test left running and gives it the test environment.
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests
                                           CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/bin/nuvarel_test_reaper)
  add_dependencies(${name} nuvarel_test_reaper)
  # A test program starts once per test case. Not position-independent, its
  # sanitizers' data (hundreds of MB of check-site records) needs no
  # relocation at every start, which halves the start's cost.
  target_link_options(${name} PRIVATE -no-pie)
  # The test sources share their heavy headers (googletest, JSON, fmt, the
  # standard library's regex and threads); compiled in batches, each batch
  # parses them and generates their inline code once.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${NUVAREL_TEST_BATCH})
  # Both limits only bound a hang: above every deadline a test sets itself
  # (an installer's whole run may take five minutes on a busy machine).
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 300
                       PROPERTIES TIMEOUT 900
                       ENVIRONMENT "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/scripts/lsan.supp")
endfunction()

# nuvarel_library(<target> [LIBS ...]) for the folder it is called in:
# every *.cpp (recursively) that is not a *_test.cpp goes into the static
# library <target>; every *_test.cpp into the test executable <target>_tests,
# linked with the library and [TEST_LIBS ...]; every *_fuzz.cpp into a fuzz
# target linked with the library and [FUZZ_LIBS ...] (what a program of the
# library links besides it).
function(nuvarel_library target)
  cmake_parse_arguments(ARG "" "" "LIBS;TEST_LIBS;FUZZ_LIBS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(lib_sources)
  set(test_sources)
  set(fuzz_sources)
  foreach(src ${sources})
    set(skip FALSE)
    foreach(ex ${ARG_EXCLUDE})
      if(src MATCHES "${ex}")
        set(skip TRUE)
      endif()
    endforeach()
    if(skip)
      continue()
    endif()
    if(src MATCHES "_fuzz\\.cpp$")
      list(APPEND fuzz_sources ${src})
    elseif(src MATCHES "_test\\.cpp$")
      list(APPEND test_sources ${src})
    else()
      list(APPEND lib_sources ${src})
    endif()
  endforeach()
  add_library(${target} STATIC ${lib_sources})
  nuvarel_hold_rules(${target})
  # Batched like the tests; a source that includes Xlib is compiled on its
  # own, since Xlib's macros (Status, Success, None, ...) would rewrite the
  # sources after it in a batch.
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${NUVAREL_LIB_BATCH})
  foreach(src ${lib_sources})
    file(STRINGS ${src} xlib REGEX "^#include <(X11/|gdk/gdkx\\.h)")
    if(xlib)
      set_source_files_properties(${src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${ARG_LIBS})
  if(test_sources)
    nuvarel_add_tests(${target}_tests SOURCES ${test_sources} LIBS ${target} ${ARG_TEST_LIBS})
  endif()
  foreach(src ${fuzz_sources})
    nuvarel_add_fuzzer(${src} LIBS ${target} ${ARG_FUZZ_LIBS})
  endforeach()
endfunction()

# nuvarel_add_fuzzer(<file>_fuzz.cpp LIBS ...): a libFuzzer target fuzz_<file>
# in build-fuzz/fuzz/, built only with -DNUVAREL_FUZZ=ON under clang
# (scripts/fuzz.sh). Each *_fuzz.cpp defines LLVMFuzzerTestOneInput; its
# seeds lie beside it in fuzz_seeds/<file>/.
# In the test tree the same harness is linked with a plain driver
# (testing/fuzz_driver) into fuzz_seeds_<file> and run over its seeds as the
# test case FuzzSeeds.<file>: a harness that no longer builds or links, or
# fails on its own seeds, fails the suite, no clang needed.
function(nuvarel_add_fuzzer src)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  get_filename_component(stem ${src} NAME_WE)
  string(REGEX REPLACE "_fuzz$" "" stem ${stem})
  if(NUVAREL_FUZZ)
    add_executable(fuzz_${stem} ${src})
    target_link_libraries(fuzz_${stem} PRIVATE ${ARG_LIBS})
    target_link_options(fuzz_${stem} PRIVATE -fsanitize=fuzzer)
    set_target_properties(fuzz_${stem} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  elseif(NUVAREL_TESTS)
    add_executable(fuzz_seeds_${stem} ${src})
    target_link_libraries(fuzz_seeds_${stem} PRIVATE ${ARG_LIBS} nuvarel_fuzz_driver)
    target_link_options(fuzz_seeds_${stem} PRIVATE -no-pie)
    set_target_properties(fuzz_seeds_${stem} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz_seeds
                                                        CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/bin/nuvarel_test_reaper)
    add_dependencies(fuzz_seeds_${stem} nuvarel_test_reaper)
    get_filename_component(dir ${src} DIRECTORY)
    set(seeds)
    if(IS_DIRECTORY ${dir}/fuzz_seeds/${stem})
      set(seeds ${dir}/fuzz_seeds/${stem})
    endif()
    add_test(NAME FuzzSeeds.${stem} COMMAND fuzz_seeds_${stem} ${seeds})
    set_tests_properties(FuzzSeeds.${stem} PROPERTIES TIMEOUT 300
      ENVIRONMENT "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/scripts/lsan.supp")
  endif()
endfunction()

# Adds every sub-folder of the current folder that has a CMakeLists.txt.
function(nuvarel_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(child ${children})
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
