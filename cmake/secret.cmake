# The account number in the Secret Service: the keychain layer and SecretStore.
pkg_check_modules(SECRET REQUIRED IMPORTED_TARGET libsecret-1)

quelta_area(quelta_secret
  SOURCES
    src/secret_store.cpp
    src/platform/keychain.cpp
  DEPS Boost::json PkgConfig::SECRET PkgConfig::GLIB)

if(NOT BUILD_TESTING)
  return()
endif()

# SecretStore against a fake keychain: the order of calls and the texts of every status.
quelta_test(secret_store_test
  SOURCES tests/secret_store_test.cpp
  USES quelta_secret quelta_foundation
  LABELS unit)

# Tests against a real gnome-keyring-daemon, each in a private session of its own. They are
# sanitizer-clean, so they also run with the unit tests under ASan and UBSan.
foreach(test keychain_session_test keychain_locked_test keychain_prompt_test)
  quelta_test(${test}
    SOURCES tests/${test}.cpp
    USES quelta_secret quelta_foundation
    WRAPPER ${PROJECT_SOURCE_DIR}/tests/support/keyring-session
    LABELS keyring unit
    PROPERTIES TIMEOUT 60)
endforeach()

# No session bus at all: needs nothing outside the test.
quelta_test(keychain_no_bus_test
  SOURCES tests/keychain_no_bus_test.cpp
  USES quelta_secret quelta_foundation
  LABELS unit
  PROPERTIES TIMEOUT 30)

# On a bus where nothing is started on demand, with no display to prompt on: a bus without a
# Secret Service, one whose Secret Service hangs, and daemons that the test starts, stops and
# replaces itself.
foreach(test keychain_no_service_test keychain_daemon_test)
  quelta_test(${test}
    SOURCES tests/${test}.cpp
    USES quelta_secret quelta_foundation
    WRAPPER env -u DISPLAY -u WAYLAND_DISPLAY dbus-run-session
            --config-file=${PROJECT_SOURCE_DIR}/tests/keychain_bus.conf --
    LABELS keyring unit
    PROPERTIES TIMEOUT 120)
endforeach()
