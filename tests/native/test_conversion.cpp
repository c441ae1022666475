/*
 * Checks the two text-to-number parsers of the settings code against tables of input text and
 * expected results. ParseDecimal gets base-10 cases covering blanks, signs, trailing text, missing
 * digits and saturation at the int32 limits. ParseHexPattern gets base-16 cases where a sign
 * negates modulo 2^32 and anything wider than 32 bits gives all ones.
 */
#include "src/settings/conversion.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

namespace morvantis {
namespace {

struct DecimalCase {
    std::string text;
    std::int32_t expected;
};

// "2147483648" is one past INT32_MAX and still gives INT32_MAX. Text with no digit after the
// blanks and sign, such as "-" or "+-5", gives 0.
const DecimalCase kDecimals[] = {
    {"2", 2},
    {"-1", -1},
    {"+7", 7},
    {"007", 7},
    {" \t\n\v\f\r42", 42},
    {"125kbit", 125},
    {"0x3", 0}, // base 10 stops at the x
    {"", 0},
    {"abc", 0},
    {"-", 0},
    {"+-5", 0},
    {"- 5", 0},
    {"\x80\xff"
     "5",
     0},
    {"2147483647", INT32_MAX},
    {"2147483648", INT32_MAX},
    {"-2147483648", INT32_MIN},
    {"-2147483649", INT32_MIN},
    {"123456789012345678901234567890", INT32_MAX},
    {"-123456789012345678901234567890", INT32_MIN},
};

// Google Test calls this to name a failing case by its text instead of dumping the struct's bytes.
void PrintTo(const DecimalCase& c, std::ostream* out)
{
    *out << "text \"" << c.text << "\"";
}

class ParseDecimalText : public ::testing::TestWithParam<DecimalCase> {};

TEST_P(ParseDecimalText, FollowsTheSignedStringToLongRules)
{
    EXPECT_EQ(ParseDecimal(GetParam().text.c_str()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Texts, ParseDecimalText, ::testing::ValuesIn(kDecimals));

struct HexCase {
    std::string text;
    std::uint32_t expected; // the bit pattern
};

// An optional 0x or 0X prefix is accepted after blanks and sign, and parsing stops at the first
// non-hex character, so "12zz" gives 0x12.
const HexCase kHexPatterns[] = {
    {"0x000007FF", 0x7FFu},
    {"7FF", 0x7FFu},
    {"0X7ff", 0x7FFu},
    {" 0x00000123", 0x123u},
    {"+0x10", 0x10u},
    {"12zz", 0x12u},
    {"0x7FFFFFFF", 0x7FFFFFFFu},
    // Bit 31 set: the pattern as written, not saturated.
    {"0x80000000", 0x80000000u},
    {"0x9FFFFFFF", 0x9FFFFFFFu},
    {"0xFFFFFFFF", 0xFFFFFFFFu},
    // A sign negates modulo 2^32.
    {"-1", 0xFFFFFFFFu},
    {"-0x1", 0xFFFFFFFFu},
    {"-0xFFFFFFFF", 1u},
    {"-0", 0u},
    // Wider than 32 bits, either sign.
    {"0x100000000", 0xFFFFFFFFu},
    {"-0x100000000", 0xFFFFFFFFu},
    {"fffffffffffffffffffffffffffffff", 0xFFFFFFFFu},
    // No digit.
    {"", 0u},
    {"xyz", 0u},
    {"0x", 0u},
    {"0xg", 0u},
    {"0x0x5", 0u},
    {"- 1", 0u},
};

void PrintTo(const HexCase& c, std::ostream* out)
{
    *out << "text \"" << c.text << "\"";
}

class ParseHexPatternText : public ::testing::TestWithParam<HexCase> {};

TEST_P(ParseHexPatternText, KeepsEveryThirtyTwoBitPattern)
{
    // The cast compares bit patterns whatever the signedness of the parser's return type, so
    // values from 0x80000000 upward are checked as written.
    EXPECT_EQ(static_cast<std::uint32_t>(ParseHexPattern(GetParam().text.c_str())),
              GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Texts, ParseHexPatternText, ::testing::ValuesIn(kHexPatterns));

} // namespace
} // namespace morvantis
