#pragma once

#include <string_view>

namespace quelta {

// Ends the process at once: writes the message (and ": detail" when there is one) to standard
// error and aborts. For failures the program cannot run past, never for a request's errors.
[[noreturn]] void fatal(std::string_view message, std::string_view detail = {});

} // namespace quelta
