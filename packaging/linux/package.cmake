# Install rules and the Debian package of the program: the executable and its updater module,
# the desktop entry,
# hicolor icons, AppStream metainfo, a man page and the copyright file. `cpack` (or the
# `package` target) writes cinevo_<version>_<arch>.deb with its dependencies computed by
# dpkg-shlibdeps.
include(GNUInstallDirs)

set(CINEVO_PRODUCT_NAME "Cinevo")
set(CINEVO_PACKAGE_NAME "cinevo")
string(TOUPPER "${CINEVO_PACKAGE_NAME}" CINEVO_PACKAGE_NAME_UPPER)
set(CINEVO_HOMEPAGE "https://releases.cinevo.example/cinevo" CACHE STRING
    "Project page named by the package and its metainfo")
set(CINEVO_MAINTAINER "The Cinevo team <maintainers@cinevo.example>" CACHE STRING
    "Maintainer field of the Debian package")
# SOURCE_DATE_EPOCH, when set, makes the dates reproducible.
string(TIMESTAMP CINEVO_RELEASE_DATE "%Y-%m-%d" UTC)
string(TIMESTAMP CINEVO_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)

set(_in ${CMAKE_CURRENT_LIST_DIR})
set(_out ${CMAKE_BINARY_DIR}/packaging)
configure_file(${_in}/cinevo.desktop.in ${_out}/${CINEVO_IDENTIFIER}.desktop @ONLY)
configure_file(${_in}/metainfo.xml.in ${_out}/${CINEVO_IDENTIFIER}.metainfo.xml @ONLY)
configure_file(${_in}/cinevo.1.in ${_out}/${CINEVO_PACKAGE_NAME}.1 @ONLY)
configure_file(${_in}/copyright.in ${_out}/copyright @ONLY)
configure_file(${_in}/changelog.in ${_out}/changelog @ONLY)

# Debian keeps man pages and changelogs compressed, without a timestamp in the header.
foreach(_doc ${CINEVO_PACKAGE_NAME}.1 changelog)
  add_custom_command(OUTPUT ${_out}/${_doc}.gz
                     COMMAND gzip -9nkf ${_out}/${_doc}
                     DEPENDS ${_out}/${_doc} VERBATIM)
  list(APPEND _docs ${_out}/${_doc}.gz)
endforeach()
add_custom_target(cinevo_package_docs ALL DEPENDS ${_docs})

install(TARGETS cinevo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The module the program loads on its first update check; dpkg-shlibdeps computes the
# dependencies of both.
install(TARGETS cinevo-updater-io LIBRARY DESTINATION ${CINEVO_PRIVATE_LIBDIR}
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES ${_out}/${CINEVO_IDENTIFIER}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${_out}/${CINEVO_IDENTIFIER}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${_out}/${CINEVO_PACKAGE_NAME}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${_out}/copyright
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${CINEVO_PACKAGE_NAME})
# The version has no Debian revision: a native package, whose changelog is changelog.gz.
install(FILES ${_out}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${CINEVO_PACKAGE_NAME})
foreach(_icon "32x32:32x32.png" "128x128:128x128.png" "256x256:128x128@2x.png")
  string(REPLACE ":" ";" _icon "${_icon}")
  list(GET _icon 0 _size)
  list(GET _icon 1 _file)
  install(FILES ${CMAKE_SOURCE_DIR}/app/icons/${_file}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${_size}/apps
          RENAME ${CINEVO_IDENTIFIER}.png)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${CINEVO_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Cinevo team")
set(CPACK_PACKAGE_CONTACT "${CINEVO_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "hosted workspace as a desktop program")
set(CPACK_PACKAGE_DESCRIPTION "Cinevo opens the hosted workspace in a window of its own, keeps
the user signed in from one run to the next, lives in the notification area
and keeps itself up to date from signed releases.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The engine plays H.264 only with the libav plugins, and draws video through the GL sink.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gstreamer1.0-libav, gstreamer1.0-gl")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CINEVO_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${CINEVO_HOMEPAGE}")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_THREADS 2)
include(CPack)
