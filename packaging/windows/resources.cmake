# The Windows program's resources: icon group, version information and application manifest,
# all filled in from the project's own name and version.
enable_language(RC)

set(CINEVO_PRODUCT_NAME "Cinevo" CACHE STRING "Product name of the Windows resources")
set(CINEVO_VERSION_DOTS
    "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
set(CINEVO_VERSION_COMMAS
    "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")

# Adds the resources to `target`, an executable named `exe_name` (.exe added). An optional
# third argument, a.b.c, gives another version than the project's (test programs).
function(cinevo_windows_resources target exe_name)
  if(ARGC GREATER 2)
    string(REPLACE "." "," _commas "${ARGV2}")
    set(CINEVO_VERSION_DOTS "${ARGV2}.0")
    set(CINEVO_VERSION_COMMAS "${_commas},0")
  endif()
  set(CINEVO_EXE_NAME "${exe_name}")
  set(CINEVO_ICON_FILE "${CMAKE_SOURCE_DIR}/app/icons/icon.ico")
  set(_dir "${CMAKE_CURRENT_BINARY_DIR}/${target}-resources")
  set(CINEVO_MANIFEST_FILE "${_dir}/${exe_name}.exe.manifest")
  configure_file("${CMAKE_SOURCE_DIR}/packaging/windows/cinevo.exe.manifest.in"
                 "${CINEVO_MANIFEST_FILE}" @ONLY)
  configure_file("${CMAKE_SOURCE_DIR}/packaging/windows/cinevo.rc.in" "${_dir}/${exe_name}.rc"
                 @ONLY)
  target_sources(${target} PRIVATE "${_dir}/${exe_name}.rc")
  # windres reads the icon and the manifest itself: rebuild when they change.
  set_property(SOURCE "${_dir}/${exe_name}.rc" APPEND PROPERTY OBJECT_DEPENDS
               "${CINEVO_ICON_FILE}" "${CINEVO_MANIFEST_FILE}")
endfunction()
