/*
 * Turns setting texts into 32-bit values, in the manner of strtol: leading white space is skipped,
 * then one sign, then digits of the base, stopping at the first character that is not one. Parse
 * gathers the sign and a magnitude capped at kCap. ParseDecimal clamps that to the int32 range,
 * while ParseHexPattern keeps it as a 32-bit pattern that a minus sign negates modulo 2^32. Text
 * without digits, even empty text, gives 0.
 */
#include "src/settings/conversion.h"

#include <cstdint>

namespace morvantis {
namespace {

bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int DigitValue(char c, int base)
{
    // 36 marks "not a digit". It is at least any base handled here, so the check below turns it
    // into -1.
    int value = 36;
    if (c >= '0' && c <= '9') {
        value = c - '0';
    } else if (c >= 'a' && c <= 'z') {
        value = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'Z') {
        value = c - 'A' + 10;
    }
    return value < base ? value : -1;
}

struct Parsed {
    bool negative;
    std::uint64_t magnitude; // saturates at kCap
};

// 2^40 lies above every 32-bit magnitude, so capping loses nothing the callers keep. It also means
// that kCap * 16 + 15 cannot overflow 64 bits, whatever the number of digits.
constexpr std::uint64_t kCap = std::uint64_t{1} << 40;

Parsed Parse(const char* text, int base)
{
    while (IsSpace(*text)) {
        ++text;
    }
    Parsed result{false, 0};
    if (*text == '+' || *text == '-') {
        result.negative = *text == '-';
        ++text;
    }
    // A "0x" prefix counts only when a hexadecimal digit follows it;
    // otherwise the "0" is the number and the "x" ends it.
    if (base == 16 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') &&
        DigitValue(text[2], 16) >= 0) {
        text += 2;
    }
    // Stops at the first non-digit: "12abc" in base 10 gives 12, and "0x" with no hex digit after
    // it gives 0.
    for (int digit; (digit = DigitValue(*text, base)) >= 0; ++text) {
        result.magnitude = result.magnitude * base + static_cast<unsigned>(digit);
        if (result.magnitude > kCap) {
            result.magnitude = kCap;
        }
    }
    return result;
}

} // namespace

std::int32_t ParseDecimal(const char* text)
{
    const Parsed p = Parse(text, 10);
    if (p.negative) {
        // Only a magnitude of exactly 0x80000000 or less can be negated: "-2147483648" gives
        // INT32_MIN, and "-9999999999" is clamped to INT32_MIN as well.
        return p.magnitude > 0x80000000u
                   ? INT32_MIN
                   : static_cast<std::int32_t>(-static_cast<std::int64_t>(p.magnitude));
    }
    // "3000000000" clamps to INT32_MAX.
    return p.magnitude > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(p.magnitude);
}

std::int32_t ParseHexPattern(const char* text)
{
    const Parsed p = Parse(text, 16);
    // A magnitude wider than 32 bits, as in "1FFFFFFFF", becomes all ones, whatever its sign.
    std::uint32_t pattern = 0xFFFFFFFFu;
    if (p.magnitude <= 0xFFFFFFFFu) {
        pattern = static_cast<std::uint32_t>(p.magnitude);
        if (p.negative) {
            // Wraps as two's complement: "-1" gives 0xFFFFFFFF and "-0x10" gives 0xFFFFFFF0.
            pattern = 0u - pattern;
        }
    }
    return static_cast<std::int32_t>(pattern);
}

} // namespace morvantis
