# libsodium and libzip for the Windows build, cross-built from Debian's sources by
# tools/build-mingw-libs.sh into CINEVO_MINGW_LIBS/<package>-<Debian version>/. They get the
# names the Linux build's pkg-config targets have, so that every user links either build's.
set(CINEVO_MINGW_LIBS /var/cache/cinevo/mingw CACHE PATH
    "Folder of the mingw builds of libsodium and libzip (tools/build-mingw-libs.sh)")

function(cinevo_mingw_lib target package library definition)
  file(GLOB _dirs LIST_DIRECTORIES true ${CINEVO_MINGW_LIBS}/${package}-*)
  set(_found "")
  foreach(_dir IN LISTS _dirs)
    if(EXISTS ${_dir}/.complete AND EXISTS ${_dir}/lib/${library})
      list(APPEND _found ${_dir})
    endif()
  endforeach()
  if(NOT _found)
    message(FATAL_ERROR "${package} for mingw is not in ${CINEVO_MINGW_LIBS}: run "
                        "tools/build-mingw-libs.sh (tools/install-deps.sh does)")
  endif()
  # The newest Debian version when an older one is still there.
  list(SORT _found COMPARE NATURAL ORDER DESCENDING)
  list(GET _found 0 _dir)
  message(STATUS "${package} for mingw: ${_dir}")
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    IMPORTED_LOCATION ${_dir}/lib/${library}
    INTERFACE_INCLUDE_DIRECTORIES ${_dir}/include
    INTERFACE_COMPILE_DEFINITIONS ${definition})
endfunction()

# Static builds: their headers must not ask for DLL imports.
cinevo_mingw_lib(PkgConfig::SODIUM libsodium libsodium.a SODIUM_STATIC=1)
cinevo_mingw_lib(PkgConfig::LIBZIP libzip libzip.a ZIP_STATIC)
# libzip's own dependencies: zlib, and Windows' random numbers and file attributes.
set_property(TARGET PkgConfig::LIBZIP PROPERTY INTERFACE_LINK_LIBRARIES ZLIB::ZLIB bcrypt advapi32)
