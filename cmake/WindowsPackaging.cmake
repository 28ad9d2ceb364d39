# The Windows installer (NSIS) and the portable zip, built on Debian with CPack:
#   cpack -G NSIS   -> velmora-setup-<version>.exe
#   cpack -G ZIP    -> velmora-<version>-win64.zip
# Both ship velmora.exe with Qt as DLLs beside it (Qt is LGPL: a user can replace them), the
# Windows platform and style plugins, the MinGW runtime DLLs, and the licence texts. libcurl
# is linked statically (curl's licence is MIT-like and allows it).

get_target_property(qt_core_location Qt6::Core IMPORTED_LOCATION_RELEASE)
if(NOT qt_core_location)
    get_target_property(qt_core_location Qt6::Core IMPORTED_LOCATION)
endif()
get_filename_component(qt_bin_dir "${qt_core_location}" DIRECTORY)
get_filename_component(qt_prefix "${qt_bin_dir}" DIRECTORY)

install(FILES ${qt_bin_dir}/Qt6Core.dll ${qt_bin_dir}/Qt6Gui.dll ${qt_bin_dir}/Qt6Widgets.dll
        DESTINATION . COMPONENT velmora)
install(FILES ${qt_prefix}/plugins/platforms/qwindows.dll DESTINATION platforms COMPONENT velmora)
if(EXISTS ${qt_prefix}/plugins/styles/qwindowsvistastyle.dll)
    install(FILES ${qt_prefix}/plugins/styles/qwindowsvistastyle.dll DESTINATION styles
            COMPONENT velmora)
endif()

# The MinGW runtime that velmora.exe and Qt's DLLs load.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++-6.dll
                OUTPUT_VARIABLE libstdcxx OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libgcc_s_seh-1.dll
                OUTPUT_VARIABLE libgcc OUTPUT_STRIP_TRAILING_WHITESPACE)
find_file(VELMORA_WINPTHREAD_DLL libwinpthread-1.dll
          PATHS /usr/x86_64-w64-mingw32/lib NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
install(FILES ${libstdcxx} ${libgcc} ${VELMORA_WINPTHREAD_DLL} DESTINATION . COMPONENT velmora)

install(FILES ${CMAKE_SOURCE_DIR}/share/windows/README-windows.txt DESTINATION . COMPONENT velmora)
foreach(licence LGPL-3.0-only GPL-3.0-only)
    if(EXISTS ${qt_prefix}/LICENSES/${licence}.txt)
        install(FILES ${qt_prefix}/LICENSES/${licence}.txt DESTINATION licenses/qt
                COMPONENT velmora)
    endif()
endforeach()

set(CPACK_PACKAGE_NAME Velmora)
set(CPACK_PACKAGE_VENDOR "Velmora")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Velmora: the Local Module's status and initialisation")
set(CPACK_PACKAGE_INSTALL_DIRECTORY "Velmora")
set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY "Velmora")
set(CPACK_PACKAGE_EXECUTABLES "velmora" "Велмора")
set(CPACK_COMPONENTS_ALL velmora)
set(CPACK_NSIS_DISPLAY_NAME "Велмора")
set(CPACK_NSIS_PACKAGE_NAME "Велмора")
set(CPACK_NSIS_INSTALLED_ICON_NAME "velmora.exe")
set(CPACK_NSIS_MUI_ICON ${CMAKE_SOURCE_DIR}/app/velmora.ico)
set(CPACK_NSIS_MUI_UNIICON ${CMAKE_SOURCE_DIR}/app/velmora.ico)
set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
set(CPACK_NSIS_EXECUTABLES_DIRECTORY ".")
set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
set(CPACK_NSIS_CONTACT "maintainers@velmora.org")
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/VelmoraCPackWindows.cmake)
file(WRITE ${CMAKE_BINARY_DIR}/VelmoraCPackWindows.cmake
     "if(CPACK_GENERATOR STREQUAL \"NSIS\")
    set(CPACK_PACKAGE_FILE_NAME \"velmora-setup-${PROJECT_VERSION}\")
else()
    set(CPACK_PACKAGE_FILE_NAME \"velmora-${PROJECT_VERSION}-win64\")
endif()
")
set(CPACK_GENERATOR NSIS ZIP)
include(CPack)
