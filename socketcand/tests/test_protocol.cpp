// The socketcand messages: what a client may send (the daemon's spelling
// and python-can's), what is turned away, what the server writes, and the
// splitting of a stream cut anywhere.
#include "socketcand/protocol.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace socketcand {
namespace {

Frame MakeFrame(std::uint32_t id, bool extended, std::vector<std::uint8_t> bytes,
                bool remote = false, std::uint8_t length = 0)
{
    Frame f;
    f.id = id;
    f.extended = extended;
    f.remote = remote;
    f.length = remote ? length : static_cast<std::uint8_t>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), f.data.begin());
    return f;
}

struct SendCase {
    const char* body;
    Frame expected;
};

const SendCase kSends[] = {
    {" send 123 4 DE AD BE EF ", MakeFrame(0x123, false, {0xDE, 0xAD, 0xBE, 0xEF})},
    // python-can: no leading zeros, lower case, zero length with two spaces
    {" send 18FEF100 2 1 f1 ", MakeFrame(0x18FEF100, true, {0x01, 0xF1})},
    {" send 5 0  ", MakeFrame(0x5, false, {})},
    {" send 7ff 8 0 1 2 3 4 5 6 ff ", MakeFrame(0x7FF, false, {0, 1, 2, 3, 4, 5, 6, 0xFF})},
    {" send 00000123 1 11 ", MakeFrame(0x123, true, {0x11})},
    {" sendrtr 123 3 ", MakeFrame(0x123, false, {}, true, 3)},
    {" sendrtr 1FFFFFFF 0 ", MakeFrame(0x1FFFFFFF, true, {}, true, 0)},
};

void PrintTo(const SendCase& c, std::ostream* out)
{
    *out << '"' << c.body << '"';
}

class ClientSend : public ::testing::TestWithParam<SendCase> {};

TEST_P(ClientSend, InEverySpelling)
{
    const ClientMessage message = ParseClientMessage(GetParam().body);
    ASSERT_EQ(message.kind, ClientMessage::Kind::Send) << message.error;
    EXPECT_EQ(message.frame, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(ClientMessages, ClientSend, ::testing::ValuesIn(kSends));

TEST(ClientMessages, Commands)
{
    using Kind = ClientMessage::Kind;
    EXPECT_EQ(ParseClientMessage(" open vcan0 ").kind, Kind::Open);
    EXPECT_EQ(ParseClientMessage(" open vcan0 ").name, "vcan0");
    EXPECT_EQ(ParseClientMessage(" open 0123456789abcdef ").kind, Kind::Open);
    EXPECT_EQ(ParseClientMessage(" rawmode ").kind, Kind::RawMode);
    EXPECT_EQ(ParseClientMessage(" bcmmode ").kind, Kind::BcmMode);
    EXPECT_EQ(ParseClientMessage(" echo ").kind, Kind::Echo);
    EXPECT_EQ(ParseClientMessage(" controlmode ").kind, Kind::ControlMode);
    EXPECT_EQ(ParseClientMessage(" isotpmode ").kind, Kind::IsotpMode);
    EXPECT_EQ(ParseClientMessage(" extensions ").kind, Kind::Extensions);
    EXPECT_EQ(std::string(ParseClientMessage(" foo ").error), kUnknownCommand);
}

TEST(ClientMessages, BusSettingsBothWays)
{
    using Kind = ClientMessage::Kind;
    const ClientMessage timing = ParseClientMessage(" vcan0 B 500000 875 0 0 0 0 0 0 ");
    ASSERT_EQ(timing.kind, Kind::BitTiming) << timing.error;
    EXPECT_EQ(timing.name, "vcan0");
    EXPECT_EQ(timing.timing, (BitTiming{500000, 875, 0, 0, 0, 0, 0, 0}));
    const ClientMessage segments = ParseClientMessage(" can1 B 0 0 125 6 7 2 1 4294967295 ");
    ASSERT_EQ(segments.kind, Kind::BitTiming) << segments.error;
    EXPECT_EQ(segments.timing, (BitTiming{0, 0, 125, 6, 7, 2, 1, 4294967295u}));
    const ClientMessage modes = ParseClientMessage(" vcan0 C 1 0 1 ");
    ASSERT_EQ(modes.kind, Kind::ControllerModes) << modes.error;
    EXPECT_EQ(modes.modes, (ControllerModes{true, false, true}));

    char out[kMaxFormattedSettings];
    const std::string longest(kMaxBusName, 'b');
    const BitTiming widest{UINT32_MAX, UINT32_MAX, UINT32_MAX, UINT32_MAX,
                           UINT32_MAX, UINT32_MAX, UINT32_MAX, UINT32_MAX};
    std::string written(out, FormatBitTiming(out, longest, widest));
    EXPECT_EQ(written.size(), kMaxFormattedSettings);
    EXPECT_EQ(ParseClientMessage(written.substr(1, written.size() - 2)).timing, widest);
    written.assign(out, FormatBitTiming(out, "vcan0", timing.timing));
    EXPECT_EQ(written, "< vcan0 B 500000 875 0 0 0 0 0 0 >");
    written.assign(out, FormatControllerModes(out, "vcan0", modes.modes));
    EXPECT_EQ(written, "< vcan0 C 1 0 1 >");

    for (const char* bad : {
             " vcan0 B 500000 875 0 0 0 0 0 ",       // a number short
             " vcan0 B 500000 875 0 0 0 0 0 0 0 ",   // a number more
             " vcan0 B 500000 87.5 0 0 0 0 0 0 ",    // not decimal
             " vcan0 B 4294967296 875 0 0 0 0 0 0 ", // beyond 32 bits
             " vcan0 B -1 875 0 0 0 0 0 0 ",         // negative
             " vcan0 C 1 0 ",                        // a flag short
             " vcan0 C 1 0 2 ",                      // not a flag
             " vcan0 C yes no no ",                  // not a flag
         }) {
        const ClientMessage message = ParseClientMessage(bad);
        EXPECT_EQ(message.kind, Kind::Bad) << bad;
        ASSERT_NE(message.error, nullptr) << bad;
        EXPECT_NE(std::string(message.error), kUnknownCommand) << bad;
    }
    // the recording's unknown configuration, and a name no bus has
    EXPECT_EQ(std::string(ParseClientMessage(" vcan0 X ").error), kUnknownCommand);
    EXPECT_EQ(std::string(ParseClientMessage(" 0123456789abcdefg C 0 0 0 ").error),
              kUnknownCommand);
}

const char* const kBadMessages[] = {
    "",                                   // empty
    " hello ",                            // unknown command
    " SEND 123 0 ",                       // commands are lower case
    " open ",                             // no name
    " open 0123456789abcdefg ",           // 17 characters
    " open a b ",                         // two names
    " rawmode now ",                      // extra words
    " send ",                             // no identifier
    " send 123 ",                         // no length
    " send 800 0 ",                       // standard beyond 7FF
    " send 1234 0 ",                      // python-can's extended 0x1234: taken as standard
    " send 20000000 0 ",                  // extended beyond 1FFFFFFF
    " send 123456789 0 ",                 // nine digits
    " send 12G 0 ",                       // not hex
    " send 123 9 1 2 3 4 5 6 7 8 9 ",     // length beyond 8
    " send 123 2 11 ",                    // fewer bytes than the length
    " send 123 1 11 22 ",                 // more bytes than the length
    " send 123 1 123 ",                   // three-digit byte
    " send 123 1 x ",                     // not hex
    " send 123 a ",                       // length not decimal
    " sendrtr 123 2 11 22 ",              // remote frames carry no data
    " send 1 8 1 2 3 4 5 6 7 8 9 10 11 ", // too many words
};

class ClientBad : public ::testing::TestWithParam<const char*> {};

TEST_P(ClientBad, IsTurnedAway)
{
    const ClientMessage message = ParseClientMessage(GetParam());
    EXPECT_EQ(message.kind, ClientMessage::Kind::Bad);
    EXPECT_NE(message.error, nullptr);
}

INSTANTIATE_TEST_SUITE_P(ClientMessages, ClientBad, ::testing::ValuesIn(kBadMessages));

struct WrittenCase {
    Frame frame;
    std::int64_t micros;
    const char* expected;
};

const WrittenCase kWritten[] = {
    {MakeFrame(0x123, false, {0xDE, 0xAD, 0xBE, 0xEF}), 23424242,
     "< frame 123 23.424242 DEADBEEF >"},
    {MakeFrame(0x5, false, {}), 1702300000000001, "< frame 005 1702300000.000001  >"},
    {MakeFrame(0x1ABCDEF0, true, {1, 2, 3, 4, 5, 6, 7, 8}), 0,
     "< frame 1ABCDEF0 0.000000 0102030405060708 >"},
    {MakeFrame(0x7FF, false, {}, true, 3), 1500000, "< rtr 7FF 1.500000 3 >"},
};

void PrintTo(const WrittenCase& c, std::ostream* out)
{
    *out << c.expected;
}

class ServerFrame : public ::testing::TestWithParam<WrittenCase> {};

TEST_P(ServerFrame, WrittenAsTheDaemonWritesItAndReadBack)
{
    const WrittenCase& c = GetParam();
    char out[kMaxFormatted];
    const std::string written(out, FormatFrame(out, c.frame, c.micros));
    EXPECT_EQ(written, c.expected);
    // and the tools read it back
    const ServerMessage read = ParseServerMessage(written.substr(1, written.size() - 2));
    EXPECT_EQ(read.kind, ServerMessage::Kind::Frame);
    EXPECT_EQ(read.frame, c.frame);
    EXPECT_EQ(read.micros, c.micros);
}

INSTANTIATE_TEST_SUITE_P(ServerMessages, ServerFrame, ::testing::ValuesIn(kWritten));

TEST(ServerMessages, WrittenAsTheDaemonWritesThem)
{
    char out[kMaxFormatted];
    // The longest frame message there is (the daemon keeps frames in that
    // room), though its time is past what a reader takes.
    EXPECT_EQ(
        std::string(out, FormatFrame(out, MakeFrame(0x1FFFFFFF, true, {1, 2, 3, 4, 5, 6, 7, 8}),
                                     INT64_MAX)),
        "< frame 1FFFFFFF 9223372036854.775807 0102030405060708 >");
    EXPECT_EQ(FormatFrame(out, MakeFrame(0x1FFFFFFF, true, {1, 2, 3, 4, 5, 6, 7, 8}), INT64_MAX),
              kMaxFormattedFrame);
    EXPECT_EQ(std::string(out, FormatErrorFrame(out, kErrorClassController, 2000001)),
              "< error 004 2.000001 >");
    EXPECT_EQ(std::string(out, FormatSend(out, MakeFrame(0x12345678, true, {0xAB}))),
              "< send 12345678 1 AB >");
    EXPECT_EQ(std::string(out, FormatSend(out, MakeFrame(0x12, false, {}, true, 8))),
              "< sendrtr 012 8 >");
    // The written protocol's form, with spaces between the bytes.
    EXPECT_EQ(ParseServerMessage(" frame 123 1.000000 11 22 ").frame,
              MakeFrame(0x123, false, {0x11, 0x22}));
    // An error in words is the server's refusal, not an error frame.
    EXPECT_EQ(ParseServerMessage(" error unknown command ").kind, ServerMessage::Kind::Error);
    EXPECT_EQ(ParseServerMessage(" frame 123 1.0 11 ").kind, ServerMessage::Kind::Other);
}

// Error frames as the daemon writes them to a client that asked, with the
// data bytes when it asked for the counters too.
TEST(ServerMessages, ErrorFramesBothWays)
{
    struct Case {
        ErrorFrame frame;
        bool withData;
        std::int64_t micros;
        const char* written;
    };
    const Case cases[] = {
        // the overflow report, as every client gets it
        {{kErrorClassController, {}}, false, 2000001, "< error 004 2.000001 >"},
        // a transmitter's bit error, counters asked
        {{kErrorClassProtocol | kErrorClassBusError | kErrorClassCounters,
          {0, 0, kProtocolBit | kProtocolTx, 0, 0, 0, 8, 0}},
         true,
         1000001,
         "< error 288 1.000001 0000810000000800 >"},
        {{kErrorClassAck | kErrorClassBusError, {0, 0, 0, kLocationAck, 0, 0, 0x80, 0xFF}},
         true,
         0,
         "< error 0A0 0.000000 00000019000080FF >"},
        // a class wider than three digits keeps all of them
        {{kErrorMaskAll, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
         true,
         1765600000123456,
         "< error 1FFFFFFF 1765600000.123456 FFFFFFFFFFFFFFFF >"},
        {{0x1234, {}}, false, 5, "< error 1234 0.000005 >"},
    };
    for (const Case& c : cases) {
        char out[kMaxFormatted];
        const std::string written(out, c.withData
                                           ? FormatErrorFrame(out, c.frame, c.micros)
                                           : FormatErrorFrame(out, c.frame.errorClass, c.micros));
        EXPECT_EQ(written, c.written);
        const ServerMessage read = ParseServerMessage(written.substr(1, written.size() - 2));
        ASSERT_EQ(read.kind, ServerMessage::Kind::ErrorFrame) << written;
        EXPECT_EQ(read.errorFrame(), c.frame) << written;
        EXPECT_EQ(read.errorDataGiven, c.withData) << written;
        EXPECT_EQ(read.micros, c.micros) << written;
    }
    // The longest there is fits the room of every message.
    char out[kMaxFormatted];
    EXPECT_EQ(FormatErrorFrame(out, ErrorFrame{kErrorMaskAll, {}}, INT64_MAX),
              std::string_view("< error 1FFFFFFF 9223372036854.775807 0000000000000000 >").size());
    // A refusal in words, however much of it looks like an error frame,
    // carries no class, time or data.
    for (const char* refusal : {
             " error no such node ",
             " error faults are off ",
             " error 088 1.000000 00008100000008 ",          // 7 data bytes
             " error 088 1.000000 000081000000080G ",        // not hex
             " error 088 1.000000 00 00 81 00 00 00 08 00 ", // bytes apart
             " error 088 1.000000 0000810000000800 more ",
             " error 123456789 1.000000 ", // a class beyond 32 bits
             // a reason longer than any message of frames
             " error the error rate is a percentage, 0 to 100 with up to 4 decimals ",
         }) {
        const ServerMessage read = ParseServerMessage(refusal);
        EXPECT_EQ(read.kind, ServerMessage::Kind::Error) << refusal;
        EXPECT_EQ(read.errorFrame(), ErrorFrame{}) << refusal;
        EXPECT_EQ(read.micros, 0) << refusal;
        EXPECT_FALSE(read.errorDataGiven) << refusal;
    }
}

// "< errors MASK [counters] >": the raw-mode client asks for error frames.
TEST(ClientMessages, ErrorsBothWays)
{
    struct Case {
        const char* body;
        std::uint32_t mask;
        bool counters;
        const char* written; // what FormatErrors writes for it
    };
    const Case cases[] = {
        {" errors 1FFFFFFF counters ", kErrorMaskAll, true, "< errors 1FFFFFFF counters >"},
        {" errors 1fffffff ", kErrorMaskAll, false, "< errors 1FFFFFFF >"},
        {" errors 0 ", 0, false, "< errors 0 >"},
        {" errors 00000088 counters ", 0x88, true, "< errors 88 counters >"},
        {"errors 4", 0x4, false, "< errors 4 >"},
    };
    for (const Case& c : cases) {
        const ClientMessage read = ParseClientMessage(c.body);
        ASSERT_EQ(read.kind, ClientMessage::Kind::Errors) << c.body << ": " << read.error;
        EXPECT_EQ(read.errorMask, c.mask) << c.body;
        EXPECT_EQ(read.errorCounters, c.counters) << c.body;
        char out[kMaxFormatted];
        const std::string written(out, FormatErrors(out, c.mask, c.counters));
        EXPECT_EQ(written, c.written);
        const ClientMessage again = ParseClientMessage(written.substr(1, written.size() - 2));
        EXPECT_EQ(again.errorMask, c.mask) << written;
        EXPECT_EQ(again.errorCounters, c.counters) << written;
    }
    struct Bad {
        const char* body;
        const char* error;
    };
    const Bad bad[] = {
        {" errors ", "errors takes a mask and, optionally, counters"},
        {" errors 1FFFFFFF count ", "errors takes a mask and, optionally, counters"},
        {" errors 1FFFFFFF counters counters ", "errors takes a mask and, optionally, counters"},
        {" errors 20000000 ", "error mask is hex, 0 to 1FFFFFFF"},
        {" errors 000000001 ", "error mask is hex, 0 to 1FFFFFFF"},
        {" errors -1 ", "error mask is hex, 0 to 1FFFFFFF"},
        {" errors all counters ", "error mask is hex, 0 to 1FFFFFFF"},
    };
    for (const Bad& c : bad) {
        const ClientMessage read = ParseClientMessage(c.body);
        EXPECT_EQ(read.kind, ClientMessage::Kind::Bad) << c.body;
        ASSERT_NE(read.error, nullptr) << c.body;
        EXPECT_EQ(std::string(read.error), c.error) << c.body;
    }
}

// Feeds `stream` cut into pieces of `piece` bytes; what the splitter saw.
std::vector<std::string> Split(std::string_view stream, std::size_t piece, std::size_t limit = 64)
{
    Splitter splitter(limit);
    std::vector<std::string> seen;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
        const std::string_view chunk = stream.substr(at, piece);
        EXPECT_EQ(splitter.feed(
                      chunk,
                      [&](std::string_view body) {
                          seen.emplace_back(body);
                          return true;
                      },
                      [&](const char* reason) {
                          seen.push_back(std::string("bad: ") + reason);
                          return true;
                      }),
                  chunk.size());
    }
    return seen;
}

TEST(Splitter, FindsMessagesCutAnywhere)
{
    const std::string stream = "< open a >< rawmode >\n  < echo >"
                               "junk < send 1 0 > < x < echo >"
                               "< " +
                               std::string(100, 'z') +
                               " >< echo >"
                               // the longest message the limit lets through, and one more
                               "<" +
                               std::string(62, 'y') + "><" + std::string(63, 'y') + ">";
    const std::vector<std::string> expected = {" open a ",
                                               " rawmode ",
                                               " echo ",
                                               "bad: bytes outside a message",
                                               " send 1 0 ",
                                               "bad: message cut short by a new one",
                                               " echo ",
                                               "bad: message too long",
                                               " echo ",
                                               std::string(62, 'y'),
                                               "bad: message too long"};
    for (std::size_t piece = 1; piece <= stream.size(); ++piece) {
        EXPECT_EQ(Split(stream, piece), expected) << "pieces of " << piece;
    }
}

TEST(Splitter, StopsWhereTheCallerSays)
{
    Splitter splitter(64);
    const std::string_view stream = "< echo >< echo >";
    int seen = 0;
    const auto once = [&](std::string_view) { return ++seen, false; };
    const auto never = [](const char*) { return true; };
    const std::size_t taken = splitter.feed(stream, once, never);
    EXPECT_EQ(taken, 8u);
    EXPECT_EQ(splitter.feed(stream.substr(taken), once, never), 8u);
    EXPECT_EQ(seen, 2);
}

} // namespace
} // namespace socketcand
