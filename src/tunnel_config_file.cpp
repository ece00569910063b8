/*
 * Finds the default path of the tunnel's configuration file and writes that file so it is
 * owner-only from the start. write_config makes the folders, opens with mode 600, sets 600 again
 * with fchmod, writes all the text and checks the close, turning each failing step into a tunnel
 * error with the system's text for errno.
 */
#include "tunnel_config_file.hpp"

#include "platform/fd.hpp"

#include <glib.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quelta {
namespace {

namespace fs = std::filesystem;

std::string errno_text(int error) {
  return std::generic_category().message(error);
}

// The home folder's value when the variable is set and valid UTF-8 (empty included).
std::optional<std::string> home_from(const char* name) {
  // A value that is not valid UTF-8 counts as unset, so default_config_path falls through to the
  // next variable or to ".".
  const char* value = std::getenv(name);
  if (value == nullptr || !g_utf8_validate(value, -1, nullptr)) {
    return std::nullopt;
  }
  return std::string(value);
}

} // namespace

fs::path default_config_path() {
  auto home = home_from("HOME");
  if (!home) {
    home = home_from("USERPROFILE");
  }
  return fs::path(home.value_or(".")) / ".queltavpn" / "quelta.conf";
}

Result<void> write_config(const fs::path& path, std::string_view text) {
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) {
      return std::unexpected(AppError::Tunnel("create config dir: " + ec.message()));
    }
  }
  // The 0600 here applies only when the file is created; an existing file keeps its mode through
  // open, which is why fchmod follows before any byte is written.
  platform::Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!file) {
    return std::unexpected(AppError::Tunnel("write config: " + errno_text(errno)));
  }
  if (::fchmod(file.get(), 0600) != 0) {
    return std::unexpected(AppError::Tunnel("chmod config: " + errno_text(errno)));
  }
  // write may take fewer bytes than asked: a 10-byte text written as 6 then 4 takes two passes,
  // and EINTR just retries.
  while (!text.empty()) {
    const ssize_t n = ::write(file.get(), text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(AppError::Tunnel("write config: " + errno_text(errno)));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  // The close result is checked because a write error can first show up there.
  if (!platform::close(file)) {
    return std::unexpected(AppError::Tunnel("write config: " + errno_text(errno)));
  }
  return {};
}

} // namespace quelta
