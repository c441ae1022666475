// The pieces every CAN text is made of: hex digits, identifiers of 11 or
// 29 bits (and the driver's form of them, bit 31 marking an extended one),
// and times as SECS.USECS. cansend's and candump's notation (frame.h) and
// the socketcand messages are written and read with these.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace notation {

inline constexpr std::uint32_t kStandardIdMask = 0x7FF;
inline constexpr std::uint32_t kExtendedIdMask = 0x1FFFFFFF;
// The digits an identifier is written with: 3 for a standard one, 8 for
// an extended one.
inline constexpr std::size_t kStandardIdDigits = 3;
inline constexpr std::size_t kExtendedIdDigits = 8;
// The driver's mark of an extended identifier, bit 31 (its
// NCD_EXTENDED_ID); the identifier itself is in the bits below.
inline constexpr std::uint32_t kDriverExtendedFlag = 0x80000000u;

// A hex digit's value, either case; -1 for any other character.
inline int HexValue(char c);

// 1 to `maxDigits` hex digits, either case, nothing else; `value` is
// written only when the text is one.
inline bool ParseHex(std::string_view text, std::size_t maxDigits, std::uint32_t& value);

// `value`'s lowest `digits` hex digits, upper case with leading zeros;
// returns the end of what was written.
inline char* WriteHex(char* out, std::uint32_t value, int digits);

// Whether a CAN bus carries `id` as an identifier of that kind: at most 7FF
// for a standard one, 1FFFFFFF for an extended one.
bool FitsId(std::uint32_t id, bool extended);

// The identifier as can-utils write it: 3 or 8 hex digits.
char* WriteId(char* out, std::uint32_t id, bool extended);

// The identifier in the driver's form, bit 31 set for an extended one.
std::uint32_t DriverId(std::uint32_t id, bool extended);

// An identifier in the driver's form split into its kind and its bits;
// nothing is masked, so FitsId tells whether a bus can carry it.
struct SplitId {
    std::uint32_t id = 0;
    bool extended = false;
};
SplitId SplitDriverId(std::uint32_t driverId);

// The longest time WriteTime writes: 13 digits of seconds (as many as
// 64 bits of microseconds hold), '.', 6 digits.
inline constexpr std::size_t kMaxTimeText = 13 + 1 + 6;

// `micros` as SECS.USECS, always six digits of microseconds; a time
// before 0 is written as 0.000000. Returns the end of what was written.
char* WriteTime(char* out, std::int64_t micros);

// A number in decimal, without leading zeros; returns the end.
char* WriteDecimal(char* out, std::uint64_t value);

// How many digits of microseconds a time read has: socketcand writes
// exactly six after the dot; candump -L logs from other tools may have
// fewer, or no dot at all.
enum class Fraction { Six, UpToSix };

// Reads SECS.USECS: 1 to 12 digits of seconds, then the fraction as
// `fraction` says. `micros` is written only when the text is a time.
bool ParseTime(std::string_view text, Fraction fraction, std::int64_t& micros);

// The daemon and the driver's network thread read and write hex for every
// frame, so the hex functions are inline.
namespace detail {

constexpr std::array<std::int8_t, 256> MakeHexValues()
{
    std::array<std::int8_t, 256> values{};
    for (std::size_t c = 0; c < values.size(); ++c) {
        values[c] = -1;
    }
    for (int d = 0; d < 10; ++d) {
        values[static_cast<std::size_t>('0' + d)] = static_cast<std::int8_t>(d);
    }
    for (int d = 0; d < 6; ++d) {
        values[static_cast<std::size_t>('a' + d)] = static_cast<std::int8_t>(10 + d);
        values[static_cast<std::size_t>('A' + d)] = static_cast<std::int8_t>(10 + d);
    }
    return values;
}

inline constexpr std::array<std::int8_t, 256> kHexValues = MakeHexValues();
inline constexpr char kHexDigits[] = "0123456789ABCDEF";

} // namespace detail

inline int HexValue(char c)
{
    return detail::kHexValues[static_cast<unsigned char>(c)];
}

inline bool ParseHex(std::string_view text, std::size_t maxDigits, std::uint32_t& value)
{
    if (text.empty() || text.size() > maxDigits) {
        return false;
    }
    std::uint32_t result = 0;
    for (const char c : text) {
        const int digit = HexValue(c);
        if (digit < 0) {
            return false;
        }
        result = result << 4 | static_cast<std::uint32_t>(digit);
    }
    value = result;
    return true;
}

inline char* WriteHex(char* out, std::uint32_t value, int digits)
{
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
        *out++ = detail::kHexDigits[(value >> shift) & 0xF];
    }
    return out;
}

} // namespace notation
