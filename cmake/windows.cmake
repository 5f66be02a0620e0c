# Windows build settings (with cmake/mingw-w64.cmake). Header-only libraries come from the
# host's /usr/include through a folder that holds only them, so that no other host header can
# shadow the mingw sysroot's.
set(_hosted ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${_hosted})
foreach(_dir nlohmann tl)
  if(NOT EXISTS /usr/include/${_dir})
    message(FATAL_ERROR "/usr/include/${_dir} is missing (nlohmann-json3-dev, libexpected-dev)")
  endif()
  file(CREATE_LINK /usr/include/${_dir} ${_hosted}/${_dir} SYMBOLIC)
endforeach()
add_library(cinevo_host_headers INTERFACE)
target_include_directories(cinevo_host_headers SYSTEM INTERFACE ${_hosted})
add_library(nlohmann_json::nlohmann_json ALIAS cinevo_host_headers)

# Unicode Win32 calls throughout; Windows 10 APIs (thread descriptions, per-monitor DPI).
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00
                        WINVER=0x0A00)
# A thread that Windows starts for us (std::thread, the thread pool) reserves what the
# executable header says: 8 MiB, as Linux gives every thread.
add_link_options(-Wl,--stack,8388608)
