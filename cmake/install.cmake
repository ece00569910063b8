# Installed like a desktop application: a launcher on the search path; the program in a folder
# of its own with what it finds beside itself (the WireGuard tools under resources/macos, the
# osascript, netstat and pfctl stand-ins under tools); the desktop entry, the hicolor icons and the
# AppStream metadata, all named after the identifier. `cpack -G DEB` packs the same files.
if(NOT QUELTA_GUI)
  return()
endif()
include(GNUInstallDirs)

set(QUELTA_APP_ID app.queltavpn.desktop)
set(QUELTA_APP_DIR ${CMAKE_INSTALL_LIBEXECDIR}/queltavpn)
set(QUELTA_STAGE ${PROJECT_BINARY_DIR}/install-stage)

install(TARGETS queltavpn RUNTIME DESTINATION ${QUELTA_APP_DIR})
install(TARGETS quelta_osascript quelta_netstat quelta_pfctl RUNTIME DESTINATION ${QUELTA_APP_DIR}/tools)

# The links of the build folder, to the system's tools as the package finds them.
quelta_wireguard_links(${QUELTA_STAGE} INSTALLED_AT ${QUELTA_APP_DIR})
install(DIRECTORY ${QUELTA_STAGE}/resources DESTINATION ${QUELTA_APP_DIR})
install(PROGRAMS ${QUELTA_STAGE}/tools/wg-quick DESTINATION ${QUELTA_APP_DIR}/tools)

file(RELATIVE_PATH QUELTA_BIN_TO_APP /${CMAKE_INSTALL_BINDIR} /${QUELTA_APP_DIR})
configure_file(packaging/queltavpn.in ${QUELTA_STAGE}/queltavpn @ONLY)
install(PROGRAMS ${QUELTA_STAGE}/queltavpn DESTINATION ${CMAKE_INSTALL_BINDIR})

install(FILES packaging/${QUELTA_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
configure_file(packaging/${QUELTA_APP_ID}.metainfo.xml.in ${QUELTA_STAGE}/${QUELTA_APP_ID}.metainfo.xml
               @ONLY)
install(FILES ${QUELTA_STAGE}/${QUELTA_APP_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# The PNGs of the icon list by their hicolor size (128x128@2x is the 128 size at scale 2), and
# the drawing they are rendered from.
set(hicolor ${CMAKE_INSTALL_DATADIR}/icons/hicolor)
foreach(pair "32x32.png:32x32" "128x128.png:128x128" "128x128@2x.png:128x128@2")
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 file)
  list(GET pair 1 size)
  install(FILES icons/${file} DESTINATION ${hicolor}/${size}/apps RENAME ${QUELTA_APP_ID}.png)
endforeach()
install(FILES icons/app.svg DESTINATION ${hicolor}/scalable/apps RENAME ${QUELTA_APP_ID}.svg)

# What Debian asks of every package: the copyright file, the changelog and the manual page of
# the command, the last two compressed as dpkg does it (-9n: no name, no time stamp inside).
set(QUELTA_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/queltavpn-desktop)
install(FILES packaging/copyright DESTINATION ${QUELTA_DOC_DIR})
foreach(pair "changelog:${QUELTA_DOC_DIR}" "queltavpn.1:${CMAKE_INSTALL_MANDIR}/man1")
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 file)
  list(GET pair 1 destination)
  configure_file(packaging/${file} ${QUELTA_STAGE}/${file} COPYONLY)
  execute_process(COMMAND gzip -9n -c ${QUELTA_STAGE}/${file}
                  OUTPUT_FILE ${QUELTA_STAGE}/${file}.gz COMMAND_ERROR_IS_FATAL ANY)
  install(FILES ${QUELTA_STAGE}/${file}.gz DESTINATION ${destination})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME queltavpn-desktop)
set(CPACK_PACKAGE_VENDOR QueltaVPN)
set(CPACK_PACKAGE_CONTACT "QueltaVPN <packages@queltavpn.app>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "QueltaVPN desktop client")
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "Sign in with a 16-digit account number (no e-mail address, no name) or create"
  "an account, see until when it is paid, pick a server and connect: the client"
  "brings up a WireGuard tunnel to it, optionally behind a kill switch that blocks"
  "all other outbound traffic while the tunnel is up, and shows the traffic going"
  "each way. It lives in the system tray with one small window.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# The shared libraries from dpkg-shlibdeps; wg-quick runs wg and wireguard-go (no kernel module
# needed); the stand-ins need ifconfig for the counters, pkexec for the password dialog and nft
# for the kill switch.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "wireguard-tools, wireguard-go, net-tools, pkexec, nftables")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring")
# The package's folders are 0755 whatever the umask of the build: the install step makes them
# through mkdir, which a strict umask (077) would leave unreadable to the package's users.
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/folder-permissions.cmake)
include(CPack)
