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
# The licence texts of what is shipped: Qt (LGPL-3.0, which builds on GPL-3.0) and curl, as
# Debian, whose sources they were built from, gives them. A shipped binary needs them.
set(VELMORA_LICENCE_TEXTS
    "qt/LGPL-3.txt=/usr/share/common-licenses/LGPL-3"
    "qt/GPL-3.txt=/usr/share/common-licenses/GPL-3"
    "qt/copyright.txt=/usr/share/doc/libqt6core6/copyright"
    "curl/copyright.txt=/usr/share/doc/libcurl4-openssl-dev/copyright")
foreach(entry ${VELMORA_LICENCE_TEXTS})
    string(REPLACE "=" ";" pair "${entry}")
    list(GET pair 0 shipped)
    list(GET pair 1 source)
    if(NOT EXISTS ${source})
        message(FATAL_ERROR "The licence text ${source} is missing (Debian's packages base-files, "
                            "libqt6core6 and libcurl4-openssl-dev have them)")
    endif()
    get_filename_component(folder ${shipped} DIRECTORY)
    get_filename_component(name ${shipped} NAME)
    install(FILES ${source} DESTINATION licenses/${folder} RENAME ${name} COMPONENT velmora)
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
# A 64-bit installer: it runs wherever the 64-bit program does, and a 64-bit Wine alone runs
# it. CPack's template has no setting for NSIS's target, so CPack gets a copy of its own
# template with the one line added.
set(nsis_template ${CMAKE_ROOT}/Modules/Internal/CPack/NSIS.template.in)
if(NOT EXISTS ${nsis_template})
    message(FATAL_ERROR "CPack's NSIS template is not at ${nsis_template}")
endif()
file(READ ${nsis_template} nsis_template_text)
string(REPLACE "RequestExecutionLevel admin" "RequestExecutionLevel admin\n  Target amd64-unicode"
               nsis_template_text "${nsis_template_text}")
file(WRITE ${CMAKE_BINARY_DIR}/cpack-templates/NSIS.template.in "${nsis_template_text}")
set(CPACK_MODULE_PATH ${CMAKE_BINARY_DIR}/cpack-templates)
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
