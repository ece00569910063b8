#include "domain.hpp"

namespace quelta {

std::string keep_ascii_digits(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      digits.push_back(c);
    }
  }
  return digits;
}

std::optional<std::string> normalize_account_number(std::string_view typed) {
  // Every byte of a non-ASCII character is outside this set, so a byte walk refuses exactly
  // what a walk over characters would.
  for (char c : typed) {
    if (!(c >= '0' && c <= '9') && c != ' ' && c != '-') {
      return std::nullopt;
    }
  }
  std::string digits = keep_ascii_digits(typed);
  if (digits.size() != 16) {
    return std::nullopt;
  }
  int sum = 0;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    int value = digits[digits.size() - 1 - i] - '0';
    if (i % 2 == 1) {
      value *= 2;
      if (value > 9) {
        value -= 9;
      }
    }
    sum += value;
  }
  if (sum % 10 != 0) {
    return std::nullopt;
  }
  return digits;
}

} // namespace quelta
