/*
 * Implements the non-inline CAN text pieces: identifier range checks, conversion to and from the
 * driver's bit-31 form, and SECS.USECS times in decimal. Writers fill caller buffers and return
 * the end. ParseTime validates the whole text before it stores anything.
 */
#include "notation/can_text.h"

namespace notation {
namespace {

constexpr std::int64_t kMicrosPerSecond = 1000000;
constexpr std::size_t kFractionDigits = 6;
// Twelve digits of seconds, and six of microseconds, stay far inside 64 bits.
constexpr std::size_t kMaxSecondsDigits = 12;

// True for empty text, so callers check emptiness themselves; ParseTime allows an empty fraction
// as zero.
bool AllDecimal(std::string_view text)
{
    return text.find_first_not_of("0123456789") == std::string_view::npos;
}

// No overflow check: callers keep the text to at most 12 digits of seconds or 6 of fraction.
std::int64_t DecimalValue(std::string_view digits)
{
    std::int64_t value = 0;
    for (const char c : digits) {
        value = value * 10 + (c - '0');
    }
    return value;
}

} // namespace

bool FitsId(std::uint32_t id, bool extended)
{
    return id <= (extended ? kExtendedIdMask : kStandardIdMask);
}

char* WriteId(char* out, std::uint32_t id, bool extended)
{
    return WriteHex(out, id, static_cast<int>(extended ? kExtendedIdDigits : kStandardIdDigits));
}

std::uint32_t DriverId(std::uint32_t id, bool extended)
{
    return extended ? (id | kDriverExtendedFlag) : id;
}

SplitId SplitDriverId(std::uint32_t driverId)
{
    return {driverId & ~kDriverExtendedFlag, (driverId & kDriverExtendedFlag) != 0};
}

char* WriteDecimal(char* out, std::uint64_t value)
{
    // Twenty digits hold the largest 64-bit value; do-while writes "0" for zero.
    char digits[20];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0) {
        *out++ = digits[--n];
    }
    return out;
}

char* WriteTime(char* out, std::int64_t micros)
{
    if (micros < 0) {
        micros = 0;
    }
    // Example: 23424242 gives seconds 23 and fraction 424242, written "23.424242".
    auto fraction = static_cast<std::uint32_t>(micros % kMicrosPerSecond);
    out = WriteDecimal(out, static_cast<std::uint64_t>(micros / kMicrosPerSecond));
    *out++ = '.';
    // Filled from the right so leading zeros stay: a fraction of 1 becomes "000001".
    for (int i = static_cast<int>(kFractionDigits) - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + fraction % 10);
        fraction /= 10;
    }
    return out + kFractionDigits;
}

bool ParseTime(std::string_view text, Fraction fraction, std::int64_t& micros)
{
    const std::size_t dot = text.find('.');
    const std::string_view seconds = text.substr(0, dot);
    const std::string_view digits =
        dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
    // Six needs a dot and exactly six digits; UpToSix takes zero to six, with or without a dot, so
    // "12." and "12" read as 12 seconds.
    const bool fractionFits = fraction == Fraction::Six ? dot != std::string_view::npos &&
                                                              digits.size() == kFractionDigits
                                                        : digits.size() <= kFractionDigits;
    if (seconds.empty() || seconds.size() > kMaxSecondsDigits || !fractionFits ||
        !AllDecimal(seconds) || !AllDecimal(digits)) {
        return false;
    }
    std::int64_t fractionValue = DecimalValue(digits);
    // Scales a short fraction up to microseconds: "1.5" gives 5, then 500000, for 1500000 in all.
    for (std::size_t i = digits.size(); i < kFractionDigits; ++i) {
        fractionValue *= 10;
    }
    micros = DecimalValue(seconds) * kMicrosPerSecond + fractionValue;
    return true;
}

} // namespace notation
