# Tunnel control: the configuration text, privileged runs of wg-quick, the controller and its
# counters, over the process layer.
quelta_area(quelta_tunnel
  SOURCES
    src/wireguard.cpp
    src/utf8_scan.cpp
    src/tunnel_config_file.cpp
    src/tunnel_counters.cpp
    src/tunnel_run.cpp
    src/tunnel.cpp
    src/platform/process.cpp
  DEPS PkgConfig::GLIB Boost::json)

if(NOT BUILD_TESTING)
  return()
endif()

quelta_test(wireguard_test
  SOURCES tests/wireguard_test.cpp
  USES quelta_tunnel quelta_foundation
  LABELS unit)

# The privileged-run and controller tests run the real osascript stand-in, first on PATH.
foreach(test tunnel_run_test tunnel_controller_test tunnel_stats_test)
  quelta_test(${test}
    SOURCES tests/${test}.cpp
    USES quelta_tunnel quelta_foundation
    LABELS unit)
  target_compile_definitions(${test} PRIVATE QUELTA_TOOLS_DIR="${PROJECT_BINARY_DIR}/tools")
  add_dependencies(${test} quelta_osascript quelta_netstat quelta_pfctl)
endforeach()

# One real WireGuard tunnel between two network namespaces; needs root and /dev/net/tun.
quelta_test(tunnel_netns_test
  SOURCES tests/tunnel_netns_test.cpp
  USES quelta_tunnel quelta_foundation
  LIBS PkgConfig::SODIUM
  LABELS netns
  # wireguard-go's control sockets live in one folder for all namespaces, and the client end is
  # always named quelta: tests that bring it up must not overlap.
  PROPERTIES RESOURCE_LOCK quelta_wireguard_interface TIMEOUT 600)
target_compile_definitions(tunnel_netns_test PRIVATE QUELTA_TOOLS_DIR="${PROJECT_BINARY_DIR}/tools")
add_dependencies(tunnel_netns_test quelta_osascript quelta_netstat quelta_pfctl)
