# `cmake --install`: the three programs, the launcher's icon set and its menu entry.
# `cpack`: one Debian package of them, whose dependencies dpkg-shlibdeps reads off the libraries
# each program links (the command-line tools never link the window toolkit).
include(GNUInstallDirs)
install(TARGETS embertide-launcher embertide-patch embertide-publish RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
foreach(size 16 32 48 64 256)
  install(FILES ${PROJECT_SOURCE_DIR}/assets/icons/embertide-${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps RENAME embertide.png)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/packaging/embertide.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME embertide)
set(CPACK_PACKAGE_VERSION ${EMBERTIDE_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "EmberTide game launcher, patcher and publisher")
set(CPACK_PACKAGE_CONTACT "EmberTide <launcher@embertide.example>")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
include(CPack)
