// Control mode's nodes and fault extensions both ways: every form of the
// fault command with its bounds, the answers of nodes, and what is turned
// away with which words.
#include "socketcand/control.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace socketcand {
namespace {

using Kind = FaultCommand::Kind;

// Starts from a default-constructed FaultCommand and sets only the kind; the other builders start
// here, so an expected command differs from the default only in the fields its builder sets.
FaultCommand Fault(Kind kind)
{
    FaultCommand command;
    command.kind = kind;
    return command;
}

// The rate is in parts per million, the percentage times 10000: 12.5 gives 125000 and 0.0001 gives
// 1. A millis of 0 means no duration was given, as " fault rate 12.5 " reads and writes, since an
// explicit 0 is refused.
FaultCommand Rate(std::uint32_t ppm, std::uint32_t millis = 0)
{
    FaultCommand command = Fault(Kind::Rate);
    command.ppm = ppm;
    command.millis = millis;
    return command;
}

FaultCommand Seed(std::uint64_t seed)
{
    FaultCommand command = Fault(Kind::Seed);
    command.seed = seed;
    return command;
}

// As with rate, millis 0 is the form without a duration, written "< fault short >".
FaultCommand Short(std::uint32_t millis = 0)
{
    FaultCommand command = Fault(Kind::Short);
    command.millis = millis;
    return command;
}

// Used for disconnect, busoff, restart and clear disconnect; only disconnect takes a duration in
// kGood.
FaultCommand OnNode(Kind kind, std::uint32_t node, std::uint32_t millis = 0)
{
    FaultCommand command = Fault(kind);
    command.node = node;
    command.millis = millis;
    return command;
}

// Sets allNodes rather than a node number, for the "all" forms that busoff and restart accept.
FaultCommand OnAll(Kind kind)
{
    FaultCommand command = Fault(kind);
    command.allNodes = true;
    return command;
}

struct GoodCase {
    const char* body;
    FaultCommand expected;
    const char* written; // what FormatFaultCommand writes for it
};

// Lets gtest name a failing case by its body instead of dumping the struct's bytes.
void PrintTo(const GoodCase& c, std::ostream* out)
{
    *out << '"' << c.body << '"';
}

// Writing is canonical, not an echo: 100.0000 is written 100, 007.50 is 7.5, tabs become single
// spaces and the brackets are added. Four decimals keep the ppm exact, e.g. 99.9999 is 999999, and
// 4294967295 is the largest node.
const GoodCase kGood[] = {
    {" fault rate 1 5000 ", Rate(10000, 5000), "< fault rate 1 5000 >"},
    {" fault rate 12.5 ", Rate(125000), "< fault rate 12.5 >"},
    {" fault rate 0.0001 ", Rate(1), "< fault rate 0.0001 >"},
    {" fault rate 99.9999 1 ", Rate(999999, 1), "< fault rate 99.9999 1 >"},
    {" fault rate 100.0000 3600000 ", Rate(1000000, 3600000), "< fault rate 100 3600000 >"},
    {" fault rate 0 ", Rate(0), "< fault rate 0 >"},
    {" fault rate 007.50 ", Rate(75000), "< fault rate 7.5 >"},
    {" fault seed 7 ", Seed(7), "< fault seed 7 >"},
    {" fault seed 0 ", Seed(0), "< fault seed 0 >"},
    {" fault seed 18446744073709551615 ", Seed(UINT64_MAX), "< fault seed 18446744073709551615 >"},
    {" fault short ", Short(), "< fault short >"},
    {" fault short 200 ", Short(200), "< fault short 200 >"},
    {" fault disconnect 3 1000 ", OnNode(Kind::Disconnect, 3, 1000), "< fault disconnect 3 1000 >"},
    {" fault disconnect 4294967295 ", OnNode(Kind::Disconnect, UINT32_MAX),
     "< fault disconnect 4294967295 >"},
    {" fault busoff 3 ", OnNode(Kind::BusOff, 3), "< fault busoff 3 >"},
    {" fault busoff all ", OnAll(Kind::BusOff), "< fault busoff all >"},
    {" fault restart 0 ", OnNode(Kind::Restart, 0), "< fault restart 0 >"},
    {" fault restart all ", OnAll(Kind::Restart), "< fault restart all >"},
    {" fault clear rate ", Fault(Kind::ClearRate), "< fault clear rate >"},
    {" fault clear short ", Fault(Kind::ClearShort), "< fault clear short >"},
    {" fault clear all ", Fault(Kind::ClearAll), "< fault clear all >"},
    {" fault clear disconnect 3 ", OnNode(Kind::ClearDisconnect, 3),
     "< fault clear disconnect 3 >"},
    {"fault\tshort\t1", Short(1), "< fault short 1 >"},
};

class FaultGood : public ::testing::TestWithParam<GoodCase> {};

// Parses the body, writes the result and parses that again, so reading and writing agree on every
// accepted form.
TEST_P(FaultGood, ReadWrittenAndReadBack)
{
    const GoodCase& c = GetParam();
    const ControlCommand read = ParseControlCommand(c.body);
    // Streams the reason when the body is not read as a fault, which explains the failure.
    ASSERT_EQ(read.kind, ControlCommand::Kind::Fault) << read.error;
    EXPECT_EQ(read.fault, c.expected);
    char out[kMaxFormattedFault];
    const std::string written(out, FormatFaultCommand(out, read.fault));
    EXPECT_EQ(written, c.written);
    // Strips the brackets the writer added, leaving the body with its spaces, the form the parser
    // takes.
    const ControlCommand again = ParseControlCommand(written.substr(1, written.size() - 2));
    ASSERT_EQ(again.kind, ControlCommand::Kind::Fault) << again.error;
    EXPECT_EQ(again.fault, c.expected);
}

INSTANTIATE_TEST_SUITE_P(ControlCommands, FaultGood, ::testing::ValuesIn(kGood));

struct BadCase {
    const char* body;
    const char* error;
};

void PrintTo(const BadCase& c, std::ostream* out)
{
    *out << '"' << c.body << '"';
}

// Reasons shared by several bodies; they are compared as exact strings with what the parser
// returns, so a changed message must change here too.
constexpr const char* kKinds = "a fault is rate, seed, short, disconnect, busoff, restart or clear";
constexpr const char* kPercent = "the error rate is a percentage, 0 to 100 with up to 4 decimals";
constexpr const char* kMillis = "a fault lasts 1 to 3600000 milliseconds";
constexpr const char* kNode = "a node is its number, in decimal";
constexpr const char* kNodeOrAll = "a node is its number, in decimal, or all";
constexpr const char* kSeed = "seed takes a decimal number, 0 to 18446744073709551615";
constexpr const char* kClear = "clear takes rate, short, all, or disconnect and a node";

// A wrong number of words gets the command's usage, a word of the wrong form gets that word's
// rule: " fault rate 1 2 3 " has a word too many, " fault rate 101 " a percentage past 100. Words
// are case-sensitive (RATE, ALL), a fifth decimal is refused, and a seed of 21 digits is refused
// though its value is 1.
const BadCase kBad[] = {
    {" fault ", kKinds},
    {" fault flood ", kKinds},
    {" fault RATE 1 ", kKinds},
    {" fault rate ", "rate takes a percentage and, optionally, milliseconds"},
    {" fault rate 1 2 3 ", "rate takes a percentage and, optionally, milliseconds"},
    {" fault rate 100.0001 ", kPercent},
    {" fault rate 101 ", kPercent},
    {" fault rate 1000 ", kPercent},
    {" fault rate 0.00001 ", kPercent}, // a fifth decimal
    {" fault rate -1 ", kPercent},
    {" fault rate +1 ", kPercent},
    {" fault rate .5 ", kPercent},
    {" fault rate 5. ", kPercent},
    {" fault rate 1e1 ", kPercent},
    {" fault rate 1,5 ", kPercent},
    {" fault rate 1 0 ", kMillis},
    {" fault rate 1 3600001 ", kMillis},
    {" fault rate 1 1.5 ", kMillis},
    {" fault rate 1 -5 ", kMillis},
    {" fault seed ", kSeed},
    {" fault seed 18446744073709551616 ", kSeed},
    {" fault seed 000000000000000000001 ", kSeed}, // 21 digits
    {" fault seed -1 ", kSeed},
    {" fault seed 0x10 ", kSeed},
    {" fault seed 1 2 ", kSeed},
    {" fault short 0 ", kMillis},
    {" fault short 3600001 ", kMillis},
    {" fault short 1 2 ", "short takes nothing or milliseconds"},
    {" fault disconnect ", "disconnect takes a node and, optionally, milliseconds"},
    {" fault disconnect all ", kNode},
    {" fault disconnect 4294967296 ", kNode},
    {" fault disconnect -3 ", kNode},
    {" fault disconnect 3 0 ", kMillis},
    {" fault busoff ", "busoff takes a node or all"},
    {" fault busoff 3 1000 ", "busoff takes a node or all"},
    {" fault busoff every ", kNodeOrAll},
    {" fault restart ", "restart takes a node or all"},
    {" fault restart ALL ", kNodeOrAll},
    {" fault clear ", kClear},
    {" fault clear everything ", kClear},
    {" fault clear rate short ", kClear},
    {" fault clear disconnect ", kClear},
    {" fault clear disconnect all ", kNode},
    {" fault clear disconnect 3 4 ", kClear},
    {" nodes now ", "nodes takes nothing"},
};

class FaultBad : public ::testing::TestWithParam<BadCase> {};

TEST_P(FaultBad, IsTurnedAwayWithItsReason)
{
    const ControlCommand read = ParseControlCommand(GetParam().body);
    EXPECT_EQ(read.kind, ControlCommand::Kind::Bad);
    // Stops the case before a std::string is built from a null reason.
    ASSERT_NE(read.error, nullptr);
    EXPECT_EQ(std::string(read.error), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(ControlCommands, FaultBad, ::testing::ValuesIn(kBad));

TEST(ControlCommands, Nodes)
{
    EXPECT_EQ(ParseControlCommand(" nodes ").kind, ControlCommand::Kind::Nodes);
    // kNodes is the written form with brackets; stripping them must give a body read as Nodes, so
    // what is written is also read.
    EXPECT_EQ(ParseControlCommand(kNodes.substr(1, kNodes.size() - 2)).kind,
              ControlCommand::Kind::Nodes);
    // words that only begin like the commands are not theirs
    EXPECT_EQ(ParseControlCommand(" node ").kind, ControlCommand::Kind::Other);
    EXPECT_EQ(ParseControlCommand(" faults rate 1 ").kind, ControlCommand::Kind::Other);
}

TEST(NodesAnswers, BusBothWays)
{
    struct Case {
        BusReport report;
        const char* written;
    };
    // A bitrate of 0 is written as "-" rather than 0; the last case has a 32-bit bitrate and three
    // 64-bit counts, each at its maximum.
    const Case cases[] = {
        {{500000, 1200, 3, 245000}, "< bus 500000 1200 3 245000 >"},
        {{0, 0, 0, 0}, "< bus - 0 0 0 >"},
        {{UINT32_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX},
         "< bus 4294967295 18446744073709551615 18446744073709551615 18446744073709551615 >"},
    };
    for (const Case& c : cases) {
        char out[kMaxFormattedBus];
        const std::string written(out, FormatBusReport(out, c.report));
        EXPECT_EQ(written, c.written);
        BusReport read;
        ASSERT_TRUE(ParseBusReport(written.substr(1, written.size() - 2), read)) << written;
        EXPECT_EQ(read, c.report);
    }
    // The refused bodies: a count short or over, a bitrate written as 0 instead of "-", a
    // non-number, a sign, a count one past 64 bits, another message's word and an unrelated body;
    // none may change the output.
    BusReport untouched{1, 2, 3, 4};
    for (const char* bad :
         {" bus 500000 1 2 ", " bus 500000 1 2 3 4 ", " bus 0 1 2 3 ", " bus x 1 2 3 ",
          " bus - 1 -2 3 ", " bus - 1 2 18446744073709551616 ", " node - 1 2 3 ", " ok "}) {
        EXPECT_FALSE(ParseBusReport(bad, untouched)) << bad;
    }
    EXPECT_EQ(untouched, (BusReport{1, 2, 3, 4}));
}

TEST(NodesAnswers, NodeBothWays)
{
    NodeReport plain;
    plain.number = 1;
    plain.peer = "127.0.0.1:45678";
    plain.mode = NodeMode::Raw;
    // Sets every flag at once; they are written comma-joined as listen-only, disconnected,
    // other-bitrate, and no flags at all is written "-".
    NodeReport everything;
    everything.number = UINT32_MAX;
    everything.peer = "[fe80::1%eth0]:65535";
    everything.mode = NodeMode::Isotp;
    everything.bitrate = 250000;
    everything.state = NodeState::BusOff;
    everything.tec = 256;
    everything.rec = 255;
    everything.sent = UINT64_MAX;
    everything.received = 7;
    everything.drops = 8;
    everything.listenOnly = true;
    everything.disconnected = true;
    everything.otherBitrate = true;
    NodeReport passive = plain;
    passive.mode = NodeMode::Control;
    passive.state = NodeState::Passive;
    passive.tec = 128;
    passive.disconnected = true;
    NodeReport warning = plain;
    warning.mode = NodeMode::Bcm;
    warning.state = NodeState::Warning;
    warning.rec = 96;
    warning.otherBitrate = true;
    NodeReport waiting = plain;
    waiting.mode = NodeMode::None;
    waiting.listenOnly = true;
    struct Case {
        NodeReport report;
        const char* written;
    };
    // Modes are written raw, isotp, control, bcm and none, states active, passive, warning and
    // bus-off, and a bitrate of 0 as "-" as in the bus report.
    const Case cases[] = {
        {plain, "< node 1 127.0.0.1:45678 raw - active 0 0 0 0 0 - >"},
        {everything, "< node 4294967295 [fe80::1%eth0]:65535 isotp 250000 bus-off 256 255 "
                     "18446744073709551615 7 8 listen-only,disconnected,other-bitrate >"},
        {passive, "< node 1 127.0.0.1:45678 control - passive 128 0 0 0 0 disconnected >"},
        {warning, "< node 1 127.0.0.1:45678 bcm - warning 0 96 0 0 0 other-bitrate >"},
        {waiting, "< node 1 127.0.0.1:45678 none - active 0 0 0 0 0 listen-only >"},
    };
    for (const Case& c : cases) {
        char out[kMaxFormattedNode];
        const std::string written(out, FormatNodeReport(out, c.report));
        EXPECT_EQ(written, c.written);
        // The peer read points into the body.
        const std::string body = written.substr(1, written.size() - 2);
        NodeReport read;
        ASSERT_TRUE(ParseNodeReport(body, read)) << written;
        EXPECT_EQ(read, c.report);
    }
    // The flags in any order are the same flags.
    NodeReport read;
    ASSERT_TRUE(ParseNodeReport(
        " node 1 127.0.0.1:45678 raw - active 0 0 0 0 0 other-bitrate,listen-only ", read));
    EXPECT_TRUE(read.otherBitrate && read.listenOnly && !read.disconnected);

    // The longest report there is fits its room; a peer that is no word is
    // written as "-".
    NodeReport longest = everything;
    // A peer of kMaxPeer characters is still written; one more character, in tooLong, is not.
    const std::string longPeer(kMaxPeer, 'a');
    longest.peer = longPeer;
    longest.mode = NodeMode::Control;
    // Control is the longest mode name among those shown, and every number is at its widest, so
    // this report measures the room kMaxFormattedNode promises.
    longest.bitrate = longest.tec = longest.rec = UINT32_MAX;
    longest.received = longest.drops = UINT64_MAX;
    char out[kMaxFormattedNode];
    EXPECT_LE(FormatNodeReport(out, longest), kMaxFormattedNode);
    const std::string tooLong = longPeer + "a";
    // An empty peer, one with a space, one with brackets and one too long are each written as "-":
    // a space would split the field and a bracket would end or start a message.
    for (const std::string_view peer : {std::string_view(), std::string_view("a b"),
                                        std::string_view("<x>"), std::string_view(tooLong)}) {
        NodeReport odd = plain;
        odd.peer = peer;
        EXPECT_EQ(std::string(out, FormatNodeReport(out, odd)),
                  "< node 1 - raw - active 0 0 0 0 0 - >");
    }

    // Beyond fields short or over, unknown words and a signed count, a bitrate of 0 must be "-",
    // and a trailing comma or a repeated flag is refused.
    for (const char* bad : {
             " node 1 127.0.0.1:1 raw - active 0 0 0 0 ",        // a field short
             " node 1 127.0.0.1:1 raw - active 0 0 0 0 0 - x ",  // a field more
             " node 1 127.0.0.1:1 serial - active 0 0 0 0 0 - ", // no such mode
             " node 1 127.0.0.1:1 raw - broken 0 0 0 0 0 - ",    // no such state
             " node 1 127.0.0.1:1 raw 0 active 0 0 0 0 0 - ",    // bitrate 0 is "-"
             " node 1 127.0.0.1:1 raw - active -1 0 0 0 0 - ",
             " node 1 127.0.0.1:1 raw - active 0 0 0 0 0 loud ",
             " node 1 127.0.0.1:1 raw - active 0 0 0 0 0 listen-only, ",
             " node 1 127.0.0.1:1 raw - active 0 0 0 0 0 listen-only,listen-only ",
             " node x 127.0.0.1:1 raw - active 0 0 0 0 0 - ",
             " bus - 0 0 0 ",
         }) {
        EXPECT_FALSE(ParseNodeReport(bad, read)) << bad;
    }
}

} // namespace
} // namespace socketcand
