# Desktop integration and the Debian package (cpack -G DEB from the build folder).
include(GNUInstallDirs)

set(VELMORA_APP_ID org.velmora.Velmora)
set(VELMORA_SHARE_LINUX ${CMAKE_SOURCE_DIR}/share/linux)
install(FILES ${VELMORA_SHARE_LINUX}/${VELMORA_APP_ID}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
configure_file(${VELMORA_SHARE_LINUX}/${VELMORA_APP_ID}.metainfo.xml.in
               ${VELMORA_GENERATED_DIR}/${VELMORA_APP_ID}.metainfo.xml @ONLY)
install(FILES ${VELMORA_GENERATED_DIR}/${VELMORA_APP_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(DIRECTORY ${VELMORA_SHARE_LINUX}/icons/hicolor
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmora)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Velmora")
set(CPACK_PACKAGE_CONTACT "Velmora maintainers <velmora@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Look after a shop's Local Module: status and initialisation")
set(CPACK_PACKAGE_DESCRIPTION
    "Velmora is a one-window tool for the person who looks after a shop's Local
Module. It shows the module's version, status, last synchronisation and
taxpayer number, starts its initialisation, and saves and loads its settings.
The package also holds velmora-lm-sim, a Local Module simulator to try the
tool without a module.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The runtime libraries only, as dpkg-shlibdeps finds them in the two executables.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Liberation Serif has the metrics of the font the window's layout was drawn for.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-liberation2")
set(CPACK_STRIP_FILES ON)

include(CPack)
