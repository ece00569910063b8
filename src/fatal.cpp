/*
 * Reports an unrecoverable failure on standard error and aborts; %.*s prints each string_view by
 * its length, since neither needs a terminating null.
 */
#include "fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace quelta {

void fatal(std::string_view message, std::string_view detail) {
  if (detail.empty()) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  } else {
    std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(message.size()), message.data(),
                 static_cast<int>(detail.size()), detail.data());
  }
  std::abort();
}

} // namespace quelta
