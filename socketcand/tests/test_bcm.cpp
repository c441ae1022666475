// BCM mode's commands both ways: the spellings of the real daemon's
// recordings and python-can's, what is turned away and why, and the
// frames a subscription writes.
#include "socketcand/bcm.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace socketcand {
namespace {

using Kind = BcmCommand::Kind;

Frame MakeFrame(std::uint32_t id, bool extended, std::vector<std::uint8_t> bytes)
{
    Frame f;
    f.id = id;
    f.extended = extended;
    f.length = static_cast<std::uint8_t>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), f.data.begin());
    return f;
}

struct Good {
    const char* body; // as a client may write it
    Kind kind;
    Frame frame;           // identifier, and data where the command has some
    std::int64_t interval; // microseconds
    std::vector<Mask> masks;
    const char* written; // as FormatBcmCommand writes it
};

class BcmCommands : public testing::TestWithParam<Good> {};

TEST_P(BcmCommands, ReadAndWrittenBack)
{
    const Good& c = GetParam();
    const BcmCommand read = ParseBcmCommand(c.body);
    ASSERT_EQ(read.kind, c.kind) << c.body << ": " << (read.error ? read.error : "");
    EXPECT_EQ(read.frame, c.frame);
    EXPECT_EQ(read.intervalMicros, c.interval);
    ASSERT_EQ(read.masks, c.masks.size());
    for (std::size_t i = 0; i < c.masks.size(); ++i) {
        EXPECT_EQ(read.mask[i], c.masks[i]) << "mask " << i;
    }
    char out[kMaxFormattedBcm];
    const std::string written(out, FormatBcmCommand(out, read));
    EXPECT_EQ(written, c.written);
    // and what is written reads as the same command
    const BcmCommand again = ParseBcmCommand(written.substr(1, written.size() - 2));
    EXPECT_EQ(again.kind, read.kind);
    EXPECT_EQ(again.frame, read.frame);
    EXPECT_EQ(again.intervalMicros, read.intervalMicros);
    EXPECT_EQ(again.mask, read.mask);
}

const Mask kFF = {0xFF, 0, 0, 0, 0, 0, 0, 0};

INSTANTIATE_TEST_SUITE_P(
    Spellings, BcmCommands,
    testing::Values(
        // the recordings' commands
        Good{" add 0 100000 123 2 11 22 ",
             Kind::Add,
             MakeFrame(0x123, false, {0x11, 0x22}),
             100000,
             {},
             "< add 0 100000 123 2 11 22 >"},
        Good{" update 123 3 11 22 33 ",
             Kind::Update,
             MakeFrame(0x123, false, {0x11, 0x22, 0x33}),
             0,
             {},
             "< update 123 3 11 22 33 >"},
        Good{" delete 123 ", Kind::Delete, MakeFrame(0x123, false, {}), 0, {}, "< delete 123 >"},
        Good{" add 1 0 1ABCDEF0 1 AA ",
             Kind::Add,
             MakeFrame(0x1ABCDEF0, true, {0xAA}),
             1000000,
             {},
             "< add 1 0 1ABCDEF0 1 AA >"},
        Good{" delete 1ABCDEF0 ",
             Kind::Delete,
             MakeFrame(0x1ABCDEF0, true, {}),
             0,
             {},
             "< delete 1ABCDEF0 >"},
        Good{" subscribe 0 0 456 ",
             Kind::Subscribe,
             MakeFrame(0x456, false, {}),
             0,
             {},
             "< subscribe 0 0 456 >"},
        Good{" subscribe 0 500000 321 ",
             Kind::Subscribe,
             MakeFrame(0x321, false, {}),
             500000,
             {},
             "< subscribe 0 500000 321 >"},
        Good{" filter 0 0 789 1 FF ",
             Kind::Filter,
             MakeFrame(0x789, false, {0}),
             0,
             {kFF},
             "< filter 0 0 789 1 FF >"},
        Good{" muxfilter 0 0 123 2 FF 00 00 00 00 00 00 00 33 FF FF FF FF FF FF FF ",
             Kind::MuxFilter,
             MakeFrame(0x123, false, {}),
             0,
             {kFF, Mask{0x33, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
             "< muxfilter 0 0 123 2 FF 00 00 00 00 00 00 00 33 FF FF FF FF FF FF FF >"},
        Good{" unsubscribe 456 ",
             Kind::Unsubscribe,
             MakeFrame(0x456, false, {}),
             0,
             {},
             "< unsubscribe 456 >"},
        // python-can's spelling: lower case, no leading zeros
        Good{" add 0 10 7ff 2 1 f1 ",
             Kind::Add,
             MakeFrame(0x7FF, false, {0x01, 0xF1}),
             10,
             {},
             "< add 0 10 7FF 2 01 F1 >"},
        // an extended identifier written with leading zeros, zero length
        Good{" add 2 999999 00000123 0 ",
             Kind::Add,
             MakeFrame(0x123, true, {}),
             2999999,
             {},
             "< add 2 999999 00000123 0 >"},
        Good{" filter 1 5 00000001 0 ",
             Kind::Filter,
             MakeFrame(1, true, {}),
             1000005,
             {Mask{}},
             "< filter 1 5 00000001 0 >"}));

TEST(BcmCommands, FilterKeepsItsLengthAndMask)
{
    const BcmCommand read = ParseBcmCommand(" filter 0 0 789 2 0F F0 ");
    ASSERT_EQ(read.kind, Kind::Filter);
    EXPECT_EQ(read.frame.length, 2);
    EXPECT_EQ(read.mask[0], (Mask{0x0F, 0xF0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(read.frame.data, (Mask{})); // the mask is not the frame's data
}

TEST(BcmCommands, OthersAreLeftToTheirMode)
{
    for (const char* body : {" send 123 0 ", " rawmode ", " foo ", "", " statistics 10 "}) {
        EXPECT_EQ(ParseBcmCommand(body).kind, Kind::Other) << body;
    }
}

TEST(BcmCommands, TurnsAwayBadOnes)
{
    const std::string longMux = " muxfilter 0 0 1 33" + [] {
        std::string bytes;
        for (int i = 0; i < 33 * 8; ++i) {
            bytes += " 0";
        }
        return bytes + " ";
    }();
    const std::string tooManyWords = " add 0 1 1 1" + std::string(300 * 2, ' ') + [] {
        std::string bytes;
        for (int i = 0; i < 300; ++i) {
            bytes += " 1";
        }
        return bytes;
    }();
    const std::string cases[] = {
        // the recordings' malformed ones
        " add 0 100000 124 9 1 2 3 4 5 6 7 8 9 ", // length beyond 8
        " update 125 2 1 ",                       // fewer bytes than the length
        " delete ",                               // no identifier
        " subscribe 0 456 ",                      // no microseconds
        " filter 0 0 789 2 FF ",                  // fewer mask bytes than the length
        // identifiers: the daemon would take 9 digits as the error flag
        " delete 123456789 ",
        " delete XYZ ",
        " subscribe 0 0 1234 ",
        " subscribe 0 0 20000000 ",
        // intervals
        " add 0 0 123 0 ",                               // a job with no period
        " add 0 1000000 123 0 ",                         // microseconds of a whole second
        " add -1 0 123 0 ",                              // negative
        " subscribe 34560001 0 1 ",                      // beyond 400 days
        " subscribe 0 +5 1 ",                            // a sign
        " subscribe 0x1 0 1 ",                           // not decimal
        " add 0 10 123 1 1FF ",                          // a byte of three digits
        " add 0 10 123 -1 ",                             // negative length
        " update 123 1 11 22 ",                          // more bytes than the length
        " unsubscribe 123 456 ",                         // two identifiers
        " delete 1 2 ",                                  // two identifiers
        " subscribe 0 0 1 2 ",                           // words after the identifier
        " muxfilter 0 0 123 1 FF 00 00 00 00 00 00 00 ", // a multiplex mask alone
        " muxfilter 0 0 123 2 FF 00 00 00 00 00 00 00 ", // a tuple missing
        " muxfilter 0 0 123 2 FF 00 00 00 00 00 00 00 33 FF FF FF FF FF FF ", // a byte short
        " muxfilter 0 0 123 x ",                                              // no count
        longMux,                                                              // 33 tuples
        tooManyWords,
    };
    for (const std::string& body : cases) {
        const BcmCommand read = ParseBcmCommand(body);
        EXPECT_EQ(read.kind, Kind::Bad) << body;
        EXPECT_NE(read.error, nullptr) << body;
    }
}

TEST(BcmFrames, WrittenWithASpaceAfterEachByte)
{
    struct Case {
        Frame frame;
        std::int64_t micros;
        const char* expected; // as the recordings show them
    };
    const Case cases[] = {
        {MakeFrame(0x456, false, {0xAA, 0xBB}), 1797128309339916,
         "< frame 456 1797128309.339916 AA BB  >"},
        {MakeFrame(0x456, false, {}), 1797128310070235, "< frame 456 1797128310.070235  >"},
        {MakeFrame(0x1ABCDEF0, true, {0x11}), 1797128311591538,
         "< frame 1ABCDEF0 1797128311.591538 11  >"},
        {MakeFrame(0x1FFFFFFF, true, {1, 2, 3, 4, 5, 6, 7, 8}), 999999999999999999,
         "< frame 1FFFFFFF 999999999999.999999 01 02 03 04 05 06 07 08  >"},
    };
    for (const Case& c : cases) {
        char out[kMaxFormattedBcmFrame];
        const std::size_t n = FormatBcmFrame(out, c.frame, c.micros);
        ASSERT_LE(n, kMaxFormattedBcmFrame);
        const std::string written(out, n);
        EXPECT_EQ(written, c.expected);
        // a client reads it back
        const ServerMessage read = ParseServerMessage(written.substr(1, written.size() - 2));
        EXPECT_EQ(read.kind, ServerMessage::Kind::Frame) << written;
        EXPECT_EQ(read.frame, c.frame) << written;
        EXPECT_EQ(read.micros, c.micros) << written;
    }
    // The longest there is, though its time is past what a reader takes.
    char out[kMaxFormattedBcmFrame];
    EXPECT_EQ(FormatBcmFrame(out, MakeFrame(0x1FFFFFFF, true, {1, 2, 3, 4, 5, 6, 7, 8}), INT64_MAX),
              kMaxFormattedBcmFrame);
}

} // namespace
} // namespace socketcand
