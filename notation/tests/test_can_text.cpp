// The pieces of CAN text: hex digits, identifiers and their driver form,
// SECS.USECS times.
#include "notation/can_text.h"
#include "notation/frame.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace notation {
namespace {

// Each case checks both the result and that a failed read leaves `value` at its sentinel.
TEST(Hex, ReadsOneToMaxDigitsOfEitherCase)
{
    struct Case {
        const char* text;
        std::size_t maxDigits;
        bool read;
        std::uint32_t value;
    };
    // The characters just outside '0'-'9', 'A'-'F' and 'a'-'f' probe each edge of the hex table.
    const Case cases[] = {
        {"0", 8, true, 0},
        {"7ff", 3, true, 0x7FF},
        {"7FF", 3, true, 0x7FF},
        {"aBcDeF", 8, true, 0xABCDEF},
        {"00000123", 8, true, 0x123}, // leading zeros count as digits
        {"FFFFFFFF", 8, true, 0xFFFFFFFF},
        {"", 8, false, 0},
        {"1234", 3, false, 0},      // more digits than allowed
        {"123456789", 8, false, 0}, // nine digits
        // the characters next to the digit ranges
        {"/", 2, false, 0},
        {":", 2, false, 0},
        {"@", 2, false, 0},
        {"G", 2, false, 0},
        {"`", 2, false, 0},
        {"g", 2, false, 0},
        {" 1", 2, false, 0},
        {"-1", 2, false, 0},
    };
    for (const Case& c : cases) {
        // Sentinel: any write on a failed read shows as a mismatch.
        std::uint32_t value = 0xDEADBEEF;
        EXPECT_EQ(ParseHex(c.text, c.maxDigits, value), c.read) << c.text;
        EXPECT_EQ(value, c.read ? c.value : 0xDEADBEEF) << c.text;
    }
}

TEST(Hex, WritesUpperCaseWithLeadingZeros)
{
    // Eight characters hold the longest write here, 8 hex digits.
    char out[8];
    EXPECT_EQ(std::string(out, WriteHex(out, 0x0A, 2)), "0A");
    EXPECT_EQ(std::string(out, WriteHex(out, 0xFFFFFFFF, 8)), "FFFFFFFF");
    EXPECT_EQ(std::string(out, WriteHex(out, 0x1234, 3)), "234"); // only the digits asked for
}

TEST(Identifiers, FitTheirKind)
{
    struct Case {
        std::uint32_t id;
        bool extended;
        bool fits;
        const char* written;
    };
    // Each kind's edges: 7FF fits and 800 does not, 1FFFFFFF fits and 20000000 does not; 80000000
    // is the driver's flag, not an identifier.
    const Case cases[] = {
        {0x000, false, true, "000"},          {0x005, false, true, "005"},
        {0x7FF, false, true, "7FF"},          {0x800, false, false, nullptr},
        {0x00000123, true, true, "00000123"}, {0x1FFFFFFF, true, true, "1FFFFFFF"},
        {0x20000000, true, false, nullptr},   {0x80000000, true, false, nullptr},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FitsId(c.id, c.extended), c.fits) << std::hex << c.id;
        // Cases that do not fit have no written form to check.
        if (c.written != nullptr) {
            // Exactly 8 characters, the longest identifier, so any overrun would show.
            char out[kExtendedIdDigits];
            EXPECT_EQ(std::string(out, WriteId(out, c.id, c.extended)), c.written);
        }
    }
}

TEST(Identifiers, DriverFormMarksExtendedWithBit31)
{
    struct Case {
        std::uint32_t driverId;
        std::uint32_t id;
        bool extended;
        bool fits;
    };
    // Each case is run through SplitDriverId, back through DriverId, and through a Frame with
    // SetDriverId.
    const Case cases[] = {
        {0x00000123, 0x123, false, true},
        {0x000007FF, 0x7FF, false, true},
        {0x00000800, 0x800, false, false},
        {0x80000123, 0x123, true, true},
        {0x80000800, 0x800, true, true}, // extended identifiers may be small
        {0x9FFFFFFF, 0x1FFFFFFF, true, true},
        {0xA0000000, 0x20000000, true, false},
        {0x80000000, 0, true, true},
        {0x1FFFFFFF, 0x1FFFFFFF, false, false}, // without bit 31: a standard one, too wide
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.driverId);
        const SplitId split = SplitDriverId(c.driverId);
        EXPECT_EQ(split.id, c.id);
        EXPECT_EQ(split.extended, c.extended);
        // Round trip: only bit 31 is split off, and DriverId restores it only for an extended
        // identifier, so even 0x1FFFFFFF as a standard one comes back unchanged.
        EXPECT_EQ(DriverId(c.id, c.extended), c.driverId);
        Frame frame;
        // The result follows whether it fits, while the frame's fields below match the split
        // either way.
        EXPECT_EQ(SetDriverId(frame, c.driverId), c.fits);
        EXPECT_EQ(frame.id, c.id); // kept as it came, even when too wide
        EXPECT_EQ(frame.extended, c.extended);
        EXPECT_EQ(DriverId(frame), c.driverId);
    }
}

TEST(Times, WrittenWithSixDigitsOfMicroseconds)
{
    struct Case {
        std::int64_t micros;
        const char* written;
    };
    // INT64_MIN is clamped to 0 before dividing; INT64_MAX gives 13 digits of seconds, the longest
    // time.
    const Case cases[] = {
        {0, "0.000000"},         {1, "0.000001"},
        {999999, "0.999999"},    {1000000, "1.000000"},
        {23424242, "23.424242"}, {1702300000123456, "1702300000.123456"},
        {-1, "0.000000"}, // no time before 0
        {INT64_MIN, "0.000000"}, {INT64_MAX, "9223372036854.775807"},
    };
    for (const Case& c : cases) {
        // Exactly kMaxTimeText characters, so the INT64_MAX case shows the constant is large
        // enough.
        char out[kMaxTimeText];
        EXPECT_EQ(std::string(out, WriteTime(out, c.micros)), c.written) << c.micros;
    }
}

TEST(Times, ReadAsSecondsDotMicroseconds)
{
    struct Case {
        const char* text;
        bool six;     // read with exactly six digits of microseconds
        bool upToSix; // read with up to six
        std::int64_t micros;
    };
    // Each text is read in both modes: `six` for socketcand's strict form, `upToSix` for logs.
    const Case cases[] = {
        {"23.424242", true, true, 23424242},
        {"0.000001", true, true, 1},
        {"000.000000", true, true, 0},
        {"999999999999.999999", true, true, 999999999999999999},
        {"1.5", false, true, 1500000},
        {"12", false, true, 12000000},
        {"12.", false, true, 12000000},
        {"1.1234567", false, false, 0},            // more than microseconds
        {"1.1000000", false, false, 0},            // a whole second of microseconds
        {"1000000000000.000000", false, false, 0}, // 13 digits of seconds
        {".123456", false, false, 0},
        {"", false, false, 0},
        {"1.2.3", false, false, 0},
        {"+1.000000", false, false, 0},
        {"-1.000000", false, false, 0},
        {"1.00000a", false, false, 0},
        {"1 .000000", false, false, 0},
    };
    for (const Case& c : cases) {
        // Sentinel -7 checks that a failed read leaves `micros` untouched.
        std::int64_t micros = -7;
        EXPECT_EQ(ParseTime(c.text, Fraction::Six, micros), c.six) << c.text;
        EXPECT_EQ(micros, c.six ? c.micros : -7) << c.text;
        micros = -7;
        EXPECT_EQ(ParseTime(c.text, Fraction::UpToSix, micros), c.upToSix) << c.text;
        EXPECT_EQ(micros, c.upToSix ? c.micros : -7) << c.text;
    }
}

} // namespace
} // namespace notation
