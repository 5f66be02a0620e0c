# The WebView2 SDK of the Windows build: the pinned Microsoft.Web.WebView2 package that
# tools/fetch-webview2-sdk.sh unpacks (tools/install-deps.sh runs it). Nothing of it is in the
# repository; the build reads its headers and copies its loader DLL and notice.
file(STRINGS ${CMAKE_SOURCE_DIR}/tools/webview2-sdk.pin _pin REGEX "^version=")
string(REGEX REPLACE "^version=" "" CINEVO_WEBVIEW2_VERSION "${_pin}")
set(CINEVO_WEBVIEW2_SDK /var/cache/cinevo/webview2/${CINEVO_WEBVIEW2_VERSION} CACHE PATH
    "Folder of the unpacked Microsoft.Web.WebView2 package (tools/fetch-webview2-sdk.sh)")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/tools/webview2-sdk.pin)
set(_sdk_include ${CINEVO_WEBVIEW2_SDK}/build/native/include)
set(CINEVO_WEBVIEW2_LOADER_SOURCE ${CINEVO_WEBVIEW2_SDK}/build/native/x64/WebView2Loader.dll)
if(NOT EXISTS ${CINEVO_WEBVIEW2_SDK}/.complete OR NOT EXISTS ${_sdk_include}/WebView2.h
   OR NOT EXISTS ${CINEVO_WEBVIEW2_LOADER_SOURCE})
  message(FATAL_ERROR "The WebView2 SDK ${CINEVO_WEBVIEW2_VERSION} is not in "
                      "${CINEVO_WEBVIEW2_SDK}: run tools/fetch-webview2-sdk.sh "
                      "(tools/install-deps.sh does)")
endif()
message(STATUS "WebView2 SDK: ${CINEVO_WEBVIEW2_SDK}")

# WebView2.h includes "EventToken.h"; mingw-w64 names that header eventtoken.h.
set(_forward ${CMAKE_BINARY_DIR}/webview2-include)
file(CONFIGURE OUTPUT ${_forward}/EventToken.h CONTENT "#include <eventtoken.h>\n")

# Include WebView2.h and nothing else of the SDK: WebView2EnvironmentOptions.h needs WRL, which
# mingw-w64 lacks. The header defines every IID_ICoreWebView2* itself (EXTERN_C
# __declspec(selectany) const IID ... = {...}), so no INITGUID unit is needed and the IIDs link
# once however many files include it. MIDL_INTERFACE carries no uuid under gcc: pass the IID_*
# constants, never __uuidof or IID_PPV_ARGS. SYSTEM: the header's MSVC pragmas are not ours to
# warn about.
add_library(cinevo_webview2_sdk INTERFACE)
target_include_directories(cinevo_webview2_sdk SYSTEM INTERFACE ${_forward} ${_sdk_include})
target_link_libraries(cinevo_webview2_sdk INTERFACE ole32 oleaut32 uuid)

# The loader DLL with the package's licence (BSD-3: a binary redistribution carries its notice)
# and third-party notices, where the program is built and in one folder the installers and Wine
# tests take them from.
set(CINEVO_WEBVIEW2_DIR ${CMAKE_BINARY_DIR}/webview2)
set(CINEVO_WEBVIEW2_LOADER ${CINEVO_WEBVIEW2_DIR}/WebView2Loader.dll)
set(CINEVO_WEBVIEW2_LICENSE ${CINEVO_WEBVIEW2_DIR}/WebView2-LICENSE.txt)
set(CINEVO_WEBVIEW2_NOTICE ${CINEVO_WEBVIEW2_DIR}/WebView2-NOTICE.txt)
configure_file(${CINEVO_WEBVIEW2_LOADER_SOURCE} ${CINEVO_WEBVIEW2_LOADER} COPYONLY)
configure_file(${CINEVO_WEBVIEW2_SDK}/LICENSE.txt ${CINEVO_WEBVIEW2_LICENSE} COPYONLY)
configure_file(${CINEVO_WEBVIEW2_SDK}/NOTICE.txt ${CINEVO_WEBVIEW2_NOTICE} COPYONLY)

# Copies FILES into `folder` at every build, before `target` links: a file that changed gets
# there even when the target has nothing to relink.
function(cinevo_copy_for target name folder)
  add_custom_target(${target}_${name}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${ARGN} ${folder}
    VERBATIM)
  add_dependencies(${target} ${target}_${name})
endfunction()

# The folder `target`'s executable is built in.
function(cinevo_runtime_dir target out_var)
  get_target_property(_dir ${target} RUNTIME_OUTPUT_DIRECTORY)
  if(NOT _dir)
    get_target_property(_dir ${target} BINARY_DIR)
  endif()
  set(${out_var} ${_dir} PARENT_SCOPE)
endfunction()

# Puts the real loader DLL, its licence and notices beside `target`'s executable.
function(cinevo_webview2_beside target)
  cinevo_runtime_dir(${target} _dir)
  cinevo_copy_for(${target} webview2_loader ${_dir} ${CINEVO_WEBVIEW2_LOADER}
    ${CINEVO_WEBVIEW2_LICENSE} ${CINEVO_WEBVIEW2_NOTICE})
endfunction()

# Puts the test double of the runtime (tests/windows/webview2_double) beside `target`'s
# executable, where the program looks for WebView2Loader.dll: the test then runs the real driver
# against the double.
function(cinevo_webview2_double_beside target)
  cinevo_runtime_dir(${target} _dir)
  cinevo_copy_for(${target} webview2_double ${_dir} $<TARGET_FILE:cinevo_webview2_double>)
  add_dependencies(${target}_webview2_double cinevo_webview2_double)
endfunction()
