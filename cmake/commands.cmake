# The shared state, the ten page commands and their dispatcher.
quelta_area(quelta_commands
  SOURCES
    src/commands/state.cpp
    src/commands/dispatch.cpp
    src/commands/account.cpp
    src/commands/connect.cpp
    src/commands/read.cpp
    src/ipc.cpp
  DEPS PkgConfig::SODIUM PkgConfig::GLIB Boost::json)

if(NOT BUILD_TESTING)
  return()
endif()

# The command tests run headless through dispatch_command against loopback services, a fake
# wg-quick in a private tools folder and the real osascript stand-in, first on PATH.
function(quelta_commands_test_executable NAME)
  add_executable(${NAME} tests/${NAME}.cpp)
  target_include_directories(${NAME} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${NAME} PRIVATE
    quelta_commands quelta_secret quelta_tunnel quelta_foundation
    quelta_test_loopback PkgConfig::SODIUM GTest::gtest GTest::gmock GTest::gtest_main
    quelta_options)
  target_compile_definitions(${NAME} PRIVATE QUELTA_STAND_INS_DIR="${PROJECT_BINARY_DIR}/tools")
  add_dependencies(${NAME} quelta_osascript quelta_netstat)
endfunction()

# Dispatch and argument errors: no keychain involved.
quelta_commands_test_executable(commands_dispatch_test)
quelta_discover_tests(commands_dispatch_test LABELS unit)

# Every keychain call fails: the session bus address leads nowhere.
quelta_commands_test_executable(commands_store_failure_test)
quelta_discover_tests(commands_store_failure_test LABELS unit
  PROPERTIES ENVIRONMENT "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/quelta-bus")

# The account, tunnel and server commands, each suite in a throwaway keyring of its own.
foreach(test commands_account_test commands_tunnel_test commands_servers_test)
  quelta_commands_test_executable(${test})
  quelta_discover_tests(${test} WRAPPER ${PROJECT_SOURCE_DIR}/tests/support/keyring-session
                        LABELS keyring unit PROPERTIES TIMEOUT 300)
endforeach()
