// No session bus at all, and no display to start one from.

#include "support/files.hpp"
#include "support/keychain_unavailable.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace quelta {
namespace {

class NoSessionBus : public ::testing::Test {
protected:
  // Both display variables are removed so that nothing can start a session bus for the calls, and
  // the test directory stays empty, so any bus socket or runtime directory under it names nothing.
  void SetUp() override {
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
  }

  testing_support::TempDir temp_{"keychain-no-bus"};
  const std::filesystem::path dir_ = temp_.path();
};

TEST_F(NoSessionBus, AddressOfABusThatIsNotThere) {
  const std::string address = "unix:path=" + (dir_ / "bus").string();
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  testing_keyring::expect_every_operation_not_available();
}

TEST_F(NoSessionBus, NoAddressAndNothingToAutolaunchFrom) {
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  // XDG_RUNTIME_DIR points at the same empty temporary directory, so no session bus socket can be
  // found there either.
  setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  testing_keyring::expect_every_operation_not_available();
}

} // namespace
} // namespace quelta
