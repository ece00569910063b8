#pragma once

// Where the tunnel's configuration file lives and how it is written: it holds the private key,
// so nobody but its owner may read it at any moment.

#include "error.hpp"

#include <filesystem>
#include <string_view>

namespace quelta {

// ".queltavpn/quelta.conf" under HOME, else USERPROFILE (each when set and valid UTF-8, empty
// included), else the working folder.
std::filesystem::path default_config_path();

// Writes the whole text to `path`, its folders made first, in a file that has mode 600 before
// any of the text is in it.
Result<void> write_config(const std::filesystem::path& path, std::string_view text);

} // namespace quelta
