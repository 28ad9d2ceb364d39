# What the Windows installer and the portable zip ship, as install rules of the component
# velmora: velmora.exe with Qt and libmicrohttpd as DLLs beside it (LGPL: a user can replace
# them), the Windows platform and style plugins, Qt's Russian translation as a file, the
# MinGW-w64 runtime, the readme, the MIT licence and every third-party licence text.
# scripts/windows-package.sh installs them into a staging folder, strips the binaries (the
# debug information stays in the build folder), and makes the zip and the NSIS installer from
# share/windows/velmora.nsi.in, configured here.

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

# GNU libmicrohttpd under velmora-cli serve: a DLL too (LGPL), found through its import library.
find_library(VELMORA_MICROHTTPD_IMPORT NAMES libmicrohttpd.dll.a REQUIRED)
get_filename_component(microhttpd_prefix "${VELMORA_MICROHTTPD_IMPORT}" DIRECTORY)
get_filename_component(microhttpd_prefix "${microhttpd_prefix}" DIRECTORY)
set(VELMORA_MICROHTTPD_DLL ${microhttpd_prefix}/bin/libmicrohttpd-12.dll)
if(NOT EXISTS ${VELMORA_MICROHTTPD_DLL})
    message(FATAL_ERROR "${VELMORA_MICROHTTPD_DLL} is missing (scripts/windows-toolchain.sh)")
endif()
install(FILES ${VELMORA_MICROHTTPD_DLL} DESTINATION . COMPONENT velmora)

# The MinGW runtime that velmora.exe and Qt's DLLs load.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++-6.dll
                OUTPUT_VARIABLE libstdcxx OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libgcc_s_seh-1.dll
                OUTPUT_VARIABLE libgcc OUTPUT_STRIP_TRAILING_WHITESPACE)
find_file(VELMORA_WINPTHREAD_DLL libwinpthread-1.dll
          PATHS /usr/x86_64-w64-mingw32/lib NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
install(FILES ${libstdcxx} ${libgcc} ${VELMORA_WINPTHREAD_DLL} DESTINATION . COMPONENT velmora)

# The monitoring files, as the Debian package ships them: the Prometheus jobs, rules and
# Alertmanager inhibition for velmora-cli.exe serve, the Zabbix templates, the Icinga 2 and
# Nagios commands. Left as they are (LF, no byte-order mark): the engines read them, not
# Notepad. Not web-config.yml (TLS and passwords are Linux's only), and the Zabbix agent's
# line with the Windows path to velmora-cli.exe.
install(FILES ${CMAKE_SOURCE_DIR}/share/monitoring/prometheus.yml
              ${CMAKE_SOURCE_DIR}/share/monitoring/velmora-modules.yml
              ${CMAKE_SOURCE_DIR}/share/monitoring/velmora-alerts.yml
              ${CMAKE_SOURCE_DIR}/share/monitoring/alertmanager.yml
              ${CMAKE_SOURCE_DIR}/share/monitoring/zabbix-velmora-lm.yaml
              ${CMAKE_SOURCE_DIR}/share/monitoring/zabbix-velmora-lm-http.yaml
              ${CMAKE_SOURCE_DIR}/share/monitoring/icinga2-velmora-lm.conf
              ${CMAKE_SOURCE_DIR}/share/monitoring/nagios-velmora-lm.cfg
              ${CMAKE_SOURCE_DIR}/share/windows/zabbix-velmora-agent.conf
        DESTINATION monitoring COMPONENT velmora)

# Versions for the notices: what was built, and the Debian packages the texts come from.
function(velmora_debian_version package out)
    execute_process(COMMAND dpkg-query -W -f=\${Version} ${package}
                    OUTPUT_VARIABLE version OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE failed)
    if(failed)
        message(FATAL_ERROR "The Debian package ${package} is not installed; the Windows "
                            "package's notices name its version (scripts/windows-toolchain.sh)")
    endif()
    set(${out} ${version} PARENT_SCOPE)
endfunction()
velmora_debian_version(mingw-w64-common VELMORA_MINGW_VERSION)
set(VELMORA_QT_VERSION ${Qt6Core_VERSION})
set(VELMORA_CURL_VERSION ${CURL_VERSION})
set(VELMORA_MICROHTTPD_VERSION ${MICROHTTPD_VERSION})
set(VELMORA_GCC_VERSION ${CMAKE_CXX_COMPILER_VERSION})
file(STRINGS ${RAPIDJSON_INCLUDE_DIR}/rapidjson/rapidjson.h VELMORA_RAPIDJSON_COPYRIGHT
     REGEX "^// Copyright" LIMIT_COUNT 1)
string(REGEX REPLACE "^// " "" VELMORA_RAPIDJSON_COPYRIGHT "${VELMORA_RAPIDJSON_COPYRIGHT}")

# Text for Windows: CR LF line ends and a UTF-8 byte-order mark, which older Notepad needs to
# show the lines and the Cyrillic.
set(windows_texts ${CMAKE_BINARY_DIR}/windows-texts)
function(velmora_windows_convert source target)
    file(READ ${source} text)
    string(REPLACE "\r\n" "\n" text "${text}")
    string(REPLACE "\n" "\r\n" text "${text}")
    string(ASCII 239 187 191 bom)
    file(WRITE ${target} "${bom}${text}")
endfunction()
function(velmora_windows_text source shipped)
    velmora_windows_convert(${source} ${windows_texts}/${shipped})
    get_filename_component(folder ${shipped} DIRECTORY)
    if(NOT folder)
        set(folder .)
    endif()
    install(FILES ${windows_texts}/${shipped} DESTINATION ${folder} COMPONENT velmora)
endfunction()

configure_file(${CMAKE_SOURCE_DIR}/share/windows/README-windows.txt
               ${VELMORA_GENERATED_DIR}/README-windows.txt @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/share/windows/THIRD-PARTY-NOTICES.txt.in
               ${VELMORA_GENERATED_DIR}/THIRD-PARTY-NOTICES.txt @ONLY)
velmora_windows_text(${VELMORA_GENERATED_DIR}/README-windows.txt README-windows.txt)
velmora_windows_text(${VELMORA_GENERATED_DIR}/THIRD-PARTY-NOTICES.txt THIRD-PARTY-NOTICES.txt)
velmora_windows_text(${CMAKE_SOURCE_DIR}/LICENSE LICENSE.txt)

# The licence texts of what is shipped, as Debian, whose sources it was built from, gives them.
set(VELMORA_LICENCE_TEXTS
    "qt/LGPL-3.txt=/usr/share/common-licenses/LGPL-3"
    "qt/GPL-3.txt=/usr/share/common-licenses/GPL-3"
    "qt/copyright.txt=/usr/share/doc/libqt6core6/copyright"
    "qt-translations/copyright.txt=/usr/share/doc/qt6-translations-l10n/copyright"
    "curl/copyright.txt=/usr/share/doc/libcurl4-openssl-dev/copyright"
    "libmicrohttpd/copyright.txt=/usr/share/doc/libmicrohttpd12/copyright"
    "libmicrohttpd/LGPL-2.1.txt=/usr/share/common-licenses/LGPL-2.1"
    "rapidjson/copyright.txt=/usr/share/doc/rapidjson-dev/copyright"
    "mingw-w64/copyright.txt=/usr/share/doc/mingw-w64-common/copyright"
    "gcc/copyright.txt=/usr/share/doc/gcc-mingw-w64-base/copyright"
    "gcc/GPL-3.txt=/usr/share/common-licenses/GPL-3")
foreach(entry ${VELMORA_LICENCE_TEXTS})
    string(REPLACE "=" ";" pair "${entry}")
    list(GET pair 0 shipped)
    list(GET pair 1 source)
    if(NOT EXISTS ${source})
        message(FATAL_ERROR "The licence text ${source} is missing (scripts/windows-toolchain.sh "
                            "installs the Debian packages that have them)")
    endif()
    velmora_windows_text(${source} licenses/${shipped})
endforeach()

# The installer's licence page: the MIT text and where the third-party licences are.
file(READ ${CMAKE_SOURCE_DIR}/LICENSE mit_text)
file(WRITE ${VELMORA_GENERATED_DIR}/installer-licence.txt
     "Велмора распространяется по лицензии MIT:\n\n${mit_text}\n"
     "В программу входят сторонние компоненты (Qt, curl, GNU libmicrohttpd, RapidJSON, среда выполнения "
     "MinGW-w64 и GCC) со своими лицензиями: их перечень в файле THIRD-PARTY-NOTICES.txt, "
     "тексты лицензий в папке licenses.\n")
velmora_windows_convert(${VELMORA_GENERATED_DIR}/installer-licence.txt
                        ${windows_texts}/installer-licence.txt)

string(REPLACE "." "," VELMORA_RC_VERSION "${PROJECT_VERSION}")
# Programs and Features' "about" link: the project's own domain, as in its contact address.
set(VELMORA_HOME_PAGE "https://velmora.org/")
configure_file(${CMAKE_SOURCE_DIR}/share/windows/velmora.nsi.in ${CMAKE_BINARY_DIR}/velmora.nsi
               @ONLY)
