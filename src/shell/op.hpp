#pragma once

#include <expected>
#include <string>

namespace quelta::shell {

// What a window or tray operation gives back: nothing, or why it failed.
template <class T = void> using Op = std::expected<T, std::string>;

} // namespace quelta::shell
