// The ISO-TP channel frame by frame on a clock of the test's own: each case
// a script of what the client and the peer do and what must come out, the
// frames written as candump shows them (many copied from the recorded
// sessions with the real daemon).
#include "bus/isotp_channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <sstream>
#include <string>
#include <vector>

namespace bus {
namespace {

// Writes each byte as two upper-case hex digits with no separators, the way candump writes a data
// field. The 3-char buffer leaves room for snprintf's terminator.
std::string Hex(const std::uint8_t* data, std::size_t length)
{
    std::string text;
    char pair[3];
    for (std::size_t i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, "%02X", data[i]);
        text += pair;
    }
    return text;
}

// Reads two hex digits at a time. An odd trailing digit is dropped because the loop needs i + 1 <
// size, and an empty string gives no bytes.
std::vector<std::uint8_t> Bytes(const std::string& hex)
{
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// Counting bytes: 00 01 02 ... as hex.
std::string Counting(std::size_t n, unsigned first = 0)
{
    // The uint8_t cast wraps past FF, so Counting(3, 0xFE) gives "FEFF00".
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<std::uint8_t>(first + i);
    }
    return Hex(bytes.data(), n);
}

// Everything a channel gives out, in order, as text: "out 700#0111",
// "pdu 1122 @5", "error ...".
class Recorder : public IsotpSink {
public:
    // While `room` is false the frame is refused and nothing is recorded, so the channel must keep
    // it and offer it again later.
    bool sendFrame(const Frame& frame) override
    {
        if (!room) {
            return false;
        }
        events.push_back("out " + notation::CansendText(frame));
        return true;
    }
    void deliver(const std::uint8_t* data, std::size_t length, std::int64_t micros) override
    {
        // The stamp is recorded exactly as given; the script's pdu step checks it against its
        // clock.
        events.push_back("pdu " + Hex(data, length) + " @" + std::to_string(micros));
    }
    void report(const char* error) override { events.push_back(std::string("error ") + error); }

    // Cleared by a "full" step and set again by "room".
    bool room = true;
    // Script steps take events from the front; anything still here after the last step fails the
    // test.
    std::deque<std::string> events;
};

// The words are parsed as a whole isotpconf command. A parse error fails the test, but the config
// is still returned so the script runs on and shows further failures.
socketcand::IsotpConfig Conf(const std::string& words)
{
    socketcand::IsotpConfig config;
    const char* error = socketcand::ParseIsotpConf("isotpconf " + words, config);
    EXPECT_EQ(error, nullptr) << words;
    return config;
}

// Text that cannot be parsed fails the test and yields a default Frame.
Frame ParseCan(const std::string& text)
{
    std::string error;
    const std::optional<Frame> frame = notation::ParseFrame(text, error);
    EXPECT_TRUE(frame) << text << ": " << error;
    return frame.value_or(Frame{});
}

struct Script {
    const char* name;
    const char* config; // the words after "isotpconf"
    // One step a line:
    //   at MS          the clock moves to MS milliseconds; the channel polls
    //   send HEX       the client sends a message; "send! HEX" is refused
    //   in FRAME       the peer's frame, e.g. 708#300000, stamped with the clock
    //   out FRAME      the channel's next output is this frame
    //   pdu HEX        ... a message delivered, stamped with the last frame
    //   error WORDS    ... an error whose text holds WORDS
    //   full / room    the sink refuses frames / takes them again (then polls)
    // After the last step nothing more may have come out.
    std::vector<std::string> steps;
};

void PrintTo(const Script& script, std::ostream* os)
{
    *os << script.name;
}

class IsotpChannelScript : public testing::TestWithParam<Script> {};

TEST_P(IsotpChannelScript, Runs)
{
    const Script& script = GetParam();
    Recorder sink;
    IsotpChannel channel(Conf(script.config), sink);
    // The clock is in nanoseconds. receive gets it twice: in microseconds for delivery stamps and
    // in nanoseconds for timing.
    std::int64_t now = 0;
    for (std::size_t i = 0; i < script.steps.size(); ++i) {
        const std::string& step = script.steps[i];
        SCOPED_TRACE("step " + std::to_string(i + 1) + ": " + step);
        // The verb is the text before the first space. One-word steps such as "full" and "room"
        // get an empty arg.
        const std::size_t space = step.find(' ');
        const std::string verb = step.substr(0, space);
        const std::string arg = space == std::string::npos ? "" : step.substr(space + 1);
        if (verb == "at") {
            // Milliseconds are scaled to nanoseconds and rounded, not truncated. For example,
            // 0.299 × 1e6 may come out a hair under 299000 in floating point, and llround still
            // gives 299000.
            now = std::llround(std::stod(arg) * 1e6);
            channel.poll(now);
        } else if (verb == "send" || verb == "send!") {
            const std::vector<std::uint8_t> data = Bytes(arg);
            const char* error = channel.send(data.data(), data.size(), now);
            // A "send" must be accepted (null) and a "send!" refused (non-null). The message shows
            // the refusal text when there is one.
            EXPECT_EQ(error == nullptr, verb == "send") << (error ? error : "accepted");
        } else if (verb == "in") {
            channel.receive(ParseCan(arg), now / 1000, now);
        } else if (verb == "full" || verb == "room") {
            // After the flag changes, the channel is polled, so frames it held back can go out
            // once room returns.
            sink.room = verb == "room";
            channel.poll(now);
        } else {
            // Every other verb (out, pdu, error) names the next event the channel must have given
            // out.
            ASSERT_FALSE(sink.events.empty()) << "nothing came out";
            const std::string event = sink.events.front();
            sink.events.pop_front();
            if (verb == "error") {
                EXPECT_EQ(event.rfind("error ", 0), 0u) << event;
                EXPECT_NE(event.find(arg), std::string::npos) << event;
            } else if (verb == "pdu") {
                // The event's text before " @" must equal the whole step. The stamp after it must
                // equal the clock in microseconds, which is when the frame that completed the
                // message came in.
                EXPECT_EQ(event.substr(0, event.find(" @")), step);
                EXPECT_EQ(event.substr(event.find(" @") + 2), std::to_string(now / 1000));
            } else {
                // An out step must match the recorded frame exactly, in cansend notation.
                EXPECT_EQ(event, step);
            }
        }
    }
    for (const std::string& event : sink.events) {
        ADD_FAILURE() << "unexpected: " << event;
    }
}

// Twenty bytes, too many for one single frame, so sending them takes a first frame and consecutive
// frames.
const std::string k20 = "2122232425262728292A2B2C2D2E2F3031323334";

// In each config the first two words are the identifier the channel sends on and the one it
// listens to. The frames follow ISO 15765-2: the high nibble of the first data byte marks a single
// (0), first (1), consecutive (2) or flow control (3) frame. In EightBytes, for example, the first
// frame 1008 carries six bytes and consecutive frame 21 carries the last two.
INSTANTIATE_TEST_SUITE_P(
    Recorded, IsotpChannelScript,
    testing::Values(
        Script{"SingleFrames",
               "700 708 0 0 0",
               {"send 11", "out 700#0111", "send 11121314151617", "out 700#0711121314151617",
                "in 708#0331323355555555", "pdu 313233"}},
        Script{"EightBytesTakeAFirstAndAConsecutiveFrame",
               "700 708 0 0 0",
               {"send 08090A0B0C0D0E0F", "out 700#100808090A0B0C0D", "in 708#300000",
                "out 700#210E0F"}},
        Script{"TwentyBytesReceived",
               "700 708 0 0 0",
               {"in 708#1014444546474849", "out 700#300000", "in 708#214A4B4C4D4E4F50",
                "in 708#2251525354555657", "pdu 4445464748494A4B4C4D4E4F5051525354555657"}},
        Script{"PaddingOutAndBothKindsIn",
               "700 708 C 4 0 0 AA 55",
               {"send 111213", "out 700#03111213AAAAAAAA", "send " + k20,
                "out 700#1014212223242526", "in 708#3000005555555555", "out 700#212728292A2B2C2D",
                "out 700#222E2F3031323334", "in 708#1014414243444546", "out 700#300400AAAAAAAAAA",
                "in 708#214748494A4B4C4D", "in 708#224E4F5051525354",
                "pdu 4142434445464748494A4B4C4D4E4F5051525354", "in 708#03515253", "pdu 515253"}},
        Script{"PaddingChecked",
               "700 708 3C 0 0 0 AA 55",
               {"in 708#0371727355555555", "pdu 717273", "in 708#03727374", "error bad padding",
                "in 708#0373747500000000", "error bad padding", "in 708#0374757655555555",
                "pdu 747576"}},
        Script{"LengthCheckedWithoutPadByte",
               "700 708 10 0 0",
               {"in 708#03313233", "pdu 313233", "in 708#0331323300000000", "error bad padding"}},
        Script{"TxPaddingPadsTheLastConsecutiveFrame",
               "700 708 4 0 0 0 CC",
               {"send " + Counting(8), "out 700#1008000102030405", "in 708#300000",
                "out 700#210607CCCCCCCCCC"}},
        Script{"ExtendedAddressing",
               "700 708 2 0 0 0 0 0 F1",
               {"send 111213", "out 700#F103111213", "send " + k20, "out 700#F110142122232425",
                "in 708#F1300000", "out 700#F121262728292A2B", "out 700#F1222C2D2E2F3031",
                "out 700#F123323334", "in 708#F103313233", "pdu 313233",
                // another address's frames are not this channel's
                "in 708#E103313233"}},
        Script{"SeparateReceiveAddress",
               "700 708 202 0 0 0 0 0 F1 E1",
               {"in 708#F103313233", "in 708#E110146162636465", "out 700#F1300000",
                "in 708#E121666768696A6B", "in 708#E1226C6D6E6F7071", "in 708#E123727374",
                "pdu " + Counting(20, 0x61)}},
        Script{"ExtendedIdentifiers",
               "18DA10F1 18DAF110 0 0 0",
               {"send 111213", "out 18DA10F1#03111213", "in 708#03313233", "in 18DAF110#03313233",
                "pdu 313233"}},
        Script{"OtherIdentifiersAndRemoteFramesIgnored",
               "700 708 0 0 0",
               {"in 709#0111", "in 00000708#0111", "in 708#R", "in 708#", "in 708#0011",
                "in 708#0811", "in 708#210102"}}));

// Timing is checked by moving the clock around a due time. In BlockSizeAndStmin, flow control 30
// 02 0A gives a block of two and 10 ms spacing. Frame 21 goes out at once at 0.1 ms, frame 22
// waits from 9.9 ms to 10.1 ms, and then nothing goes out until the next flow control. In
// MicrosecondStmin, code F3 spaces the frames by 300 µs.
INSTANTIATE_TEST_SUITE_P(
    Timing, IsotpChannelScript,
    testing::Values(
        Script{"BlockSizeAndStminOfThePeer",
               "700 708 0 0 0",
               {"send " + Counting(30), "out 700#101E000102030405", "at 0.1", "in 708#30020A",
                "out 700#21060708090A0B0C", "at 9.9", "at 10.1", "out 700#220D0E0F10111213",
                // the block is full: nothing until the next flow control
                "at 50", "in 708#300014", "out 700#231415161718191A", "at 69", "at 70",
                "out 700#241B1C1D"}},
        Script{"MicrosecondStmin",
               "700 708 0 0 0",
               {"send " + Counting(20), "out 700#1014000102030405", "in 708#3000F3",
                "out 700#21060708090A0B0C", "at 0.299", "at 0.3", "out 700#220D0E0F10111213"}},
        Script{"ReservedStminIsTheLongest",
               "700 708 0 0 0",
               {"send " + Counting(20), "out 700#1014000102030405", "in 708#3000FA",
                "out 700#21060708090A0B0C", "at 126.9", "at 127", "out 700#220D0E0F10111213"}},
        Script{"ForcedTxStminIsOurs",
               "700 708 80 0 14",
               {"send " + Counting(20), "out 700#1014000102030405", "in 708#300000",
                "out 700#21060708090A0B0C", "at 19.9", "at 20", "out 700#220D0E0F10111213"}},
        Script{"OurBlockSizeAsksAgain",
               "700 708 0 2 0",
               {"in 708#101E000102030405", "out 700#300200", "in 708#21060708090A0B0C",
                "in 708#220D0E0F10111213", "out 700#300200", "in 708#23", "error too short"}},
        Script{"ForcedRxStminDropsEarlyFrames",
               "700 708 100 0 A",
               {"in 708#1014000102030405", "out 700#30000A", "at 1", "in 708#21060708090A0B0C",
                "at 2", "in 708#220D0E0F10111213", "at 12", "in 708#230D0E0F10111213",
                "error sequence number"}}));

// In the first case the peer never answers the first frame. At 1000 ms the channel reports N_Bs
// and only then sends the message queued behind it. A flow control arriving after that has nothing
// left to act on.
INSTANTIATE_TEST_SUITE_P(
    Faults, IsotpChannelScript,
    testing::Values(
        Script{"NoFlowControlTimesOutAndTheNextMessageGoes",
               "700 708 0 0 0",
               {"send " + Counting(20), "out 700#1014000102030405", "send A0A1A2", "at 999.9",
                "at 1000", "error N_Bs", "out 700#03A0A1A2", "in 708#300000"}},
        Script{"WaitFramesUpToWftmax",
               "700 708 0 0 0 2",
               {"send " + Counting(20), "out 700#1014000102030405", "at 900", "in 708#310000",
                "at 1800", "in 708#310000", "at 2700", "in 708#310000", "error WFTMAX"}},
        Script{"WaitFrameRestartsTheTimeOut",
               "700 708 0 0 0",
               {"send " + Counting(20), "out 700#1014000102030405", "at 900", "in 708#310000",
                "at 1899", "in 708#300000", "out 700#21060708090A0B0C",
                "out 700#220D0E0F10111213"}},
        Script{"OverflowFromThePeer",
               "700 708 0 0 0",
               {"send " + Counting(20), "out 700#1014000102030405", "in 708#320000",
                "error overflow", "in 708#300000"}},
        Script{"BadFlowStatus",
               "700 708 0 0 0",
               {"send " + Counting(20), "out 700#1014000102030405", "in 708#340000",
                "error bad flow control"}},
        Script{"ConsecutiveFramesStop",
               "700 708 0 0 0",
               {"in 708#1014000102030405", "out 700#300000", "at 500", "in 708#21060708090A0B0C",
                "at 1499", "at 1500", "error N_Cr", "in 708#220D0E0F10111213"}},
        Script{"WrongSequenceNumber",
               "700 708 0 0 0",
               {"in 708#1014000102030405", "out 700#300000", "in 708#22060708090A0B0C",
                "error sequence number", "in 708#2106070809"}},
        Script{"NewMessageCutsTheOldShort",
               "700 708 0 0 0",
               {"in 708#1014000102030405", "out 700#300000", "in 708#0199", "error cut short",
                "pdu 99"}},
        Script{"LongerThan4095Refused",
               "700 708 0 0 0",
               {"in 708#1000000100000102", "error longer than 4095", "out 700#320000"}},
        Script{"ListenModeSendsNothing",
               "700 708 1 0 0",
               {"send! 11", "in 708#1008000102030405", "in 708#210607", "pdu " + Counting(8)}},
        Script{"HalfDuplexDropsDataWhileSending",
               "700 708 40 0 0",
               {"send " + Counting(8), "out 700#1008000102030405", "in 708#0199", "in 708#300000",
                "out 700#210607", "in 708#0199", "pdu 99"}},
        Script{"HalfDuplexSendsAfterReceiving",
               "700 708 40 0 0",
               {"in 708#1008000102030405", "out 700#300000", "send 11", "in 708#210607",
                "pdu " + Counting(8), "out 700#0111"}},
        Script{"FramesWaitForRoomInOrder",
               "700 708 0 0 0",
               {"full", "send " + Counting(20), "send 11", "at 5", "room",
                "out 700#1014000102030405", "in 708#300000", "out 700#21060708090A0B0C",
                "out 700#220D0E0F10111213", "out 700#0111"}},
        Script{"FlowControlWaitsForRoomToo",
               "700 708 0 0 0",
               {"full", "in 708#1014000102030405", "in 708#1014000102030405", "room",
                "error cut short", "out 700#300000"}}));

// Going by this table, codes 00–7F are whole milliseconds, F1–F9 are steps of 100 µs, and every
// other code is read as 127 ms, the longest.
TEST(IsotpChannel, StminCodes)
{
    const std::pair<std::uint8_t, std::int64_t> cases[] = {
        {0x00, 0},           {0x01, 1'000'000},   {0x0A, 10'000'000}, {0x7F, 127'000'000},
        {0x80, 127'000'000}, {0xF0, 127'000'000}, {0xF1, 100'000},    {0xF9, 900'000},
        {0xFA, 127'000'000}, {0xFF, 127'000'000},
    };
    for (const auto& [code, nanos] : cases) {
        EXPECT_EQ(IsotpChannel::StminNanos(code), nanos) << int{code};
    }
}

TEST(IsotpChannel, SendQueueIsBounded)
{
    Recorder sink;
    IsotpChannel channel(Conf("700 708 0 0 0"), sink);
    const std::vector<std::uint8_t> message(20, 0x55);
    // One under way (waiting for flow control) and sixteen behind it.
    for (std::size_t i = 0; i <= IsotpChannel::kMaxQueued; ++i) {
        EXPECT_EQ(channel.send(message.data(), message.size(), 0), nullptr) << i;
    }
    // The next send finds the queue full and is refused with text naming that.
    const char* refused = channel.send(message.data(), message.size(), 0);
    ASSERT_NE(refused, nullptr);
    EXPECT_NE(std::string(refused).find("queue full"), std::string::npos);
    // Every accepted one is dropped in turn when no peer answers, each
    // named: none vanishes.
    for (int polls = 0; !channel.idle() && polls < 100; ++polls) {
        // Each pass jumps the clock to the channel's own next deadline, so each message in turn
        // times out. The 100-pass bound stops the loop if the channel never becomes idle.
        channel.poll(channel.deadline().value_or(0));
    }
    // Each accepted message must end in exactly one N_Bs report, so none is dropped without a
    // report.
    const auto timeOuts = std::count_if(sink.events.begin(), sink.events.end(), [](const auto& e) {
        return e.find("N_Bs") != std::string::npos;
    });
    EXPECT_EQ(static_cast<std::size_t>(timeOuts), IsotpChannel::kMaxQueued + 1);
    // Once everything has timed out, the channel has no deadline left.
    EXPECT_FALSE(channel.deadline());
}

// Two channels facing each other over a perfect wire carry every size,
// with and without padding and addressing, block size and STmin: the
// sequence numbers wrap, the blocks restart, the last frame is short.
TEST(IsotpChannel, TwoChannelsCarryEverySize)
{
    // Each side sends on the identifier the other listens to, with its own padding, block size and
    // STmin.
    struct Pair {
        const char* a;
        const char* b;
    };
    // The rows cover plain identifiers, padding with differing block sizes and STmin, separate
    // extended addresses swapped between the two sides, and extended identifiers.
    const Pair pairs[] = {
        {"700 708 0 0 0", "708 700 0 0 0"},
        {"700 708 C 3 1 0 AA 55", "708 700 C 5 F5 0 55 AA"},
        {"700 708 202 0 0 0 0 0 F1 E1", "708 700 202 2 0 0 0 0 E1 F1"},
        {"18DA10F1 18DAF110 0 8 0", "18DAF110 18DA10F1 0 0 0"},
    };
    // A sink that holds each frame for the other channel: the channel must
    // not be called back while it sends.
    struct Wire : IsotpSink {
        // Frames wait here until the test loop hands them on, so no channel receives while it is
        // still inside its own send.
        std::deque<Frame> inFlight;
        std::vector<std::string> delivered;
        bool sendFrame(const Frame& frame) override
        {
            inFlight.push_back(frame);
            return true;
        }
        void deliver(const std::uint8_t* data, std::size_t length, std::int64_t) override
        {
            delivered.push_back(Hex(data, length));
        }
        // On a perfect wire any reported error fails the test.
        void report(const char* error) override { ADD_FAILURE() << error; }
    };
    for (const Pair& pair : pairs) {
        // Sizes around the one-frame limit, several consecutive frames, and 4095, the largest
        // length accepted, whose consecutive frames wrap their sequence numbers many times.
        for (const std::size_t size : {1u, 6u, 7u, 8u, 62u, 100u, 4095u}) {
            SCOPED_TRACE(std::string(pair.a) + " / " + std::to_string(size));
            std::int64_t now = 0;
            Wire wireA;
            Wire wireB;
            IsotpChannel a(Conf(pair.a), wireA);
            IsotpChannel b(Conf(pair.b), wireB);
            // The bytes start at 3, not 0, and wrap past FF for the longer sizes.
            const std::vector<std::uint8_t> message = Bytes(Counting(size, 3));
            ASSERT_EQ(a.send(message.data(), message.size(), now), nullptr);
            // Both sides send at once, so each channel transmits one message while it receives the
            // other.
            ASSERT_EQ(b.send(message.data(), message.size(), now), nullptr);
            // The loop ends when both channels are idle and no frame is in flight. The 100000-step
            // bound turns a stall into a failure instead of a hang.
            for (int steps = 0;
                 !(a.idle() && b.idle() && wireA.inFlight.empty() && wireB.inFlight.empty()) &&
                 steps < 100'000;
                 ++steps) {
                // Frames in flight go first, A's before B's. The clock moves only once both wires
                // are empty.
                if (!wireA.inFlight.empty()) {
                    const Frame frame = wireA.inFlight.front();
                    wireA.inFlight.pop_front();
                    b.receive(frame, now / 1000, now);
                } else if (!wireB.inFlight.empty()) {
                    const Frame frame = wireB.inFlight.front();
                    wireB.inFlight.pop_front();
                    a.receive(frame, now / 1000, now);
                } else {
                    // Jumps to the earliest deadline of the two. If neither channel has one while
                    // the work is unfinished, nothing could ever move, so the test stops there.
                    const std::int64_t due = std::min(a.deadline().value_or(INT64_MAX),
                                                      b.deadline().value_or(INT64_MAX));
                    ASSERT_NE(due, INT64_MAX);
                    // max keeps the clock from going backwards when a deadline has already passed.
                    now = std::max(now, due);
                    a.poll(now);
                    b.poll(now);
                }
            }
            // Each wire must have exactly one delivered message, equal to what the other side
            // sent.
            EXPECT_EQ(wireA.delivered, std::vector<std::string>{Hex(message.data(), size)});
            EXPECT_EQ(wireB.delivered, std::vector<std::string>{Hex(message.data(), size)});
        }
    }
}

} // namespace
} // namespace bus
