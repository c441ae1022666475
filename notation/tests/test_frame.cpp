// The frame notation: what cansend's notation accepts, what it turns away,
// the candump lines printed from it, and candump -L log lines.
#include "notation/frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <vector>

namespace notation {
namespace {

// Builds the expected frame directly, without the parser under test. Bytes fill data from the
// front, and length is set separately, so a remote frame can carry a length code with no bytes.
Frame MakeFrame(std::uint32_t id, bool extended, bool remote, std::vector<std::uint8_t> bytes,
                std::uint8_t length)
{
    Frame f;
    f.id = id;
    f.extended = extended;
    f.remote = remote;
    f.length = length;
    std::copy(bytes.begin(), bytes.end(), f.data.begin());
    return f;
}

struct Accepted {
    const char* text;
    Frame expected;
};

// Lower-case hex and stray '.' separators between bytes are read. The digit count picks the kind,
// so 00000123 is extended even though 0x123 fits 11 bits. After R or r, one digit is the length
// code, as in 12345678#r8, which has length 8 and no bytes.
const Accepted kAccepted[] = {
    {"123#112233", MakeFrame(0x123, false, false, {0x11, 0x22, 0x33}, 3)},
    {"7ff#de.ad.BE.ef", MakeFrame(0x7FF, false, false, {0xDE, 0xAD, 0xBE, 0xEF}, 4)},
    {"000#", MakeFrame(0, false, false, {}, 0)},
    {"1FFFFFFF#0102030405060708", MakeFrame(0x1FFFFFFF, true, false, {1, 2, 3, 4, 5, 6, 7, 8}, 8)},
    {"00000123#11", MakeFrame(0x123, true, false, {0x11}, 1)},
    {"456#R", MakeFrame(0x456, false, true, {}, 0)},
    {"12345678#r8", MakeFrame(0x12345678, true, true, {}, 8)},
    {"123#.11..22.", MakeFrame(0x123, false, false, {0x11, 0x22}, 2)},
};

// gtest finds this by argument-dependent lookup and shows a failing parameter by its text rather
// than the struct's raw bytes.
void PrintTo(const Accepted& c, std::ostream* out)
{
    *out << c.text;
}

class FrameAccepted : public ::testing::TestWithParam<Accepted> {};

TEST_P(FrameAccepted, ReadsWhatCansendWrites)
{
    std::string error;
    const std::optional<Frame> parsed = ParseFrame(GetParam().text, error);
    ASSERT_TRUE(parsed) << error;
    EXPECT_EQ(*parsed, GetParam().expected);
    // The notation printed for a frame reads back as the same frame.
    EXPECT_EQ(ParseFrame(CansendText(*parsed), error), parsed);
}

INSTANTIATE_TEST_SUITE_P(FrameNotation, FrameAccepted, ::testing::ValuesIn(kAccepted));

// An identifier must be exactly 3 or 8 hex digits, within 0x7FF or 0x1FFFFFFF. Data must be whole
// bytes, at most eight, and R may be followed by at most one digit, no higher than 8.
const char* const kNotFrames[] = {
    "123",                    // no '#'
    "12#11",                  // identifier of neither width
    "1234#11",                // identifier of neither width
    "800#11",                 // beyond 11 bits
    "20000000#11",            // beyond 29 bits
    "12G#11",                 // not hexadecimal
    "123#1",                  // half a byte
    "123#11.2",               // half a byte after a separator
    "123#1x",                 // not hexadecimal
    "123#112233445566778899", // nine bytes
    "123#R9",                 // remote length code beyond 8
    "123#R12",                // more than one digit
    "123#RR",                 // not a length code
};

class FrameRefused : public ::testing::TestWithParam<const char*> {};

// A refusal counts only if it also leaves a non-empty error message.
TEST_P(FrameRefused, TurnsAwayWhatIsNotAFrame)
{
    std::string error;
    EXPECT_FALSE(ParseFrame(GetParam(), error));
    EXPECT_FALSE(error.empty());
}

INSTANTIATE_TEST_SUITE_P(FrameNotation, FrameRefused, ::testing::ValuesIn(kNotFrames));

// The layout these lines fix is: two spaces, the interface, two spaces, the direction and two
// spaces, the upper-case identifier of 3 or 8 digits, three spaces, then the length in brackets.
// Bytes or "remote request" follow after two more spaces. A remote frame prints its length code,
// even 12, and never its bytes (0x99 is not shown). An empty frame ends at the bracket.
TEST(FrameNotation, CandumpLines)
{
    EXPECT_EQ(CandumpLine("morvantis", "RX", MakeFrame(0x123, false, false, {0x11, 0x22, 0x33}, 3)),
              "  morvantis  RX  123   [3]  11 22 33");
    EXPECT_EQ(CandumpLine("morvantis", "TX", MakeFrame(0x12345678, true, false, {0xAB}, 1)),
              "  morvantis  TX  12345678   [1]  AB");
    EXPECT_EQ(CandumpLine("morvantis", "RX", MakeFrame(0x456, false, true, {0x99}, 2)),
              "  morvantis  RX  456   [2]  remote request");
    EXPECT_EQ(CandumpLine("morvantis", "RX", MakeFrame(0x00A, false, false, {}, 0)),
              "  morvantis  RX  00A   [0]");
    // the longest line, and a remote frame's code past 9 as candump prints it
    EXPECT_EQ(CandumpLine("morvantis", "RX",
                          MakeFrame(0x1FFFFFFF, true, false, {1, 2, 3, 4, 5, 6, 7, 0xFF}, 8)),
              "  morvantis  RX  1FFFFFFF   [8]  01 02 03 04 05 06 07 FF");
    EXPECT_EQ(CandumpLine("morvantis", "RX", MakeFrame(0x456, false, true, {}, 12)),
              "  morvantis  RX  456   [12]  remote request");
}

// An empty direction drops the field together with the two spaces that follow it.
TEST(FrameNotation, CandumpLineWithoutDirection)
{
    EXPECT_EQ(CandumpLine("vcan0", "", MakeFrame(0x123, false, false, {0xDE, 0xAD, 0xBE, 0xEF}, 4)),
              "  vcan0  123   [4]  DE AD BE EF");
}

// Each writer gets a buffer of the size the matching Max function gives for a 5-character
// interface, and the string is cut to the length the writer returns. The class is printed as eight
// digits with 0x20000000 set, so 0x004 shows as 20000004. 2000001 microseconds print as 2.000001.
TEST(FrameNotation, ErrorFramesAsCandumpShowsThem)
{
    // The longest class there is still fits the room of a frame's line.
    struct Case {
        std::uint32_t errorClass;
        const char* line;
        const char* logLine;
    };
    const Case cases[] = {
        {0x004, "  vcan0  20000004   [0]   ERRORFRAME", "(2.000001) vcan0 20000004#\n"},
        {0xFFFFFFFF, "  vcan0  FFFFFFFF   [0]   ERRORFRAME", "(2.000001) vcan0 FFFFFFFF#\n"},
    };
    for (const Case& c : cases) {
        std::string line(MaxCandumpLine(5, 0), '\0');
        line.resize(CandumpErrorLine(line.data(), "vcan0", c.errorClass));
        EXPECT_EQ(line, c.line);
        std::string logLine(MaxLogLine(5), '\0');
        logLine.resize(WriteLogErrorLine(logLine.data(), 2000001, "vcan0", c.errorClass));
        EXPECT_EQ(logLine, c.logLine);
    }
}

// With data, the eight bytes appear between the length and ERRORFRAME, and after '#' in the log
// line. Class 0x1FFFFFFF with 0x20000000 set prints as 3FFFFFFF.
TEST(FrameNotation, ErrorFramesWithTheirDataAsCandumpShowsThem)
{
    struct Case {
        std::uint32_t errorClass;
        std::array<std::uint8_t, 8> data;
        const char* line;
        const char* logLine;
    };
    const Case cases[] = {
        {0x088,
         {0, 0, 0x81, 0, 0, 0, 8, 0},
         "  vcan0  20000088   [8]  00 00 81 00 00 00 08 00   ERRORFRAME",
         "(2.000001) vcan0 20000088#0000810000000800\n"},
        {0x1FFFFFFF,
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
         "  vcan0  3FFFFFFF   [8]  FF FF FF FF FF FF FF FF   ERRORFRAME",
         "(2.000001) vcan0 3FFFFFFF#FFFFFFFFFFFFFFFF\n"},
    };
    for (const Case& c : cases) {
        std::string line(MaxCandumpErrorLine(5), '\0');
        line.resize(CandumpErrorLine(line.data(), "vcan0", c.errorClass, c.data));
        EXPECT_EQ(line, c.line);
        std::string logLine(MaxLogLine(5), '\0');
        logLine.resize(WriteLogErrorLine(logLine.data(), 2000001, "vcan0", c.errorClass, c.data));
        EXPECT_EQ(logLine, c.logLine);
    }
}

// One candump -L line, with its time in whole microseconds and the channel and frame it should
// read as.
struct LogCase {
    const char* line;
    std::int64_t micros;
    const char* channel;
    Frame expected;
    const char* written; // what WriteLogLine writes back for it
};

// The time is seconds with at most six fraction digits, so 12.5 is 12500000 and 3 is 3000000, and
// it is always written back with six digits. Repeated spaces, a trailing R or T flag and a
// carriage return are read, and they are dropped when the line is written back.
const LogCase kLogCases[] = {
    {"(1702300000.123456) vcan0 123#DEADBEEF", 1702300000123456, "vcan0",
     MakeFrame(0x123, false, false, {0xDE, 0xAD, 0xBE, 0xEF}, 4),
     "(1702300000.123456) vcan0 123#DEADBEEF\n"},
    {"(0.000001) bus 1FFFFFFF#", 1, "bus", MakeFrame(0x1FFFFFFF, true, false, {}, 0),
     "(0.000001) bus 1FFFFFFF#\n"},
    {"(12.5) a 7FF#R3", 12500000, "a", MakeFrame(0x7FF, false, true, {}, 3),
     "(12.500000) a 7FF#R3\n"},
    {"(3)  vcan1   00000123#R R", 3000000, "vcan1", MakeFrame(0x123, true, true, {}, 0),
     "(3.000000) vcan1 00000123#R\n"},
    {"(1.000000) c 001#0102030405060708 T\r", 1000000, "c",
     MakeFrame(1, false, false, {1, 2, 3, 4, 5, 6, 7, 8}, 8),
     "(1.000000) c 001#0102030405060708\n"},
};

void PrintTo(const LogCase& c, std::ostream* out)
{
    *out << c.line;
}

class LogLineRead : public ::testing::TestWithParam<LogCase> {};

TEST_P(LogLineRead, AndWrittenAsCandumpWritesIt)
{
    const LogCase& c = GetParam();
    std::string error;
    const std::optional<LogLine> parsed = ParseLogLine(c.line, error);
    ASSERT_TRUE(parsed) << error;
    EXPECT_EQ(parsed->micros, c.micros);
    EXPECT_EQ(parsed->channel, c.channel);
    EXPECT_EQ(parsed->frame, c.expected);
    // The buffer is sized by MaxLogLine for this channel name and cut to the length WriteLogLine
    // reports, which includes the trailing newline.
    std::string out(MaxLogLine(parsed->channel.size()), '\0');
    out.resize(WriteLogLine(out.data(), parsed->micros, parsed->channel, parsed->frame));
    EXPECT_EQ(out, c.written);
}

INSTANTIATE_TEST_SUITE_P(LogLines, LogLineRead, ::testing::ValuesIn(kLogCases));

// A time takes at most one dot and six fraction digits, and only the flags read above may follow a
// frame.
const char* const kNotLogLines[] = {
    "",                                      // nothing
    "vcan0 123#11",                          // no time
    "(1.2.3) vcan0 123#11",                  // not a time
    "(1.1234567) vcan0 123#11",              // more than microseconds
    "(x) vcan0 123#11",                      // not digits
    "(1.0) vcan0",                           // no frame
    "(1.0) vcan0 12#11",                     // bad frame
    "(1.0) vcan0 123#11 X",                  // unknown flag
    "(1.0) vcan0 20000004#0001000000000000", // error frame: not a frame to send
};

class LogLineRefused : public ::testing::TestWithParam<const char*> {};

TEST_P(LogLineRefused, TurnsAwayWhatIsNotALogLine)
{
    std::string error;
    EXPECT_FALSE(ParseLogLine(GetParam(), error));
    EXPECT_FALSE(error.empty());
}

INSTANTIATE_TEST_SUITE_P(LogLines, LogLineRefused, ::testing::ValuesIn(kNotLogLines));

} // namespace
} // namespace notation
