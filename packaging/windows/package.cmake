# Windows installers built from a cross-built program with tools/package-windows.sh: the NSIS
# installer and the MSI package.
# The MSI packages of every version share this code, so a newer one replaces an older one.
set(CINEVO_MSI_UPGRADE_CODE "8d1f5c2e-3b7a-4e59-9c61-2f0a7d4b9e13" CACHE STRING
    "Upgrade code of the MSI packages; never changes between versions")

# The custom action (a DLL) the MSI package runs before it replaces the program: waits until the program that
# handed over has ended. One for all packages of the build.
if(NOT TARGET cinevo_wait_for_program)
  add_library(cinevo_wait_for_program MODULE ${CMAKE_CURRENT_LIST_DIR}/wait_for_program.cpp)
  target_link_libraries(cinevo_wait_for_program PRIVATE msi)
  # msiexec loads it from a temporary file: nothing but system DLLs may travel with it.
  target_link_options(cinevo_wait_for_program PRIVATE -static -static-libgcc -static-libstdc++)
endif()

# Adds `target`, which builds {product}-{version}-setup.exe and {product}-{version}.msi of the
# program `exe_target` into `out_dir`; OUT_VAR names the two files in the caller's scope and
# as a global property of that name.
function(cinevo_windows_installers target exe_target version out_dir out_var)
  string(TOLOWER "${CINEVO_PRODUCT_NAME}-${version}" _stem)
  set(_outputs "${out_dir}/${_stem}-setup.exe" "${out_dir}/${_stem}.msi")
  add_custom_command(
    OUTPUT ${_outputs}
    COMMAND bash "${CMAKE_SOURCE_DIR}/tools/package-windows.sh"
      --exe "$<TARGET_FILE:${exe_target}>" --version "${version}"
      --product "${CINEVO_PRODUCT_NAME}" --identifier "${CINEVO_IDENTIFIER}"
      --upgrade-code "${CINEVO_MSI_UPGRADE_CODE}" --out-dir "${out_dir}"
      --wait-helper "$<TARGET_FILE:cinevo_wait_for_program>"
      --loader "${CINEVO_WEBVIEW2_LOADER}" --license "${CINEVO_WEBVIEW2_LICENSE}"
      --notice "${CINEVO_WEBVIEW2_NOTICE}"
    DEPENDS ${exe_target} cinevo_wait_for_program "${CMAKE_SOURCE_DIR}/tools/package-windows.sh"
      "${CMAKE_SOURCE_DIR}/packaging/windows/installer.nsi"
      "${CMAKE_SOURCE_DIR}/packaging/windows/cinevo.wxs"
      "${CMAKE_SOURCE_DIR}/app/icons/icon.ico" "${CINEVO_WEBVIEW2_LOADER}"
      "${CINEVO_WEBVIEW2_LICENSE}" "${CINEVO_WEBVIEW2_NOTICE}"
    COMMENT "Windows installers of ${exe_target} ${version}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${_outputs})
  set(${out_var} ${_outputs} PARENT_SCOPE)
  set_property(GLOBAL PROPERTY ${out_var} ${_outputs})
endfunction()
