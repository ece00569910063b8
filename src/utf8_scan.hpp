#pragma once

// Scanning the tools' output once it is valid UTF-8: white space is Unicode's, so a field or a
// trimmed text never ends inside a character.

#include <cstddef>
#include <string_view>
#include <vector>

namespace quelta {

// Length in bytes of the white-space character at the start of `text`, or 0.
std::size_t white_space_at(std::string_view text);

std::string_view trim_start(std::string_view text);
std::string_view trim(std::string_view text);

// The runs between white space.
std::vector<std::string_view> fields_of(std::string_view line);

// Lines split at line feeds, a carriage return before a line feed dropped, no empty line
// after a final line feed.
std::vector<std::string_view> lines_of(std::string_view text);

} // namespace quelta
