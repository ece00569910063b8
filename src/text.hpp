#pragma once

// Text helpers shared by modules that turn outside bytes into UTF-8 text.

#include <string>
#include <string_view>

namespace quelta {

// The bytes as UTF-8: every invalid sequence (each maximal invalid subpart, as Unicode
// recommends) becomes one U+FFFD; valid text, NUL included, stays as it is.
std::string utf8_lossy(std::string_view bytes);

// Whether `text` starts with `prefix`, ASCII letters compared without case.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix);

} // namespace quelta
