# Install rules and the Debian package (CPack's DEB generator).
#
# The daemon goes where the product and its self-removal expect it,
# /Library/PrivilegedHelperTools; everything else goes where Debian 12 looks for it. The
# package's dependencies are the shared libraries of the two programs (dpkg-shlibdeps).
#
#   cpack -G DEB --config <build>/CPackConfig.cmake     (what ./run package does)
#
# ZT_DEB_FILE names the package file the build makes, for the tests.

set(ZT_PACKAGE_NAME com.zentu.pro.deploy)
set(ZT_PACKAGE_MAINTAINER "Zentu Packaging <packaging@zentu.example>"
    CACHE STRING "Maintainer field of the Debian package")

# The package carries the product version the service deploys.
file(READ ${CMAKE_SOURCE_DIR}/resources/Info.plist zt_info_plist)
if(NOT zt_info_plist MATCHES "<key>DeployVersion</key>[ \t\r\n]*<string>([0-9.]+)</string>")
  message(FATAL_ERROR "resources/Info.plist has no DeployVersion")
endif()
set(ZT_PACKAGE_VERSION ${CMAKE_MATCH_1})

set(zt_packaging ${CMAKE_SOURCE_DIR}/packaging)
set(zt_generated ${CMAKE_BINARY_DIR}/packaging)
set(zt_doc share/doc/${ZT_PACKAGE_NAME})

# Programs. A root daemon resolves its symbols at start and keeps its relocations read-only.
foreach(program com.zentu.pro.deploy deployctl zentu-launchctl zentu-launchd-system-generator
                zentu-launchd-user-generator)
  target_link_options(${program} PRIVATE -Wl,-z,relro -Wl,-z,now)
endforeach()
install(TARGETS com.zentu.pro.deploy RUNTIME DESTINATION /Library/PrivilegedHelperTools)
install(TARGETS deployctl RUNTIME DESTINATION bin)
# launchctl: the program under its own name; the maintainer scripts make /usr/bin/launchctl
# an alternative for it (where no other package has that name). The generators go where
# systemd looks for them.
install(TARGETS zentu-launchctl RUNTIME DESTINATION bin)
install(TARGETS zentu-launchd-system-generator RUNTIME DESTINATION lib/systemd/system-generators)
install(TARGETS zentu-launchd-user-generator RUNTIME DESTINATION lib/systemd/user-generators)
# The folders the deploy map writes into: a stock Debian root has none of them, and the
# product's own folders are made inside them. dpkg removes them with the package once empty.
foreach(folder "/Library/Application Support" /Library/LaunchDaemons /Library/LaunchAgents)
  install(DIRECTORY DESTINATION "${folder}")
endforeach()

# systemd, the system bus, tmpfiles. Debian 12 keeps packaged units in /lib.
install(FILES ${zt_packaging}/com.zentu.pro.deploy.service
              ${zt_packaging}/run-com.zentu.authorizations.mount DESTINATION /lib/systemd/system)
install(FILES ${zt_packaging}/com.zentu.pro.deploy.conf DESTINATION share/dbus-1/system.d)
install(FILES ${zt_packaging}/system-services/com.zentu.pro.deploy.service
        DESTINATION share/dbus-1/system-services)
install(FILES ${zt_packaging}/com.zentu.authorizations.conf DESTINATION lib/tmpfiles.d)
# The journal's explanations of the audit trail's entries (journalctl -x); systemd's trigger
# on the folder rebuilds the index.
install(FILES ${zt_packaging}/zentu-deploy.catalog DESTINATION lib/systemd/catalog)
# polkit's actions for the rights the service grants.
install(FILES ${zt_packaging}/com.zentu.pro.deploy.policy DESTINATION share/polkit-1/actions)
# Interface descriptions, one per bus interface, as the daemon prints them from its tables
# (src/service/CMakeLists.txt), so that a new interface needs no change here.
install(DIRECTORY ${ZT_INTERFACES_DIR}/ DESTINATION share/dbus-1/interfaces
        FILES_MATCHING PATTERN "*.xml")
# Filled in from deployctl's command table (src/client/CMakeLists.txt).
install(FILES ${ZT_COMPLETION_FILE} DESTINATION share/bash-completion/completions)

# Manual pages and the changelog, compressed as Debian wants them (no name, no time stamp).
configure_file(${zt_packaging}/debian/changelog.in ${zt_generated}/changelog @ONLY)
configure_file(${zt_packaging}/debian/lintian-overrides ${zt_generated}/${ZT_PACKAGE_NAME} @ONLY)
set(zt_compressed)
foreach(source IN ITEMS ${zt_packaging}/man/deployctl.1 ${zt_packaging}/man/com.zentu.pro.deploy.8
                        ${zt_packaging}/man/zentu-launchctl.1 ${zt_generated}/changelog)
  get_filename_component(name ${source} NAME)
  set(output ${zt_generated}/${name}.gz)
  add_custom_command(
    OUTPUT ${output}
    COMMAND gzip -9 -n -c ${source} > ${output}
    DEPENDS ${source}
    VERBATIM)
  list(APPEND zt_compressed ${output})
endforeach()
add_custom_target(zt_package_files ALL DEPENDS ${zt_compressed})
add_dependencies(zt_package_files zt_interfaces zt_completion)
install(FILES ${zt_generated}/deployctl.1.gz ${zt_generated}/zentu-launchctl.1.gz
        DESTINATION share/man/man1)
install(FILES ${zt_generated}/com.zentu.pro.deploy.8.gz DESTINATION share/man/man8)
install(FILES ${zt_generated}/changelog.gz ${zt_packaging}/debian/copyright DESTINATION ${zt_doc})
install(FILES ${zt_generated}/${ZT_PACKAGE_NAME} DESTINATION share/lintian/overrides)

# The package.
execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE zt_arch
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT zt_arch)
  set(zt_arch amd64)
endif()
set(ZT_DEB_FILE ${CMAKE_BINARY_DIR}/${ZT_PACKAGE_NAME}_${ZT_PACKAGE_VERSION}_${zt_arch}.deb)
set(ZT_NEXT_PACKAGE_VERSION ${ZT_PACKAGE_VERSION}+next)
set(ZT_NEXT_DEB_FILE ${CMAKE_BINARY_DIR}/${ZT_PACKAGE_NAME}_${ZT_NEXT_PACKAGE_VERSION}_${zt_arch}.deb)

# Reproducible: every time in the package (its files', its archives') is the changelog's, as
# dpkg-buildpackage sets it, unless whoever builds sets SOURCE_DATE_EPOCH; cpack reads the
# variable while it builds the archives.
execute_process(COMMAND dpkg-parsechangelog -l ${zt_generated}/changelog -STimestamp
                OUTPUT_VARIABLE zt_changelog_time OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE zt_changelog_parsed ERROR_QUIET)
if(NOT zt_changelog_parsed EQUAL 0 OR NOT zt_changelog_time MATCHES "^[0-9]+$")
  message(FATAL_ERROR "no date in ${zt_generated}/changelog (dpkg-parsechangelog from dpkg-dev)")
endif()
file(WRITE ${zt_generated}/CPackProjectConfig.cmake
     "if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})\n"
     "  set(ENV{SOURCE_DATE_EPOCH} ${zt_changelog_time})\n"
     "endif()\n")
set(CPACK_PROJECT_CONFIG_FILE ${zt_generated}/CPackProjectConfig.cmake)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${ZT_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${ZT_PACKAGE_VERSION})
set(CPACK_PACKAGE_VENDOR Zentu)
set(CPACK_PACKAGE_CONTACT ${ZT_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Zentu deployment service")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "The privileged deployment service of the Zentu desktop security product:\n"
       "a root daemon on the system bus that installs and uninstalls the product's\n"
       "components from its application bundle with progress reported to every client,\n"
       "brokers connections to local sockets for administrators, watches the Trash\n"
       "folders for the application and reports the state of the product's kernel\n"
       "extensions. deployctl is its command-line client.\n"
       "Its generators make the product's launch jobs systemd units, and its launchctl\n"
       "loads and removes them.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR})
# CPack strips the programs itself, keeping their debug information for the -dbgsym package.
set(CPACK_STRIP_FILES OFF)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${zt_arch})
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A system bus as Debian states it: the default one (dbus) or any other that provides one
# (dbus-broker).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "default-dbus-system-bus | dbus-system-bus, polkitd")
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
# The maintainer scripts, each with its own copy of the functions they share.
file(READ ${zt_packaging}/debian/functions.sh zt_script_functions)
set(zt_scripts)
foreach(script postinst prerm postrm)
  file(READ ${zt_packaging}/debian/${script} zt_script)
  string(REPLACE "#FUNCTIONS#" "${zt_script_functions}" zt_script "${zt_script}")
  file(WRITE ${zt_generated}/scripts/${script} "${zt_script}")
  file(CHMOD ${zt_generated}/scripts/${script} FILE_PERMISSIONS OWNER_READ OWNER_WRITE
       OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  list(APPEND zt_scripts ${zt_generated}/scripts/${script})
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${zt_packaging}/debian/functions.sh ${zt_packaging}/debian/postinst
             ${zt_packaging}/debian/prerm ${zt_packaging}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${zt_scripts})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Only the tree above: no source package, no component split.
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
