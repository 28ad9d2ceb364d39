# Desktop integration and the three Debian packages, velmora, velmora-lm-sim and velmora-cli
# (CPack components velmora, lmsim and cli; `cpack -G DEB` in the build folder makes them).
include(GNUInstallDirs)

set(VELMORA_APP_ID org.velmora.Velmora)
set(VELMORA_SHARE_LINUX ${CMAKE_SOURCE_DIR}/share/linux)
install(FILES ${VELMORA_SHARE_LINUX}/${VELMORA_APP_ID}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT velmora)
configure_file(${VELMORA_SHARE_LINUX}/${VELMORA_APP_ID}.metainfo.xml.in
               ${VELMORA_GENERATED_DIR}/${VELMORA_APP_ID}.metainfo.xml @ONLY)
install(FILES ${VELMORA_GENERATED_DIR}/${VELMORA_APP_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT velmora)
install(DIRECTORY ${VELMORA_SHARE_LINUX}/icons/hicolor
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons COMPONENT velmora)

# Manual pages and each package's Debian changelog, gzipped as Debian wants them: -9n keeps
# the name and time out of the .gz, so the same sources give the same bytes.
find_program(GZIP_PROGRAM gzip REQUIRED)
set(velmora_docs_dir ${CMAKE_BINARY_DIR}/package-docs)
set(velmora_docs)
# velmora_gzip(<source> <name> <component> <destination>): installs <source> as <name>.gz.
function(velmora_gzip source name component destination)
    set(plain ${velmora_docs_dir}/${component}/${name})
    get_filename_component(dir ${plain} DIRECTORY)
    add_custom_command(OUTPUT ${plain}.gz
        COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
        COMMAND ${CMAKE_COMMAND} -E copy ${source} ${plain}
        COMMAND ${GZIP_PROGRAM} -9nf ${plain}
        DEPENDS ${source} VERBATIM)
    install(FILES ${plain}.gz DESTINATION ${destination} COMPONENT ${component})
    set(velmora_docs ${velmora_docs} ${plain}.gz PARENT_SCOPE)
endfunction()

set(man_source ${CMAKE_SOURCE_DIR}/share/man)
configure_file(${man_source}/velmora.1.in ${VELMORA_GENERATED_DIR}/man/velmora.1 @ONLY)
configure_file(${man_source}/ru/velmora.1.in ${VELMORA_GENERATED_DIR}/man/ru/velmora.1 @ONLY)
configure_file(${man_source}/velmora-lm-sim.1.in ${VELMORA_GENERATED_DIR}/man/velmora-lm-sim.1 @ONLY)
velmora_gzip(${VELMORA_GENERATED_DIR}/man/velmora.1 velmora.1 velmora
             ${CMAKE_INSTALL_MANDIR}/man1)
velmora_gzip(${VELMORA_GENERATED_DIR}/man/ru/velmora.1 ru/velmora.1 velmora
             ${CMAKE_INSTALL_MANDIR}/ru/man1)
velmora_gzip(${VELMORA_GENERATED_DIR}/man/velmora-lm-sim.1 velmora-lm-sim.1 lmsim
             ${CMAKE_INSTALL_MANDIR}/man1)
configure_file(${man_source}/velmora-cli.1.in ${VELMORA_GENERATED_DIR}/man/velmora-cli.1 @ONLY)
velmora_gzip(${VELMORA_GENERATED_DIR}/man/velmora-cli.1 velmora-cli.1 cli
             ${CMAKE_INSTALL_MANDIR}/man1)
# bash-completion loads it when velmora-cli is first completed.
install(FILES ${CMAKE_SOURCE_DIR}/share/bash-completion/velmora-cli
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT cli)

# The packages come from one source: one copyright file and one changelog for all.
set(debian_source ${CMAKE_SOURCE_DIR}/share/debian)
foreach(package velmora velmora-lm-sim velmora-cli)
    if(package STREQUAL "velmora")
        set(component velmora)
    elseif(package STREQUAL "velmora-cli")
        set(component cli)
    else()
        set(component lmsim)
    endif()
    velmora_gzip(${debian_source}/changelog ${package}/changelog.Debian ${component}
                 ${CMAKE_INSTALL_DATADIR}/doc/${package})
    install(FILES ${debian_source}/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package}
            COMPONENT ${component})
    # Each override says why the tag does not apply.
    install(FILES ${debian_source}/${package}.lintian-overrides
            DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME ${package}
            COMPONENT ${component})
endforeach()
add_custom_target(velmora_package_docs ALL DEPENDS ${velmora_docs})

# velmora-cli's exporter as a service, disabled until the admin enables it (no maintainer
# script enables or starts it), and what ships for the monitoring systems.
install(FILES ${CMAKE_SOURCE_DIR}/share/systemd/velmora-exporter.service
        DESTINATION lib/systemd/system COMPONENT cli)
install(FILES ${CMAKE_SOURCE_DIR}/share/monitoring/prometheus.yml
              ${CMAKE_SOURCE_DIR}/share/monitoring/velmora-modules.yml
              ${CMAKE_SOURCE_DIR}/share/monitoring/velmora-alerts.yml
              ${CMAKE_SOURCE_DIR}/share/monitoring/alertmanager.yml
              ${CMAKE_SOURCE_DIR}/share/monitoring/zabbix-velmora-lm.yaml
              ${CMAKE_SOURCE_DIR}/share/monitoring/zabbix-velmora-lm-http.yaml
              ${CMAKE_SOURCE_DIR}/share/monitoring/zabbix-velmora-agent.conf
              ${CMAKE_SOURCE_DIR}/share/monitoring/web-config.yml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/velmora-cli/monitoring COMPONENT cli)
# The plugin's command definitions for Icinga 2 and Nagios, included from there by path.
install(FILES ${CMAKE_SOURCE_DIR}/share/monitoring/icinga2-velmora-lm.conf
              ${CMAKE_SOURCE_DIR}/share/monitoring/nagios-velmora-lm.cfg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/velmora-cli/monitoring COMPONENT cli)

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL velmora lmsim cli)
set(CPACK_PACKAGE_NAME velmora)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# The Debian revision; share/debian/changelog's first entry names the same version.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_PACKAGE_VENDOR "Velmora")
set(CPACK_PACKAGE_CONTACT "Velmora maintainers <maintainers@velmora.org>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The runtime libraries only, as dpkg-shlibdeps finds them in each package's executable.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_VELMORA_PACKAGE_NAME velmora)
# Liberation Serif has the metrics of the font the window's layout was drawn for; another
# serif font gives the report a scroll bar or wraps a heading.
# Liberation Serif for the window (the metrics its layout was drawn for); DejaVu Sans for the
# message boxes and dialogs, which a minimal system would otherwise set in Liberation Mono.
set(CPACK_DEBIAN_VELMORA_PACKAGE_DEPENDS "fonts-liberation2, fonts-dejavu-core")
set(CPACK_DEBIAN_VELMORA_PACKAGE_SUGGESTS "velmora-lm-sim")
set(CPACK_DEBIAN_VELMORA_DESCRIPTION
    "show a shop's Local Module status and start its initialisation
Velmora is a one-window tool for the person who looks after a shop's Local
Module, the HTTP server of the national product-marking system on the shop's
network. It shows the module's version, status, last synchronisation and
taxpayer number, starts its initialisation, and saves and loads its settings.
The user interface is Russian.")

set(CPACK_DEBIAN_LMSIM_PACKAGE_NAME velmora-lm-sim)
set(CPACK_DEBIAN_LMSIM_DESCRIPTION
    "Local Module simulator for trying velmora
velmora-lm-sim stands in for a shop's Local Module on a loopback address, so
that velmora can be tried, shown and tested without one: it answers the status
and initialisation requests and goes from not_configured through
initialization to ready. A training and support tool, not for a shop's till.")

set(CPACK_DEBIAN_CLI_PACKAGE_NAME velmora-cli)
# Qt Core, libcurl and libsodium only, as dpkg-shlibdeps finds them: no Qt GUI or Widgets, no X.
set(CPACK_DEBIAN_CLI_PACKAGE_SUGGESTS "velmora-lm-sim, bash-completion")
set(CPACK_DEBIAN_CLI_DESCRIPTION
    "Local Modules of a chain of shops from scripts and monitoring
velmora-cli asks many Local Modules (the HTTP servers of the national
product-marking system in each shop) for their status at once, as a table or
JSON Lines; checks one as a Nagios, Icinga or Zabbix plugin, with the age of
its last synchronisation; and starts a module's initialisation from a script,
with the token and password read from files. It is the core of velmora
without its window and needs no display. Its messages are Russian.")

include(CPack)
