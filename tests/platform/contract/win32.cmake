# The contract suite against the Win32 backend, run under Wine (tools/wine-session.sh): one
# Wine session for the whole run, started and stopped by two fixture tests, each case in a
# process of its own. Names carry "wine." and the label is "wine".
add_executable(cinevo_contract_win32_test contract_test.cpp win32_harness.cpp)
target_link_libraries(cinevo_contract_win32_test PRIVATE cinevo_platform_win32_standin GTest::gtest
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

# Cases run in a Wine session of their own. A message box that nobody answers: after the rest
# of the list has run in the shared session, a new box there is answered at once (IDOK), as if
# a key press were left queued.
set(_own_session Webview2Driver.WithoutTheRuntimeTheStartFailsAfterAMessageBoxNamingIt)

# cinevo_wine_tests(TARGET SOURCE...): one CTest test "wine.<Suite>.<Case>" per TEST or TEST_F
# of the sources, each run in its own process in the session; a case that cannot run here
# skips itself.
function(cinevo_wine_tests target)
  foreach(_source IN LISTS ARGN)
    file(STRINGS ${_source} _lines REGEX "^TEST(_F)?\\([A-Za-z0-9_]+, ")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_source})
    foreach(_line IN LISTS _lines)
      string(REGEX REPLACE "^TEST(_F)?\\(([A-Za-z0-9_]+), ([A-Za-z0-9_]+)\\).*" "\\2.\\3" _case
             "${_line}")
      set(_run ${_session} run ${_state})
      set(_fixture FIXTURES_REQUIRED wine_session)
      if(_case IN_LIST _own_session)
        set(_run bash ${CMAKE_SOURCE_DIR}/tests/windows/wine_own_session.sh)
        set(_fixture)
      endif()
      add_test(NAME wine.${_case}
        COMMAND ${_run} wine $<TARGET_FILE:${target}> --gtest_filter=${_case})
      set_tests_properties(wine.${_case} PROPERTIES ${_fixture} LABELS wine
        TIMEOUT 150 RESOURCE_LOCK wine_display SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
    endforeach()
  endforeach()
endfunction()

cinevo_wine_tests(cinevo_contract_win32_test ${CMAKE_CURRENT_SOURCE_DIR}/contract_test.cpp)

# The Windows forms of the base library's file operations.
add_executable(cinevo_base_win32_test ${CMAKE_SOURCE_DIR}/tests/base/files_win32_test.cpp)
target_link_libraries(cinevo_base_win32_test PRIVATE cinevo_base GTest::gtest GTest::gtest_main)
target_include_directories(cinevo_base_win32_test PRIVATE ${CMAKE_SOURCE_DIR})
cinevo_wine_tests(cinevo_base_win32_test ${CMAKE_SOURCE_DIR}/tests/base/files_win32_test.cpp)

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
      ENVIRONMENT "CINEVO_WINE_SESSION=${_state};CINEVO_WIN_BIN=$<TARGET_FILE:cinevo_standin_engine>;CINEVO_WIN_SHIPPED_BIN=$<TARGET_FILE:cinevo>")
  endforeach()
endif()

# The backend's single-instance guard, with a second program as the later launch.
add_executable(cinevo_instance_probe ${CMAKE_SOURCE_DIR}/tests/platform/win32/instance_probe.cpp)
target_link_libraries(cinevo_instance_probe PRIVATE cinevo_platform_win32_standin)
add_executable(cinevo_instance_win32_test ${CMAKE_SOURCE_DIR}/tests/platform/win32/instance_test.cpp)
target_link_libraries(cinevo_instance_win32_test PRIVATE cinevo_platform_win32_standin GTest::gtest
  GTest::gtest_main)
target_include_directories(cinevo_instance_win32_test PRIVATE ${CMAKE_SOURCE_DIR})
set_target_properties(cinevo_instance_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY
  ${CMAKE_CURRENT_BINARY_DIR})
add_dependencies(cinevo_instance_win32_test cinevo_instance_probe)
cinevo_wine_tests(cinevo_instance_win32_test
  ${CMAKE_SOURCE_DIR}/tests/platform/win32/instance_test.cpp)

# Facilities the contract suite does not reach: the Run key, ShellExecuteW, balloons.
add_executable(cinevo_facilities_win32_test
  ${CMAKE_SOURCE_DIR}/tests/platform/win32/facilities_test.cpp)
target_link_libraries(cinevo_facilities_win32_test PRIVATE cinevo_platform_win32_standin GTest::gtest
  GTest::gtest_main)
target_include_directories(cinevo_facilities_win32_test PRIVATE ${CMAKE_SOURCE_DIR})
add_dependencies(cinevo_facilities_win32_test cinevo_url_recorder)
cinevo_wine_tests(cinevo_facilities_win32_test
  ${CMAKE_SOURCE_DIR}/tests/platform/win32/facilities_test.cpp)

# The backend's owners of Win32 values (platform/win32/handles.h).
add_executable(cinevo_handles_win32_test ${CMAKE_SOURCE_DIR}/tests/platform/win32/handles_test.cpp)
target_link_libraries(cinevo_handles_win32_test PRIVATE GTest::gtest GTest::gtest_main user32
  gdi32 ole32 shell32 uuid)
target_include_directories(cinevo_handles_win32_test PRIVATE ${CMAKE_SOURCE_DIR})
cinevo_wine_tests(cinevo_handles_win32_test
  ${CMAKE_SOURCE_DIR}/tests/platform/win32/handles_test.cpp)

# The WebView2 driver's COM helpers and its loader's failure without a DLL beside the program.
add_executable(cinevo_webview2_com_win32_test
  ${CMAKE_SOURCE_DIR}/tests/platform/win32/webview2_com_test.cpp)
target_link_libraries(cinevo_webview2_com_win32_test PRIVATE cinevo_platform_win32
  cinevo_webview2_sdk GTest::gtest GTest::gtest_main)
target_include_directories(cinevo_webview2_com_win32_test PRIVATE ${CMAKE_SOURCE_DIR})
cinevo_wine_tests(cinevo_webview2_com_win32_test
  ${CMAKE_SOURCE_DIR}/tests/platform/win32/webview2_com_test.cpp)

# The WebView2 driver over the test double of the runtime, which sits beside the test program
# in place of Microsoft's loader (tests/windows/webview2_double).
add_executable(cinevo_webview2_driver_win32_test
  ${CMAKE_SOURCE_DIR}/tests/platform/win32/webview2_driver_test.cpp)
target_link_libraries(cinevo_webview2_driver_win32_test PRIVATE cinevo_platform_win32
  cinevo_webview2_sdk GTest::gtest GTest::gtest_main)
target_include_directories(cinevo_webview2_driver_win32_test PRIVATE ${CMAKE_SOURCE_DIR})
set_target_properties(cinevo_webview2_driver_win32_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY
  ${CMAKE_CURRENT_BINARY_DIR}/webview2-driver)
# A copy step of its own, not a post-build step of the test: a changed double must reach the
# folder even when the test program is not linked again.
cinevo_webview2_double_beside(cinevo_webview2_driver_win32_test)
cinevo_wine_tests(cinevo_webview2_driver_win32_test
  ${CMAKE_SOURCE_DIR}/tests/platform/win32/webview2_driver_test.cpp)

# The contract's web-view cases through the WebView2 driver, the test double of the runtime
# beside the program playing the engine (scripts run with the system's JScript) and the harness
# the page: every case of a web view.
add_executable(cinevo_contract_webview2_test contract_test.cpp win32_harness.cpp)
target_compile_definitions(cinevo_contract_webview2_test PRIVATE CINEVO_CONTRACT_WEBVIEW2)
target_link_libraries(cinevo_contract_webview2_test PRIVATE cinevo_platform_win32 GTest::gtest
  GTest::gtest_main)
target_include_directories(cinevo_contract_webview2_test PRIVATE ${CMAKE_SOURCE_DIR})
set_target_properties(cinevo_contract_webview2_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY
  ${CMAKE_CURRENT_BINARY_DIR}/contract-webview2)
cinevo_webview2_double_beside(cinevo_contract_webview2_test)
foreach(_case NavigateReportsStartedThenFinishedToTheWindowThenTheApp
              FirstPageOfANewWindowIsLoadedAndReported
              ANavigationAskedWhileTheFirstPageLoadsFollowsOnceItIsUp
              NavigationHookCancelsAndTellsTheMainFrameFromAFrame
              NewWindowHookGetsTheUrlAndNoWindowOpens
              AskToLeaveAnswersLeaveOnTheLoopForAPageThatDoesNotAsk
              EvaluateScriptRunsInThePage
              OnePromptAtATimeEndedUnansweredByANewPageOrTheWindowsEnd
              CookiesAreWrittenListedDeletedAndCleared
              TheCookieWriterNeverTurnsTheLoopAndAlwaysRepliesOnce
              BlockingEngineCallsFailOnTheLoopThread
              DownloadsAskTheHookAndReportTheirEnd)
  add_test(NAME wine.webview2.Contract.${_case}
    COMMAND ${_session} run ${_state} wine $<TARGET_FILE:cinevo_contract_webview2_test>
      --gtest_filter=Contract.${_case})
  set_tests_properties(wine.webview2.Contract.${_case} PROPERTIES FIXTURES_REQUIRED wine_session
    LABELS wine TIMEOUT 150 RESOURCE_LOCK wine_display SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
endforeach()

# A window over the build's engine (the stand-in): loads through the engine view, refusals,
# hit-test zones.
add_executable(cinevo_window_engine_win32_test
  ${CMAKE_SOURCE_DIR}/tests/platform/win32/window_engine_test.cpp)
target_link_libraries(cinevo_window_engine_win32_test PRIVATE cinevo_platform_win32_standin
  GTest::gtest
  GTest::gtest_main)
target_include_directories(cinevo_window_engine_win32_test PRIVATE ${CMAKE_SOURCE_DIR})
cinevo_wine_tests(cinevo_window_engine_win32_test
  ${CMAKE_SOURCE_DIR}/tests/platform/win32/window_engine_test.cpp)
