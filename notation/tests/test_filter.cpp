// candump's filters: what they read as and which frames they pass.
#include "notation/filter.h"

#include <gtest/gtest.h>

namespace notation {
namespace {

// Checks how ParseBusFilters reads candump's bus-and-filters notation into a bus name and a list
// of filters, which texts it refuses, and whether Passes lets frames through as SocketCAN filters
// do. MakeFrame reads cansend notation with ParseFrame and calls value() on the result, so a
// malformed frame text in a case would throw rather than quietly build an empty frame.
Frame MakeFrame(const char* text)
{
    std::string error;
    return ParseFrame(text, error).value();
}

TEST(BusFilters, Read)
{
    struct Case {
        const char* text;
        const char* bus;
        std::vector<CanFilter> filters;
    };
    // Eight hex digits make an extended identifier, which gains bit 31: 1ABCDEF0 reads as
    // 0x9ABCDEF0, and 00000123 as 0x80000123. The mask is kept exactly as written, so C00007FF
    // stays 0xC00007FF. A '~' sets the inverted flag, and a bus name alone gives an empty list.
    const Case cases[] = {
        {"vcan0", "vcan0", {}},
        {"vcan0,123:7FF", "vcan0", {{0x123, 0x7FF, false}}},
        {"can1,123~7ff,1ABCDEF0:1FFFFFFF",
         "can1",
         {{0x123, 0x7FF, true}, {0x9ABCDEF0, 0x1FFFFFFF, false}}},
        {"x,00000123:C00007FF", "x", {{0x80000123, 0xC00007FF, false}}},
        {"x,0:0", "x", {{0, 0, false}}},
    };
    for (const Case& c : cases) {
        std::string error;
        const auto read = ParseBusFilters(c.text, error);
        // ASSERT stops this case before read is dereferenced when the parse failed.
        ASSERT_TRUE(read) << c.text << ": " << error;
        EXPECT_EQ(read->bus, c.bus);
        EXPECT_EQ(read->filters, c.filters) << c.text;
    }
    // Each refused text must also leave a non-empty error, from an empty bus name or trailing
    // comma to nine digits, a sign, a 0x prefix, a wrong separator and a third field.
    for (const char* bad : {",123:7FF", "vcan0,", "vcan0,123", "vcan0,123:", "vcan0,:7FF",
                            "vcan0,12G:7FF", "vcan0,123:7FF,", "vcan0,123456789:7FF",
                            "vcan0,-1:7FF", "vcan0,0x1:7FF", "vcan0,123=7FF", "vcan0,123:7FF:1"}) {
        std::string error;
        EXPECT_FALSE(ParseBusFilters(bad, error)) << bad;
        EXPECT_FALSE(error.empty()) << bad;
    }
}

TEST(BusFilters, PassAsSocketCanFiltersDo)
{
    struct Case {
        const char* filters;
        const char* frame;
        bool passes;
    };
    // 120:7F0 passes 12F because 0x12F & 0x7F0 is 0x120, but it turns away 130. A mask with bit 31
    // (800007FF) makes the frame's kind count, and one with bit 30 (400007FF) makes the remote bit
    // count. A frame passes a list when any one filter passes it.
    const Case cases[] = {
        {"b", "123#11", true},
        {"b,123:7FF", "123#11", true},
        {"b,123:7FF", "124#11", false},
        {"b,120:7F0", "12F#", true},
        {"b,120:7F0", "130#", false},
        // a mask without the kind's bits passes both kinds
        {"b,123:7FF", "00000123#", true},
        {"b,123:800007FF", "00000123#", false},
        {"b,00000123:800007FF", "00000123#", true},
        {"b,00000123:800007FF", "123#", false},
        // remote frames carry bit 30
        {"b,123:400007FF", "123#R", false},
        {"b,123:7FF", "123#R", true},
        // inverted, and any of several
        {"b,123~7FF", "123#", false},
        {"b,123~7FF", "456#", true},
        {"b,100:7FF,200:7FF", "200#", true},
        {"b,100:7FF,200:7FF", "300#", false},
    };
    for (const Case& c : cases) {
        std::string error;
        const auto read = ParseBusFilters(c.filters, error);
        ASSERT_TRUE(read) << c.filters << ": " << error;
        EXPECT_EQ(Passes(read->filters, MakeFrame(c.frame)), c.passes)
            << c.filters << " " << c.frame;
    }
}

} // namespace
} // namespace notation
