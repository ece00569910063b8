# The desktop shell on GTK 3 + WebKitGTK 4.1, the program, the build-time asset packer, the demo
# services, and the GUI and end-to-end tests that run under Xvfb.
if(NOT QUELTA_GUI)
  return()
endif()

pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(PIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)

# Inputs of the embedded data: the page's build output and the icons.
set(QUELTA_WEB_DIST ${PROJECT_SOURCE_DIR}/web/dist CACHE PATH "The page's build output")
set(QUELTA_ICONS_DIR ${PROJECT_SOURCE_DIR}/icons CACHE PATH "Application and tray icons")

add_executable(quelta_pack_assets tools/pack_assets/main.cpp)
target_link_libraries(quelta_pack_assets PRIVATE PkgConfig::BROTLIENC PkgConfig::PIXBUF
                                                 PkgConfig::SODIUM quelta_options)
set_target_properties(quelta_pack_assets PROPERTIES OUTPUT_NAME pack_assets
                      RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tools)

set(QUELTA_EMBEDDED_CPP ${PROJECT_BINARY_DIR}/generated/embedded_assets.cpp)
file(GLOB QUELTA_WEB_FILES CONFIGURE_DEPENDS ${QUELTA_WEB_DIST}/*.html
     ${QUELTA_WEB_DIST}/assets/*)
set(QUELTA_ICON_FILES ${QUELTA_ICONS_DIR}/tray-idle.png ${QUELTA_ICONS_DIR}/tray-pulse-dark.png
                      ${QUELTA_ICONS_DIR}/tray-pulse-light.png ${QUELTA_ICONS_DIR}/32x32.png)
# Missing inputs are reported by the packer by name; depending on them would stop the build
# earlier with a less helpful message.
set(QUELTA_EMBEDDED_DEPENDS quelta_pack_assets ${PROJECT_SOURCE_DIR}/src/shell/bridge.js)
foreach(f ${QUELTA_WEB_FILES} ${QUELTA_ICON_FILES})
  if(EXISTS ${f})
    list(APPEND QUELTA_EMBEDDED_DEPENDS ${f})
  endif()
endforeach()
add_custom_command(
  OUTPUT ${QUELTA_EMBEDDED_CPP}
  COMMAND quelta_pack_assets
    --dist ${QUELTA_WEB_DIST}
    --bridge ${PROJECT_SOURCE_DIR}/src/shell/bridge.js
    --tray-idle ${QUELTA_ICONS_DIR}/tray-idle.png
    --tray-dim ${QUELTA_ICONS_DIR}/tray-pulse-dark.png
    --tray-bright ${QUELTA_ICONS_DIR}/tray-pulse-light.png
    --window-icon ${QUELTA_ICONS_DIR}/32x32.png
    --out ${QUELTA_EMBEDDED_CPP}
  DEPENDS ${QUELTA_EMBEDDED_DEPENDS}
  COMMENT "Packing the page and the icons"
  VERBATIM)

# What the shell is started with and the rules it answers the page by, with no display: the
# embedded files and how they are served, the page-call bridge, the permission table and the
# generated configuration.
quelta_area(quelta_shell_core
  SOURCES
    src/shell/assets.cpp
    src/shell/bridge.cpp
    src/shell/context.cpp
    src/shell/embedded_web.cpp
    src/shell/permissions.cpp
    ${QUELTA_EMBEDDED_CPP}
  DEPS PkgConfig::BROTLIDEC PkgConfig::GLIB Boost::json)

# The shell on the desktop: the application and its main loop, the window, the tray, the asset
# scheme and the replies to the page.
quelta_area(quelta_shell_gtk
  SOURCES
    src/shell/application.cpp
    src/shell/main_thread.cpp
    src/shell/reply.cpp
    src/shell/scheme.cpp
    src/shell/tray.cpp
    src/shell/tray_sni.cpp
    src/shell/tray_xembed.cpp
    src/shell/window.cpp
  DEPS PkgConfig::GTK PkgConfig::WEBKIT PkgConfig::X11 Boost::json)

# Start-up and what the program adds to the shell: the command host, the tray's handlers and
# animation, the window's placement.
quelta_area(quelta_app
  SOURCES src/app.cpp
  DEPS Boost::json PkgConfig::GLIB)

add_executable(queltavpn src/main.cpp)
target_link_libraries(queltavpn PRIVATE quelta quelta_options)
target_include_directories(queltavpn PRIVATE ${PROJECT_SOURCE_DIR}/src)
set_target_properties(queltavpn PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
foreach(tool quelta_osascript quelta_netstat)
  if(TARGET ${tool})
    add_dependencies(queltavpn ${tool})
  endif()
endforeach()

if(NOT BUILD_TESTING)
  return()
endif()

# Loopback accounts and relay services for `dev run` and the end-to-end tests.
if(NOT TARGET PkgConfig::HTTPLIB)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()
# They hand out account numbers by the program's own rule (src/domain.cpp).
add_executable(quelta_demo_services tools/demo-services/main.cpp tools/demo-services/services.cpp
               tools/demo-services/store.cpp src/domain.cpp)
target_include_directories(quelta_demo_services PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(quelta_demo_services PRIVATE PkgConfig::HTTPLIB PkgConfig::SODIUM Boost::json
                                                   Threads::Threads quelta_options)
set_target_properties(quelta_demo_services PROPERTIES OUTPUT_NAME demo-services
                      RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tools)

# ---- tests ---------------------------------------------------------------------------------

# Serving rules and permissions, on fixture tables: no display needed.
quelta_test(shell_assets_test
  SOURCES tests/shell_assets_test.cpp
  USES quelta_shell_core quelta_ipc quelta_foundation
  LIBS PkgConfig::BROTLIENC
  LABELS unit)
quelta_test(shell_permissions_test
  SOURCES tests/shell_permissions_test.cpp
  USES quelta_shell_core quelta_ipc quelta_foundation
  LABELS unit)
quelta_test(shell_rendering_test
  SOURCES tests/shell_rendering_test.cpp
  USES quelta_shell_core quelta_ipc quelta_foundation
  LABELS unit)

# GUI tests: a private X display with a window manager and a tray host, a private D-Bus
# session and keyring, and the demo services.
set(QUELTA_GUI_SESSION ${PROJECT_SOURCE_DIR}/tests/gui/gui-session)
set(QUELTA_RUN_DEMO ${PROJECT_SOURCE_DIR}/tools/run-demo)

add_executable(shell_gui_test tests/gui/shell_gui_test.cpp)
target_include_directories(shell_gui_test PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(shell_gui_test PRIVATE quelta GTest::gtest quelta_options)
add_dependencies(shell_gui_test quelta_demo_services)
# The program's main lists its cases only once the shell runs, so listing needs the session too.
quelta_discover_tests(shell_gui_test
  WRAPPER ${QUELTA_GUI_SESSION} ${QUELTA_RUN_DEMO} ${PROJECT_BINARY_DIR}
  LABELS gui
  PROPERTIES TIMEOUT 240 ENVIRONMENT "QUELTA_ARTIFACTS_DIR=${PROJECT_BINARY_DIR}/artifacts")

# The menu's Quit ends the real program with exit code 0.
add_test(NAME shell_quit_test
  COMMAND ${QUELTA_GUI_SESSION} ${QUELTA_RUN_DEMO} ${PROJECT_BINARY_DIR}
          ${PROJECT_SOURCE_DIR}/tests/gui/quit-test $<TARGET_FILE:queltavpn>)
set_tests_properties(shell_quit_test PROPERTIES LABELS gui TIMEOUT 120)

# End to end: the whole program against the demo services, driven by keyboard.
add_test(NAME e2e_login_test
  COMMAND ${QUELTA_GUI_SESSION} ${QUELTA_RUN_DEMO} ${PROJECT_BINARY_DIR}
          ${PROJECT_SOURCE_DIR}/tests/e2e/login-test ${PROJECT_BINARY_DIR})
set_tests_properties(e2e_login_test PROPERTIES LABELS e2e TIMEOUT 180)

# The tray's StatusNotifierItem against a fake watcher on a private session bus; no display.
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
add_executable(fake_sni_watcher tests/support/fake_sni_watcher.cpp)
target_include_directories(fake_sni_watcher PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(fake_sni_watcher PRIVATE PkgConfig::GIO)
set_target_properties(fake_sni_watcher PROPERTIES OUTPUT_NAME fake-sni-watcher
                      RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tools)
add_executable(tray_sni_test tests/gui/tray_sni_test.cpp src/shell/tray_sni.cpp)
target_include_directories(tray_sni_test PRIVATE ${PROJECT_SOURCE_DIR}/src
                                                 ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(tray_sni_test PRIVATE PkgConfig::PIXBUF PkgConfig::GIO GTest::gtest
                                            GTest::gtest_main)
target_compile_definitions(tray_sni_test PRIVATE
  FAKE_SNI_WATCHER="$<TARGET_FILE:fake_sni_watcher>")
add_dependencies(tray_sni_test fake_sni_watcher)
add_test(NAME tray_sni_test COMMAND dbus-run-session -- $<TARGET_FILE:tray_sni_test>)
set_tests_properties(tray_sni_test PROPERTIES LABELS unit TIMEOUT 60)

# Placement arithmetic and the animation's rules; no display needed.
quelta_test(shell_app_test
  SOURCES tests/shell_app_test.cpp
  USES quelta_app quelta_shell_gtk quelta_shell_core quelta_commands quelta_ipc quelta_secret
       quelta_tunnel quelta_foundation
  LABELS unit)

# The demo services as the program's own clients see them.
quelta_test(demo_services_test
  SOURCES tests/demo_services_test.cpp
  USES quelta_tunnel quelta_foundation
  LABELS unit)
target_compile_definitions(demo_services_test PRIVATE
  QUELTA_DEMO_SERVICES="$<TARGET_FILE:quelta_demo_services>")
add_dependencies(demo_services_test quelta_demo_services)
# `run-demo --peer` refuses any namespace it cannot tell apart from the machine's own.
add_test(NAME demo_peer_guard_test
  COMMAND ${PROJECT_SOURCE_DIR}/tests/demo-peer-guard-test ${PROJECT_BINARY_DIR})
set_tests_properties(demo_peer_guard_test PROPERTIES LABELS unit TIMEOUT 60)

# Start-up without a display is fatal: the message with its reason, then an abort.
add_test(NAME shell_no_display_test
  COMMAND sh -c [[
out=$(env -u DISPLAY -u WAYLAND_DISPLAY "$1" 2>&1 </dev/null)
status=$?
echo "status $status: $out"
[ "$status" -eq 134 ] && [ "$out" = "error while running QueltaVPN desktop: cannot open display" ]
]] sh $<TARGET_FILE:queltavpn>)
set_tests_properties(shell_no_display_test PROPERTIES LABELS unit TIMEOUT 60)

# The installed program and the Debian package.
add_test(NAME install_test COMMAND ${PROJECT_SOURCE_DIR}/tests/install/install-test ${PROJECT_BINARY_DIR})
set_tests_properties(install_test PROPERTIES LABELS install TIMEOUT 300)

# The tray where users are: as a StatusNotifierItem for a watcher, in the XEmbed host where no
# watcher runs, no tray at all; and one instance per session.
set(QUELTA_FAKE_WATCHER $<TARGET_FILE:fake_sni_watcher>)
add_executable(tray_sni_gui_test tests/gui/tray_sni_gui_test.cpp)
target_include_directories(tray_sni_gui_test PRIVATE ${PROJECT_SOURCE_DIR}/src
                                                     ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(tray_sni_gui_test PRIVATE quelta GTest::gtest)
target_compile_definitions(tray_sni_gui_test PRIVATE FAKE_SNI_WATCHER="${QUELTA_FAKE_WATCHER}")
add_dependencies(tray_sni_gui_test quelta_demo_services fake_sni_watcher)
add_test(NAME tray_sni_gui_test
  COMMAND ${QUELTA_GUI_SESSION} ${QUELTA_RUN_DEMO} ${PROJECT_BINARY_DIR}
          $<TARGET_FILE:tray_sni_gui_test>)
set_tests_properties(tray_sni_gui_test PROPERTIES LABELS gui TIMEOUT 180)
add_test(NAME tray_sni_quit_test
  COMMAND ${QUELTA_GUI_SESSION} ${QUELTA_RUN_DEMO} ${PROJECT_BINARY_DIR}
          ${PROJECT_SOURCE_DIR}/tests/gui/tray-sni-test $<TARGET_FILE:queltavpn>
          ${QUELTA_FAKE_WATCHER})
set_tests_properties(tray_sni_quit_test PROPERTIES LABELS gui TIMEOUT 120)
add_test(NAME tray_none_test
  COMMAND ${QUELTA_GUI_SESSION} ${QUELTA_RUN_DEMO} ${PROJECT_BINARY_DIR}
          ${PROJECT_SOURCE_DIR}/tests/gui/no-tray-test $<TARGET_FILE:queltavpn>)
set_tests_properties(tray_none_test PROPERTIES LABELS gui TIMEOUT 120
  ENVIRONMENT "GUI_SESSION_NO_TRAY=1")
add_test(NAME shell_second_start_test
  COMMAND ${QUELTA_GUI_SESSION} ${QUELTA_RUN_DEMO} ${PROJECT_BINARY_DIR}
          ${PROJECT_SOURCE_DIR}/tests/gui/second-start-test $<TARGET_FILE:queltavpn>)
set_tests_properties(shell_second_start_test PROPERTIES LABELS gui TIMEOUT 120)

# The window is never lost: the only tray going away while it is hidden, a watcher that shows
# nothing, closing the window with and without a tray, a first instance that does not answer,
# and placement under Weston's XWayland window manager (headless, in a private runtime folder).
foreach(mode xembed watcher no-host)
  add_test(NAME tray_loss_${mode}_test
    COMMAND ${QUELTA_GUI_SESSION} ${QUELTA_RUN_DEMO} ${PROJECT_BINARY_DIR}
            ${PROJECT_SOURCE_DIR}/tests/gui/tray-loss-test ${mode} $<TARGET_FILE:queltavpn>
            ${QUELTA_FAKE_WATCHER})
  set_tests_properties(tray_loss_${mode}_test PROPERTIES LABELS gui TIMEOUT 120
    ENVIRONMENT "GUI_SESSION_NO_TRAY=1")
endforeach()
add_test(NAME shell_close_tray_test
  COMMAND ${QUELTA_GUI_SESSION} ${QUELTA_RUN_DEMO} ${PROJECT_BINARY_DIR}
          ${PROJECT_SOURCE_DIR}/tests/gui/close-test tray $<TARGET_FILE:queltavpn>)
add_test(NAME shell_close_no_tray_test
  COMMAND ${QUELTA_GUI_SESSION} ${QUELTA_RUN_DEMO} ${PROJECT_BINARY_DIR}
          ${PROJECT_SOURCE_DIR}/tests/gui/close-test no-tray $<TARGET_FILE:queltavpn>)
set_tests_properties(shell_close_tray_test shell_close_no_tray_test PROPERTIES LABELS gui
  TIMEOUT 120)
set_tests_properties(shell_close_no_tray_test PROPERTIES ENVIRONMENT "GUI_SESSION_NO_TRAY=1")
add_test(NAME shell_frozen_first_test
  COMMAND ${QUELTA_GUI_SESSION} ${QUELTA_RUN_DEMO} ${PROJECT_BINARY_DIR}
          ${PROJECT_SOURCE_DIR}/tests/gui/frozen-first-test $<TARGET_FILE:queltavpn>)
set_tests_properties(shell_frozen_first_test PROPERTIES LABELS gui TIMEOUT 120)
add_test(NAME shell_weston_placement_test
  COMMAND ${PROJECT_SOURCE_DIR}/tests/support/keyring-session
          ${PROJECT_SOURCE_DIR}/tests/gui/weston-placement-test $<TARGET_FILE:queltavpn>)
set_tests_properties(shell_weston_placement_test PROPERTIES LABELS gui TIMEOUT 120)

# End to end through the whole flow, with a real WireGuard peer, inside namespaces of its own
# (their own /run/wireguard too, so they meet no other tunnel test).
add_test(NAME e2e_flow_test
  COMMAND ${PROJECT_SOURCE_DIR}/tools/demo-netns ${QUELTA_GUI_SESSION}
          ${QUELTA_RUN_DEMO} --peer ${PROJECT_BINARY_DIR}
          ${PROJECT_SOURCE_DIR}/tests/e2e/flow-test ${PROJECT_BINARY_DIR})
set_tests_properties(e2e_flow_test PROPERTIES LABELS e2e TIMEOUT 300)

# `./dev run` itself, twice, with a scratch session; it makes its own namespaces.
add_test(NAME e2e_dev_run_test
  COMMAND ${QUELTA_GUI_SESSION} ${PROJECT_SOURCE_DIR}/tests/e2e/dev-run-test ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
set_tests_properties(e2e_dev_run_test PROPERTIES LABELS e2e TIMEOUT 600)
# Keyboard-driven runs of the whole program wait on the page: with other desktop sessions
# beside them on a loaded machine their steps overtake the page, so they run alone.
set_tests_properties(e2e_login_test e2e_flow_test e2e_dev_run_test PROPERTIES RUN_SERIAL TRUE)
