# corvane_test(<name> SOURCES <file>... DEPS <target>...
#              [CONCURRENCY_SOURCES <file>...] [CONCURRENCY_SUITES <suite>...]
#              [TIMEOUT <seconds>])
#
# One GoogleTest binary per call, each of its tests registered with ctest.
#
# Tests that run the code on several threads, or interleave its tasks, carry
# the ctest label "concurrency": the ThreadSanitizer build runs exactly those
# (the tsan test preset filters on the label). They are named here:
#   CONCURRENCY_SOURCES  test files of the binary whose every suite is labelled
#                        (they need not be listed in SOURCES as well);
#   CONCURRENCY_SUITES   single suites, defined in the binary's files, that are
#                        labelled, with the instantiations of a
#                        value-parameterised or typed suite.
# The suites are read from the TEST, TEST_F, TEST_P and TYPED_TEST lines of
# the files when CMake configures the tree, and CMake configures again when
# one of those files changes. A listed suite that no file defines stops the
# configuration, so a renamed suite cannot drop out of the ThreadSanitizer
# run unnoticed.

# The suites that `file` (relative to the calling directory) defines.
function(_corvane_test_suites file out)
  get_filename_component(path "${file}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${path}")
  file(READ "${path}" text)
  set(ws "[ \t\r\n]*")
  set(macro "(^|[^A-Za-z0-9_])(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)${ws}\\(${ws}")
  string(REGEX MATCHALL "${macro}[A-Za-z_][A-Za-z0-9_]*" found "${text}")
  set(suites)
  foreach(match IN LISTS found)
    string(REGEX REPLACE "^.*\\(${ws}" "" suite "${match}")
    list(APPEND suites "${suite}")
  endforeach()
  list(REMOVE_DUPLICATES suites)
  set(${out} "${suites}" PARENT_SCOPE)
endfunction()

# The gtest filter that selects every test of the suites.
function(_corvane_test_filter suites out)
  set(patterns)
  foreach(suite IN LISTS suites)
    # Plain and fixture suites, value-parameterised instantiations
    # ("Prefix/Suite.Test/0") and typed suites ("Suite/0.Test").
    list(APPEND patterns "${suite}.*" "*/${suite}.*" "${suite}/*")
  endforeach()
  list(JOIN patterns ":" filter)
  set(${out} "${filter}" PARENT_SCOPE)
endfunction()

function(corvane_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS;CONCURRENCY_SOURCES;CONCURRENCY_SUITES"
                        ${ARGN})
  add_executable(${name} ${T_SOURCES} ${T_CONCURRENCY_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main corvane_warnings)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)

  set(labelled)
  foreach(file IN LISTS T_CONCURRENCY_SOURCES)
    _corvane_test_suites("${file}" suites)
    if(NOT suites)
      message(FATAL_ERROR "corvane_test(${name}): ${file} defines no test suite")
    endif()
    list(APPEND labelled ${suites})
  endforeach()
  if(T_CONCURRENCY_SUITES)
    set(defined ${labelled})
    foreach(file IN LISTS T_SOURCES)
      _corvane_test_suites("${file}" suites)
      list(APPEND defined ${suites})
    endforeach()
    foreach(suite IN LISTS T_CONCURRENCY_SUITES)
      if(NOT suite IN_LIST defined)
        message(FATAL_ERROR "corvane_test(${name}): no test file defines the suite ${suite}")
      endif()
    endforeach()
    list(APPEND labelled ${T_CONCURRENCY_SUITES})
  endif()

  set(properties)
  if(T_TIMEOUT)
    set(properties TIMEOUT ${T_TIMEOUT})
  endif()
  if(NOT labelled)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
    return()
  endif()
  list(REMOVE_DUPLICATES labelled)
  _corvane_test_filter("${labelled}" filter)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "-${filter}"
                       PROPERTIES ${properties})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "${filter}"
                       PROPERTIES LABELS concurrency ${properties})
endfunction()
