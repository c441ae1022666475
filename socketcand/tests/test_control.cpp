// Control mode's messages both ways, as the real daemon's recordings show
// them, and the malformed ones.
#include "socketcand/control.h"

#include <gtest/gtest.h>

#include <string>

namespace socketcand {
namespace {

// Each body is what sits between the brackets; every body read as Statistics is also written and
// read back, so writing and reading agree on each accepted interval.
TEST(ControlCommands, Statistics)
{
    struct Case {
        const char* body;
        ControlCommand::Kind kind;
        std::uint32_t millis;
    };
    using Kind = ControlCommand::Kind;
    // Intervals from 0 to 86400000 are taken; one past that, a sign, a missing or second number, a
    // non-number or a number past 32 bits is Bad, while other commands and the empty body are
    // Other with millis 0.
    const Case cases[] = {
        {" statistics 1000 ", Kind::Statistics, 1000},
        {" statistics 0 ", Kind::Statistics, 0},
        {" statistics 86400000 ", Kind::Statistics, 86400000},
        {" statistics abc ", Kind::Bad, 0}, // the recording's
        {" statistics ", Kind::Bad, 0},
        {" statistics 86400001 ", Kind::Bad, 0},
        {" statistics -1 ", Kind::Bad, 0},
        {" statistics 10 20 ", Kind::Bad, 0},
        {" statistics 99999999999 ", Kind::Bad, 0},
        {" send 123 0 ", Kind::Other, 0},
        {" foo ", Kind::Other, 0},
        {"", Kind::Other, 0},
    };
    for (const Case& c : cases) {
        const ControlCommand read = ParseControlCommand(c.body);
        EXPECT_EQ(read.kind, c.kind) << c.body;
        EXPECT_EQ(read.millis, c.millis) << c.body;
        // A reason is given exactly when the body is Bad, never for Other.
        EXPECT_EQ(read.error != nullptr, c.kind == Kind::Bad) << c.body;
        if (c.kind == Kind::Statistics) {
            char out[32];
            const std::string written(out, FormatStatistics(out, c.millis));
            // substr(1, size - 2) drops the brackets but keeps the spaces beside them: "<
            // statistics 250 >" (18 characters) gives " statistics 250 ".
            EXPECT_EQ(ParseControlCommand(written.substr(1, written.size() - 2)).millis, c.millis);
        }
    }
    char out[32];
    EXPECT_EQ(std::string(out, FormatStatistics(out, 250)), "< statistics 250 >");
}

TEST(ControlCommands, StatBothWays)
{
    struct Case {
        Statistics statistics;
        const char* written;
    };
    const Case cases[] = {
        {{170, 67, 170, 67}, "< stat 170 67 170 67 >"}, // the recording's
        {{0, 0, 0, 0}, "< stat 0 0 0 0 >"},
        {{UINT64_MAX, 1, 2, UINT64_MAX}, "< stat 18446744073709551615 1 2 18446744073709551615 >"},
    };
    for (const Case& c : cases) {
        char out[kMaxFormattedStat];
        const std::string written(out, FormatStat(out, c.statistics));
        EXPECT_EQ(written, c.written);
        Statistics read;
        ASSERT_TRUE(ParseStat(written.substr(1, written.size() - 2), read)) << written;
        EXPECT_EQ(read, c.statistics);
    }
    // Each refused body must leave the output as it was, so one struct serves every bad body and
    // is compared once at the end.
    Statistics untouched{1, 2, 3, 4};
    for (const char* bad : {" stat 1 2 3 ", " stat 1 2 3 4 5 ", " stat 1 2 x 4 ", " stat -1 2 3 4 ",
                            " stat 18446744073709551616 0 0 0 ", " ok "}) {
        EXPECT_FALSE(ParseStat(bad, untouched)) << bad;
    }
    EXPECT_EQ(untouched, (Statistics{1, 2, 3, 4}));
}

} // namespace
} // namespace socketcand
