# The contract suite against the Win32 backend, run under Wine (tools/wine-session.sh): one
# Wine session for the whole run, started and stopped by two fixture tests, each case in a
# process of its own. Names carry "wine." and the label is "wine".
add_executable(cinevo_contract_win32_test contract_test.cpp win32_harness.cpp)
target_link_libraries(cinevo_contract_win32_test PRIVATE cinevo_platform_win32 GTest::gtest
  GTest::gtest_main)
target_include_directories(cinevo_contract_win32_test PRIVATE ${CMAKE_SOURCE_DIR})
add_executable(cinevo_url_recorder url_recorder.cpp)
add_dependencies(cinevo_contract_win32_test cinevo_url_recorder)

set(_session ${CMAKE_SOURCE_DIR}/tools/wine-session.sh)
set(_state ${CMAKE_BINARY_DIR}/wine-session)
add_test(NAME wine.session.start COMMAND ${_session} start ${_state})
add_test(NAME wine.session.stop COMMAND ${_session} stop ${_state})
set_tests_properties(wine.session.start PROPERTIES FIXTURES_SETUP wine_session LABELS wine
  TIMEOUT 180)
set_tests_properties(wine.session.stop PROPERTIES FIXTURES_CLEANUP wine_session LABELS wine
  TIMEOUT 60)

# The cases, read from the source; a case that cannot run on this backend skips itself.
file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/contract_test.cpp _lines REGEX "^TEST_F\\(Contract, ")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/contract_test.cpp)
foreach(_line IN LISTS _lines)
  string(REGEX REPLACE "^TEST_F\\(Contract, ([A-Za-z0-9_]+)\\).*" "\\1" _case "${_line}")
  add_test(NAME wine.Contract.${_case}
    COMMAND ${_session} run ${_state} wine $<TARGET_FILE:cinevo_contract_win32_test>
            --gtest_filter=Contract.${_case})
  set_tests_properties(wine.Contract.${_case} PROPERTIES FIXTURES_REQUIRED wine_session
    LABELS wine TIMEOUT 150 RESOURCE_LOCK wine_display SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
endforeach()

# The program end to end under the same session (tests/wine_e2e), one test per case.
if(TARGET cinevo)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  file(STRINGS ${CMAKE_SOURCE_DIR}/tests/wine_e2e/test_program.py _e2e_lines
       REGEX "^    def test_")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/tests/wine_e2e/test_program.py)
  foreach(_line IN LISTS _e2e_lines)
    string(REGEX REPLACE "^    def (test_[a-z0-9_]+).*" "\\1" _case "${_line}")
    add_test(NAME wine.e2e.${_case}
      COMMAND ${Python3_EXECUTABLE} -m unittest -v tests.wine_e2e.test_program.WineProgram.${_case}
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
    set_tests_properties(wine.e2e.${_case} PROPERTIES FIXTURES_REQUIRED wine_session
      LABELS wine TIMEOUT 180 RESOURCE_LOCK wine_display SKIP_REGULAR_EXPRESSION "OK \\(skipped="
      ENVIRONMENT "CINEVO_WINE_SESSION=${_state};CINEVO_WIN_BIN=$<TARGET_FILE:cinevo>")
  endforeach()
endif()
