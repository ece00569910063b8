/*
 * Checks two text helpers: utf8_lossy keeps valid UTF-8 byte for byte, NUL included, and puts one
 * replacement character for each maximal invalid subpart, while starts_with_ignoring_case folds
 * ASCII letters only and compares every other byte, NUL and non-ASCII included, as it stands.
 */
#include "text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quelta {
namespace {

const std::string kBad = "\xEF\xBF\xBD"; // U+FFFD

// A sequence cut short after a valid prefix costs one replacement, while a byte that can start no
// valid sequence at that point costs one of its own, so the expected count follows the invalid
// bytes.
TEST(Utf8Lossy, OneReplacementPerMaximalInvalidSubpart) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  for (const Case& c : {
           Case{"Z\xC3\xBCrich \xE2\x82\xAC \xF0\x9F\x98\x80",
                "Z\xC3\xBCrich \xE2\x82\xAC \xF0\x9F\x98\x80"},
           Case{std::string("a\0b", 3), std::string("a\0b", 3)}, // NUL is valid text
           Case{"\xE2\x82", kBad},                               // cut short: one subpart
           Case{"\xF0\x9F\x98x", kBad + "x"},
           Case{"\xED\xA0\x80", kBad + kBad + kBad},            // surrogate: no valid prefix
           Case{"\xC0\xAF", kBad + kBad},                       // overlong
           Case{"\xF4\x90\x80\x80", kBad + kBad + kBad + kBad}, // above U+10FFFF
           Case{"\xFF\x80", kBad + kBad},
       }) {
    EXPECT_EQ(utf8_lossy(c.bytes), c.text) << c.bytes;
  }
}

TEST(StartsWithIgnoringCase, AsciiLettersOnly) {
  EXPECT_TRUE(starts_with_ignoring_case("<!DOCTYPE html>", "<!doctype html"));
  EXPECT_TRUE(starts_with_ignoring_case("Location: /x", "location:"));
  EXPECT_TRUE(starts_with_ignoring_case("", ""));
  EXPECT_FALSE(starts_with_ignoring_case("<htm", "<html"));
  EXPECT_FALSE(starts_with_ignoring_case(std::string("loca\0tion:", 10), "location:"));
  EXPECT_FALSE(starts_with_ignoring_case("\xC3\x9C", "\xC3\xBC")); // no folding beyond ASCII
}

} // namespace
} // namespace quelta
