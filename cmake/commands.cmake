# The shared state, the ten page commands and their dispatcher.
quelta_area(quelta_commands
  SOURCES
    src/commands/state.cpp
    src/commands/dispatch.cpp
    src/commands/account.cpp
    src/commands/connect.cpp
    src/commands/read.cpp
  DEPS PkgConfig::SODIUM PkgConfig::GLIB Boost::json)

if(NOT BUILD_TESTING)
  return()
endif()

# The command tests run headless through dispatch_command against loopback services, a fake
# wg-quick in a private tools folder and the real osascript stand-in, first on PATH.
set(QUELTA_COMMANDS_TEST_LINKS
  USES quelta_commands quelta_ipc quelta_secret quelta_tunnel quelta_foundation
  LIBS quelta_test_loopback PkgConfig::SODIUM)

# Dispatch and argument errors: no keychain involved.
quelta_test(commands_dispatch_test
  SOURCES tests/commands_dispatch_test.cpp
  ${QUELTA_COMMANDS_TEST_LINKS}
  LABELS unit)

# Every keychain call fails: the session bus address leads nowhere.
quelta_test(commands_store_failure_test
  SOURCES tests/commands_store_failure_test.cpp
  ${QUELTA_COMMANDS_TEST_LINKS}
  LABELS unit
  PROPERTIES ENVIRONMENT "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/quelta-bus")

# The account, tunnel and server commands, each suite in a throwaway keyring of its own.
foreach(test commands_account_test commands_tunnel_test commands_servers_test)
  quelta_test(${test}
    SOURCES tests/${test}.cpp
    ${QUELTA_COMMANDS_TEST_LINKS}
    WRAPPER ${PROJECT_SOURCE_DIR}/tests/support/keyring-session
    LABELS keyring unit
    PROPERTIES TIMEOUT 300)
endforeach()

foreach(test commands_dispatch_test commands_store_failure_test commands_account_test
             commands_tunnel_test commands_servers_test)
  target_compile_definitions(${test} PRIVATE QUELTA_STAND_INS_DIR="${PROJECT_BINARY_DIR}/tools")
  add_dependencies(${test} quelta_osascript quelta_netstat)
endforeach()
