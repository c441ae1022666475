// ISO-TP mode's messages both ways: the configurations the recorded
// daemon accepted and refused, the messages it sent and the ones it dropped
// without a word (here refused with a reason).
#include "socketcand/isotp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace socketcand {
namespace {

// Fills the five fields every configuration needs; the rest stay as a default-constructed
// IsotpConfig has them, with neither identifier marked extended.
IsotpConfig Config(std::uint32_t tx, std::uint32_t rx, std::uint32_t flags, std::uint8_t bs,
                   std::uint8_t stmin)
{
    IsotpConfig c;
    c.txId = tx;
    c.rxId = rx;
    c.flags = flags;
    c.blockSize = bs;
    c.stmin = stmin;
    return c;
}

struct ConfCase {
    const char* body;
    IsotpConfig expected;
};

// Sets the optional fields in the order they follow STMIN on the line, the 6th to the 10th.
IsotpConfig With(IsotpConfig c, std::uint8_t wftmax, std::uint8_t txPad, std::uint8_t rxPad,
                 std::uint8_t ext = 0, std::uint8_t rxExt = 0)
{
    c.wftmax = wftmax;
    c.txPad = txPad;
    c.rxPad = rxPad;
    c.extAddr = ext;
    c.rxExtAddr = rxExt;
    return c;
}

// Marks both identifiers extended, as the parser does for an identifier written with 8 digits even
// when its value is small.
IsotpConfig Extended(IsotpConfig c)
{
    c.txExtended = true;
    c.rxExtended = true;
    return c;
}

class IsotpConfAccepted : public testing::TestWithParam<ConfCase> {};

TEST_P(IsotpConfAccepted, Reads)
{
    IsotpConfig config;
    // The parser returns null when it accepts, otherwise the reason, and fills config only on
    // success.
    const char* error = ParseIsotpConf(GetParam().body, config);
    ASSERT_EQ(error, nullptr) << error;
    EXPECT_EQ(config, GetParam().expected);
}

// The recorded sessions' spellings: block size decimal, STmin hex, an
// 8-digit identifier extended even when small.
INSTANTIATE_TEST_SUITE_P(
    Recorded, IsotpConfAccepted,
    testing::Values(
        ConfCase{" isotpconf 700 708 0 0 0 ", Config(0x700, 0x708, 0, 0, 0)},
        ConfCase{" isotpconf 700 708 0 10 14 ", Config(0x700, 0x708, 0, 10, 0x14)},
        ConfCase{" isotpconf 700 708 0 4 A ", Config(0x700, 0x708, 0, 4, 0x0A)},
        ConfCase{" isotpconf 700 708 C 4 0 0 AA 55 ",
                 With(Config(0x700, 0x708, 0xC, 4, 0), 0, 0xAA, 0x55)},
        ConfCase{" isotpconf 700 708 3C 0 0 0 AA 55 ",
                 With(Config(0x700, 0x708, 0x3C, 0, 0), 0, 0xAA, 0x55)},
        ConfCase{" isotpconf 700 708 2 0 0 0 0 0 F1 ",
                 With(Config(0x700, 0x708, 0x2, 0, 0), 0, 0, 0, 0xF1)},
        ConfCase{" isotpconf 700 708 202 0 0 0 0 0 F1 E1 ",
                 With(Config(0x700, 0x708, 0x202, 0, 0), 0, 0, 0, 0xF1, 0xE1)},
        ConfCase{" isotpconf 18DA10F1 18DAF110 0 0 0 ",
                 Extended(Config(0x18DA10F1, 0x18DAF110, 0, 0, 0))},
        ConfCase{" isotpconf 00000700 00000708 0 0 0 ", Extended(Config(0x700, 0x708, 0, 0, 0))},
        // lower case, STmin in microseconds, the largest block size
        ConfCase{" isotpconf 7ff 7e0 1c0 255 f9 ", Config(0x7FF, 0x7E0, 0x1C0, 255, 0xF9)},
        // the same identifier, once standard and once extended
        ConfCase{" isotpconf 700 00000700 0 0 0 ", [] {
                     // Only the receive identifier has 8 digits, so only it is extended, and the
                     // pair counts as distinct although both values are 0x700, while "700 700" is
                     // refused.
                     IsotpConfig c = Config(0x700, 0x700, 0, 0, 0);
                     c.rxExtended = true;
                     return c;
                 }()}));

struct BadCase {
    const char* body;
    const char* error;
};

class IsotpConfRefused : public testing::TestWithParam<BadCase> {};

TEST_P(IsotpConfRefused, SaysWhy)
{
    // Starts from values no refused body sets, so a partial write by the parser would show in the
    // comparison below.
    IsotpConfig config = Config(1, 2, 0, 0, 0);
    const IsotpConfig before = config;
    const char* error = ParseIsotpConf(GetParam().body, config);
    // Flags tie fields together, as the cases show: 4 needs the 7th field, 8 the 8th, 2 the 9th,
    // 200 the 10th and also 2, and 20 needs 8. More than 10 fields or an identifier past its width
    // (800 standard, 20000000 extended) is refused.
    ASSERT_NE(error, nullptr);
    EXPECT_STREQ(error, GetParam().error);
    EXPECT_EQ(config, before) << "a refused configuration changes nothing";
}

// The recorded daemon ignored the first five without a word and closed the
// connection on the two the kernel refuses (700 700, 800).
INSTANTIATE_TEST_SUITE_P(
    Recorded, IsotpConfRefused,
    testing::Values(
        BadCase{" isotpconf 700 708 0 0 ", "isotpconf needs TX_ID RX_ID FLAGS BLOCKSIZE STMIN"},
        BadCase{" isotpconf 700 708 C 0 0 ", "TX_PADDING needs TXPAD (the 7th field)"},
        BadCase{" isotpconf 700 708 4 0 0 0 ", "TX_PADDING needs TXPAD (the 7th field)"},
        BadCase{" isotpconf 700 708 2 0 0 0 AA 55 ", "EXTEND_ADDR needs EXT_ADDR (the 9th field)"},
        BadCase{" isotpconf XYZ 708 0 0 0 ", "TX_ID is not a CAN identifier in hex"},
        BadCase{" isotpconf 700 700 0 0 0 ", "TX_ID and RX_ID are the same"},
        BadCase{" isotpconf 800 808 0 0 0 ", "TX_ID is not a CAN identifier in hex"},
        BadCase{" isotpconf 700 808 0 0 0 ", "RX_ID is not a CAN identifier in hex"},
        BadCase{" isotpconf 700 708 8 0 0 0 AA ", "RX_PADDING needs RXPAD (the 8th field)"},
        BadCase{" isotpconf 700 708 202 0 0 0 0 0 F1 ",
                "RX_EXT_ADDR needs RX_EXT_ADDR (the 10th field)"},
        BadCase{" isotpconf 700 708 200 0 0 0 0 0 F1 E1 ", "RX_EXT_ADDR needs EXTEND_ADDR"},
        BadCase{" isotpconf 700 708 20 0 0 ", "CHK_PAD_DATA needs RX_PADDING"},
        BadCase{" isotpconf 700 708 400 0 0 ", "FLAGS is not hex within 3FF"},
        BadCase{" isotpconf 700 708 0 A 0 ", "BLOCKSIZE is not decimal 0 to 255"},
        BadCase{" isotpconf 700 708 0 256 0 ", "BLOCKSIZE is not decimal 0 to 255"},
        BadCase{" isotpconf 700 708 0 0 80 ", "STMIN is not hex 0 to 7F or F1 to F9"},
        BadCase{" isotpconf 700 708 0 0 FA ", "STMIN is not hex 0 to 7F or F1 to F9"},
        BadCase{" isotpconf 700 708 0 0 100 ", "STMIN is not hex 0 to 7F or F1 to F9"},
        BadCase{" isotpconf 700 708 0 0 0 1F ", "WFTMAX is not decimal 0 to 255"},
        BadCase{" isotpconf 700 708 4 0 0 0 AAA ", "TXPAD is not a hex byte"},
        BadCase{" isotpconf 123456789 708 0 0 0 ", "TX_ID is not a CAN identifier in hex"},
        BadCase{" isotpconf 20000000 708 0 0 0 ", "TX_ID is not a CAN identifier in hex"},
        BadCase{" isotpconf 700 708 0 0 0 0 0 0 0 0 0 ", "isotpconf takes at most 10 fields"},
        BadCase{" isotpconf 1 2 3 4 5 6 7 8 9 10 11 12 13 ", "isotpconf takes at most 10 fields"}));

// Gives n consecutive byte values from first, wrapping past FF through the cast; Bytes(7, 7) is 07
// to 0D.
std::vector<std::uint8_t> Bytes(std::size_t n, std::uint8_t first)
{
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<std::uint8_t>(first + i);
    }
    return bytes;
}

TEST(IsotpSendPdu, ReadsEitherCaseUpToTheLongest)
{
    struct Case {
        std::string body;
        std::vector<std::uint8_t> expected;
    };
    // kMaxPdu bytes of 5A, the longest message the parser accepts; one byte more is refused below.
    std::string longest = " sendpdu ";
    for (std::size_t i = 0; i < kMaxPdu; ++i) {
        longest += "5A";
    }
    const Case cases[] = {
        {" sendpdu 11 ", {0x11}},
        {" sendpdu abcdef ", {0xAB, 0xCD, 0xEF}},
        {" sendpdu 0708090A0B0C0D ", Bytes(7, 7)},
        {longest + " ", std::vector<std::uint8_t>(kMaxPdu, 0x5A)},
    };
    for (const Case& c : cases) {
        // The parser gets only a pointer, so the buffer is sized for the longest message; length
        // reports how much of it was filled.
        std::vector<std::uint8_t> data(kMaxPdu);
        std::size_t length = 0;
        const char* error = ParseSendPdu(c.body, data.data(), length);
        // Only the first 40 characters are printed, so the longest body does not flood the failure
        // output.
        ASSERT_EQ(error, nullptr) << c.body.substr(0, 40) << ": " << error;
        data.resize(length);
        EXPECT_EQ(data, c.expected);
    }
}

TEST(IsotpSendPdu, RefusesWhatTheDaemonDroppedSilently)
{
    std::string tooLong = " sendpdu ";
    for (std::size_t i = 0; i <= kMaxPdu; ++i) {
        tooLong += "5A";
    }
    const BadCase cases[] = {
        {" sendpdu 123 ", "odd number of hex digits"},
        {" sendpdu ", "sendpdu needs the message in hex"},
        {" sendpdu  ", "sendpdu needs the message in hex"},
        {" sendpdu 11ZZ33 ", "message is not hex digits"},
        {" sendpdu 0x1122 ", "message is not hex digits"},
        // the daemon sent the first byte alone: two thirds of it lost
        {" sendpdu 11 22 33 ", "sendpdu takes the message as one word of hex digits"},
        {tooLong.c_str(), "message longer than 4095 bytes"},
    };
    for (const BadCase& c : cases) {
        std::vector<std::uint8_t> data(kMaxPdu);
        // Starts at 99 so each refusal is shown to leave the length unwritten.
        std::size_t length = 99;
        const char* error = ParseSendPdu(c.body, data.data(), length);
        ASSERT_NE(error, nullptr) << c.body;
        EXPECT_STREQ(error, c.error);
        EXPECT_EQ(length, 99u);
    }
}

TEST(IsotpPdu, WrittenAsTheDaemonWritesIt)
{
    struct Case {
        std::int64_t micros;
        std::vector<std::uint8_t> data;
        std::string text;
    };
    const Case cases[] = {
        {1797128957456528,
         {0x37, 0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D},
         "< pdu 1797128957.456528 3738393A3B3C3D >"},
        {5, {0xAB}, "< pdu 0.000005 AB >"},
    };
    // Microseconds are written as seconds with six decimals, 5 as 0.000005, and the data as
    // upper-case hex without spaces.
    for (const Case& c : cases) {
        std::vector<char> out(kMaxIsotpMessage);
        const std::size_t n = FormatPdu(out.data(), c.micros, c.data.data(), c.data.size());
        const std::string text(out.data(), n);
        EXPECT_EQ(text, c.text);
    }
    // 4095 bytes: 8190 digits, within the room promised
    const std::vector<std::uint8_t> longest(kMaxPdu, 0xFF);
    std::vector<char> out(kMaxIsotpMessage);
    // INT64_MAX gives the widest time, so with the longest data this is the longest message there
    // is and must fit kMaxIsotpMessage.
    EXPECT_LE(FormatPdu(out.data(), INT64_MAX, longest.data(), longest.size()), kMaxIsotpMessage);
}

} // namespace
} // namespace socketcand
