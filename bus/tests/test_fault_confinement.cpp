// The error counters' rules, worked by hand: each row a sequence of events
// and the counters and state a node ends with.
#include "bus/fault_confinement.h"

#include <gtest/gtest.h>

#include <string>

namespace bus {
namespace {

struct Sequence {
    const char* name;
    // T transmit error, A acknowledgement error, t transmit success,
    // R receive error, D receive error of the node that destroyed the
    // frame, r receive success, O back from bus-off.
    std::string events;
    unsigned tec;
    unsigned rec;
    NodeState state;
};

std::string Repeat(char event, int times)
{
    return std::string(static_cast<std::size_t>(times), event);
}

class Counters : public testing::TestWithParam<Sequence> {};

TEST_P(Counters, EndWhereWorkedOut)
{
    ErrorCounters counters;
    for (const char event : GetParam().events) {
        switch (event) {
        case 'T':
            TransmitError(counters, false);
            break;
        case 'A':
            TransmitError(counters, true);
            break;
        case 't':
            TransmitSuccess(counters);
            break;
        case 'R':
            ReceiveError(counters, 1);
            break;
        case 'D':
            ReceiveError(counters, 8);
            break;
        case 'r':
            ReceiveSuccess(counters);
            break;
        case 'O':
            Recover(counters);
            break;
        default:
            FAIL() << "no event " << event;
        }
    }
    EXPECT_EQ(counters.tec, GetParam().tec);
    EXPECT_EQ(counters.rec, GetParam().rec);
    EXPECT_EQ(StateOf(counters), GetParam().state);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, Counters,
    testing::Values(
        Sequence{"NothingYet", "", 0, 0, NodeState::Active},
        Sequence{"WarningAt96", Repeat('T', 12), 96, 0, NodeState::Warning},
        Sequence{"ActiveAgainBelow96", Repeat('T', 12) + "t", 95, 0, NodeState::Active},
        Sequence{"ReceiveWarningAt96", Repeat('R', 96), 0, 96, NodeState::Warning},
        Sequence{"LoneSenderPassiveAt128", Repeat('A', 16), 128, 0, NodeState::Passive},
        // Unacknowledged while passive: no count, so no bus-off.
        Sequence{"LoneSenderStaysAt128", Repeat('A', 100), 128, 0, NodeState::Passive},
        Sequence{"PassiveAckErrorOfAnotherCause", Repeat('D', 16) + "A", 0, 128,
                 NodeState::Passive},
        Sequence{"ActiveAckErrorCounts", Repeat('T', 15) + "A", 128, 0, NodeState::Passive},
        Sequence{"PassiveOtherErrorCounts", Repeat('T', 16) + "T", 136, 0, NodeState::Passive},
        Sequence{"ThirtyOneErrorsStayOn", Repeat('T', 31), 248, 0, NodeState::Passive},
        Sequence{"ThirtyTwoErrorsBusOff", Repeat('T', 32), 256, 0, NodeState::BusOff},
        // Off the bus, nothing counts until it is back, at zero.
        Sequence{"OffCountsNothing", Repeat('T', 32) + "tRr", 256, 0, NodeState::BusOff},
        Sequence{"BackFromBusOff", Repeat('T', 32) + "O", 0, 0, NodeState::Active},
        Sequence{"SuccessDownToZero", "Tttttttttt", 0, 0, NodeState::Active},
        Sequence{"ReceiveSuccessFloor", "Rrr", 0, 0, NodeState::Active},
        Sequence{"ReceivePassiveAt128", Repeat('D', 16), 0, 128, NodeState::Passive},
        Sequence{"ReceiveAbove127BackTo119", Repeat('D', 20) + "r", 0, 119, NodeState::Warning},
        Sequence{"Receive127DownByOne", Repeat('R', 127) + "r", 0, 126, NodeState::Warning},
        Sequence{"ReceiveErrorsNeverBusOff", Repeat('D', 40) + Repeat('R', 5), 0, 255,
                 NodeState::Passive}),
    [](const testing::TestParamInfo<Sequence>& row) { return row.param.name; });

} // namespace
} // namespace bus
