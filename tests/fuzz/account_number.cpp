// The account-number rule on any typed text. An accepted text is made only of ASCII digits,
// blanks and hyphens, and gives its sixteen digits; separators never change the answer; any
// other character refuses it; of the ten check digits after fifteen digits exactly one passes.
#include "check.hpp"

#include "domain.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <string>

namespace {

bool digit(char c) {
  return c >= '0' && c <= '9';
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  using quelta::normalize_account_number;
  const std::string_view typed = quelta::fuzz::bytes_of(data, size);
  const auto number = normalize_account_number(typed);

  std::string digits;
  bool only_allowed = true;
  for (char c : typed) {
    if (digit(c)) {
      digits += c;
    } else if (c != ' ' && c != '-') {
      only_allowed = false;
    }
  }
  FUZZ_CHECK(quelta::keep_ascii_digits(typed) == digits);
  if (number) {
    FUZZ_CHECK(only_allowed && *number == digits && number->size() == 16);
  }
  if (!only_allowed || digits.size() != 16) {
    FUZZ_CHECK(!number);
  }
  if (!only_allowed) {
    return 0;
  }

  // The bare digits, and the digits in groups of four, give the same answer.
  FUZZ_CHECK(normalize_account_number(digits) == number);
  if (digits.size() == 16) {
    const std::string grouped = digits.substr(0, 4) + " " + digits.substr(4, 4) + "-" +
                                digits.substr(8, 4) + "  " + digits.substr(12, 4) + " ";
    FUZZ_CHECK(normalize_account_number(grouped) == number);
    // Anything else in the text, a tab, a no-break space or a full-width digit, refuses it.
    for (std::string_view foreign : {"\t", "\xC2\xA0", "\xEF\xBC\x90", "+", "\xE2\x80\x93"}) {
      std::string spoiled(typed);
      spoiled.insert(typed.size() / 2, foreign);
      FUZZ_CHECK(!normalize_account_number(spoiled));
    }
  }
  if (digits.size() >= 15) {
    int passing = 0;
    for (char check = '0'; check <= '9'; ++check) {
      const std::string candidate = digits.substr(0, 15) + check;
      if (const auto n = normalize_account_number(candidate)) {
        FUZZ_CHECK(*n == candidate);
        ++passing;
      }
    }
    FUZZ_CHECK(passing == 1);
  }
  return 0;
}
