/*
 * Checks normalize_account_number and keep_ascii_digits: blanks and hyphens anywhere, in any
 * number, are dropped to leave the sixteen bare digits, while a wrong check digit, fifteen or
 * seventeen digits, no digits at all, or any other character, such as a tab, a line break, a
 * no-break space, an en dash, a letter, a dot, a plus or full-width digits, gives std::nullopt.
 */
#include "domain.hpp"

#include <gtest/gtest.h>

namespace quelta {
namespace {

constexpr const char* kValid = "4539578763621486"; // Luhn-valid

TEST(AccountNumber, AcceptedSpellingsGiveTheBareDigits) {
  for (const char* typed :
       {"4539578763621486", "4539 5787 6362 1486", "4539-5787-6362-1486", "  4539 5787 6362 1486  ",
        "4-5-3-9-5-7-8-7-6-3-6-2-1-4-8-6", "--4539578763621486", "4539 -- 5787- 6362 1486-"}) {
    EXPECT_EQ(normalize_account_number(typed), kValid) << typed;
  }
  // Sixteen zeros pass as well and come back unchanged.
  EXPECT_EQ(normalize_account_number("0000000000000000"), "0000000000000000");
}

TEST(AccountNumber, RefusedInputs) {
  for (const char* typed : {
           "4539578763621487",     // check digit off by one
           "453957876362148",      // fifteen digits
           "45395787636214860",    // seventeen digits
           "", "   ", "- - -",     // no digits
           "4539\t5787 6362 1486", // tab
           "4539\n5787 6362 1486", // line break
           "4539\xC2\xA0"
           "5787 6362 1486", // no-break space
           "4539a5787636214860", "4539.5787.6362.1486", "+4539578763621486",
           "4539\xE2\x80\x93"
           "5787 6362 1486", // en dash
           "\xEF\xBC\x94\xEF\xBC\x95\xEF\xBC\x93\xEF\xBC\x99\xEF\xBC\x95\xEF\xBC\x97\xEF\xBC\x98"
           "\xEF\xBC\x97\xEF\xBC\x96\xEF\xBC\x93\xEF\xBC\x96\xEF\xBC\x92\xEF\xBC\x91\xEF\xBC\x94"
           "\xEF\xBC\x98\xEF\xBC\x96", // full-width digits
       }) {
    EXPECT_EQ(normalize_account_number(typed), std::nullopt) << typed;
  }
}

TEST(AccountNumber, KeepAsciiDigits) {
  // Letters, separators and the trailing full-width character are dropped; only ASCII 0 to 9
  // remain.
  EXPECT_EQ(keep_ascii_digits("a1-2 3\xEF\xBC\x94"), "123");
}

} // namespace
} // namespace quelta
