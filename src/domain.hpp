#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quelta {

// The bare sixteen digits of a typed account number, or none when the text is not one.
std::optional<std::string> normalize_account_number(std::string_view typed);

// The ASCII digits of the text, in order.
std::string keep_ascii_digits(std::string_view text);

} // namespace quelta
