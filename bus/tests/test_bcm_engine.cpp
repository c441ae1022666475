// The BCM engine on a clock of the test's own: cyclic jobs keep their
// schedule, subscriptions report what the kernel's BCM reports (the real
// daemon's recordings are the cases), and the limits hold.
#include "bus/bcm_engine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bus {
namespace {

using socketcand::BcmCommand;
using socketcand::ParseBcmCommand;

constexpr std::int64_t kMs = 1000000; // nanoseconds

struct Sent {
    std::int64_t at;
    Frame frame;
    bool operator==(const Sent&) const = default;
};

struct Reported {
    Frame frame;
    std::int64_t micros;
    bool operator==(const Reported&) const = default;
};

class Sink : public BcmSink {
public:
    void send(const Frame& frame) override { sent.push_back({now, frame}); }
    void report(const Frame& frame, std::int64_t micros) override
    {
        reported.push_back({frame, micros});
    }
    std::int64_t now = 0;
    std::vector<Sent> sent;
    std::vector<Reported> reported;
};

Frame MakeFrame(const char* text)
{
    std::string error;
    const auto parsed = notation::ParseFrame(text, error);
    EXPECT_TRUE(parsed) << text << ": " << error;
    return parsed.value_or(Frame{});
}

class Engine : public testing::Test {
protected:
    // An untimed bus: 200,000 job frames a second in all.
    JobBudget budget{200000, [](const Frame&) { return 1u; }};
    Sink sink;
    BcmEngine engine{budget, sink, BcmLimits{4, 4}};

    const char* command(const char* text, std::int64_t now = 0)
    {
        const BcmCommand parsed = ParseBcmCommand(text);
        EXPECT_NE(parsed.kind, BcmCommand::Kind::Bad) << text << ": " << parsed.error;
        return engine.command(parsed, now);
    }
    // Runs the jobs at each time the engine asks for, up to `end`.
    void runUntil(std::int64_t end)
    {
        for (auto due = engine.earliestDue(); due && *due <= end; due = engine.earliestDue()) {
            sink.now = *due;
            engine.runJobs(*due);
        }
    }
    std::vector<std::int64_t> sendTimes() const
    {
        std::vector<std::int64_t> times;
        for (const Sent& sent : sink.sent) {
            times.push_back(sent.at / kMs);
        }
        return times;
    }
    // A frame on the bus at `ms`, stamped with that time.
    void carry(const char* text, std::int64_t ms)
    {
        engine.receive(MakeFrame(text), ms * 1000, ms * kMs);
    }
    std::vector<std::string> reports() const
    {
        std::vector<std::string> seen;
        for (const Reported& r : sink.reported) {
            seen.push_back(notation::CansendText(r.frame) + "@" + std::to_string(r.micros / 1000));
        }
        return seen;
    }
};

TEST_F(Engine, AddSendsAtOnceThenOnAnAbsoluteSchedule)
{
    ASSERT_EQ(command(" add 0 100000 123 2 11 22 ", 0), nullptr);
    runUntil(0);
    // held up: run late each time; the schedule does not move
    for (const std::int64_t late : {130, 260, 390}) {
        sink.now = late * kMs;
        engine.runJobs(late * kMs);
    }
    // a long stall: one frame, then the schedule again
    sink.now = 755 * kMs;
    engine.runJobs(755 * kMs);
    runUntil(1000 * kMs);
    EXPECT_EQ(sendTimes(), (std::vector<std::int64_t>{0, 130, 260, 390, 755, 800, 900, 1000}));
}

TEST_F(Engine, UpdateKeepsTheTimerDeleteEndsTheJob)
{
    // The recording: 123#1122 every 100 ms, new data at 551 ms, deleted at
    // 901 ms.
    ASSERT_EQ(command(" add 0 100000 123 2 11 22 ", 0), nullptr);
    runUntil(551 * kMs);
    ASSERT_EQ(command(" update 123 3 11 22 33 ", 551 * kMs), nullptr);
    runUntil(901 * kMs);
    ASSERT_EQ(command(" delete 123 ", 901 * kMs), nullptr);
    runUntil(2000 * kMs);
    EXPECT_EQ(sendTimes(),
              (std::vector<std::int64_t>{0, 100, 200, 300, 400, 500, 600, 700, 800, 900}));
    for (std::size_t i = 0; i < sink.sent.size(); ++i) {
        EXPECT_EQ(sink.sent[i].frame, MakeFrame(i < 6 ? "123#1122" : "123#112233")) << i;
    }
    EXPECT_FALSE(engine.earliestDue());
}

TEST_F(Engine, AddAgainRestartsTheJobWithItsNewPeriod)
{
    ASSERT_EQ(command(" add 0 100000 123 0 ", 0), nullptr);
    runUntil(150 * kMs);
    ASSERT_EQ(command(" add 0 30000 123 1 01 ", 150 * kMs), nullptr);
    runUntil(220 * kMs);
    EXPECT_EQ(sendTimes(), (std::vector<std::int64_t>{0, 100, 150, 180, 210}));
    EXPECT_EQ(engine.jobs(), 1u);
}

TEST_F(Engine, JobsOfBothKindsAndManyIntervalsKeepTheirOwnTimes)
{
    ASSERT_EQ(command(" add 0 30000 123 0 ", 0), nullptr);
    ASSERT_EQ(command(" add 0 50000 00000123 0 ", 10 * kMs), nullptr);
    runUntil(100 * kMs);
    std::vector<std::string> order;
    for (const Sent& sent : sink.sent) {
        order.push_back(std::to_string(sent.at / kMs) + (sent.frame.extended ? "x" : "s"));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"0s", "10x", "30s", "60x", "60s", "90s"}));
}

TEST_F(Engine, RefusesWhatItCannotDo)
{
    struct Case {
        const char* command;
        const char* error; // null: accepted
    };
    const Case cases[] = {
        {" update 123 0 ", "no job of that identifier"},
        {" delete 123 ", "no job of that identifier"},
        {" unsubscribe 123 ", "no subscription of that identifier"},
        {" add 0 10 100 0 ", nullptr}, // a frame every 10 us: half the bus's share
        {" add 0 10 101 0 ", nullptr},
        {" add 0 10 102 0 ", "jobs would take more than their share of the bus"},
        {" add 0 20 101 0 ", nullptr}, // the same job slower: room again
        {" add 0 20 102 0 ", nullptr},
        {" add 1 0 103 0 ", "jobs would take more than their share of the bus"},
        {" delete 100 ", nullptr},
        {" add 1 0 103 0 ", nullptr},
        {" add 1 0 104 0 ", nullptr},
        {" add 1 0 105 0 ", "too many jobs on this connection"},
        {" update 00000101 0 ", "no job of that identifier"}, // the other kind
        {" subscribe 0 0 1 ", nullptr},
        {" subscribe 0 0 2 ", nullptr},
        {" filter 0 0 3 1 FF ", nullptr},
        {" subscribe 0 0 00000001 ", nullptr},
        {" subscribe 0 0 5 ", "too many subscriptions on this connection"},
        {" filter 0 0 1 1 FF ", nullptr}, // replaces the subscription of 1
        {" unsubscribe 2 ", nullptr},
        {" subscribe 0 0 5 ", nullptr},
    };
    for (const Case& c : cases) {
        const char* error = command(c.command);
        EXPECT_EQ(std::string(error ? error : "ok"), std::string(c.error ? c.error : "ok"))
            << c.command;
    }
}

TEST_F(Engine, JobsGiveTheirShareBack)
{
    JobBudget shared{200000, [](const Frame&) { return 1u; }};
    {
        Sink other;
        BcmEngine first(shared, other);
        ASSERT_EQ(first.command(ParseBcmCommand(" add 0 10 100 0 "), 0), nullptr);
        ASSERT_EQ(first.command(ParseBcmCommand(" add 0 10 101 0 "), 0), nullptr);
        BcmEngine second(shared, other);
        EXPECT_NE(second.command(ParseBcmCommand(" add 0 10 100 0 "), 0), nullptr);
        first.clear(); // leaving BCM mode
        EXPECT_EQ(second.command(ParseBcmCommand(" add 0 10 100 0 "), 0), nullptr);
    } // the connections end
    EXPECT_EQ(shared.used(), 0u);
}

TEST_F(Engine, ATimedBusCountsBits)
{
    // 1,000 bit/s for jobs; an 8-byte frame is 100 bits here.
    JobBudget bits{1000, [](const Frame& f) { return 36u + 8u * f.length; }};
    Sink other;
    BcmEngine timed(bits, other);
    EXPECT_EQ(timed.command(ParseBcmCommand(" add 0 100000 1 8 1 2 3 4 5 6 7 8 "), 0), nullptr);
    EXPECT_NE(timed.command(ParseBcmCommand(" add 0 100000 2 0 "), 0), nullptr);
    // shorter data: fewer bits, room for another job
    EXPECT_EQ(timed.command(ParseBcmCommand(" update 1 0 "), 0), nullptr);
    EXPECT_EQ(timed.command(ParseBcmCommand(" add 0 100000 2 0 "), 0), nullptr);
    EXPECT_NE(timed.command(ParseBcmCommand(" update 1 8 1 2 3 4 5 6 7 8 "), 0), nullptr);
}

TEST_F(Engine, SubscribeReportsEveryFrameOfItsIdentifier)
{
    ASSERT_EQ(command(" subscribe 0 0 456 "), nullptr);
    ASSERT_EQ(command(" subscribe 0 0 1ABCDEF0 "), nullptr);
    const char* const carried[] = {
        "456#AABB",    "456#AABB", "456#", "456#R", "457#01", "00000456#01", "456#0102030405060708",
        "1ABCDEF0#11", "6F0#11"};
    std::int64_t ms = 0;
    for (const char* text : carried) {
        carry(text, ms += 10);
    }
    EXPECT_EQ(reports(), (std::vector<std::string>{"456#AABB@10", "456#AABB@20", "456#@30",
                                                   "456#0102030405060708@70", "1ABCDEF0#11@80"}));
    ASSERT_EQ(command(" unsubscribe 456 "), nullptr);
    carry("456#CC", 100);
    EXPECT_EQ(reports().size(), 5u);
}

TEST_F(Engine, ThrottleReportsTheFirstAtOnceAndTheLatestWhenTheIntervalEnds)
{
    ASSERT_EQ(command(" subscribe 0 500000 321 "), nullptr);
    // the recording: three frames 36 ms apart
    carry("321#01", 1000);
    carry("321#02", 1036);
    carry("321#03", 1072);
    EXPECT_EQ(reports(), (std::vector<std::string>{"321#01@1000"}));
    EXPECT_EQ(engine.earliestDue(), 1500 * kMs);
    EXPECT_EQ(engine.flush(1499 * kMs, 10), 0u);
    EXPECT_EQ(engine.flush(1500 * kMs, 10), 1u);
    // the latest, with its own time
    EXPECT_EQ(reports(), (std::vector<std::string>{"321#01@1000", "321#03@1072"}));
    // a report opens another interval: a frame within it waits for its end
    carry("321#04", 1700);
    EXPECT_EQ(reports().size(), 2u);
    EXPECT_EQ(engine.flush(2000 * kMs, 10), 1u);
    // an interval with nothing to report ends the throttle
    EXPECT_EQ(engine.flush(2500 * kMs, 10), 0u);
    EXPECT_FALSE(engine.earliestDue());
    carry("321#05", 2600);
    EXPECT_EQ(reports(), (std::vector<std::string>{"321#01@1000", "321#03@1072", "321#04@1700",
                                                   "321#05@2600"}));
}

TEST_F(Engine, FilterReportsChangesUnderItsMask)
{
    ASSERT_EQ(command(" filter 0 0 789 1 FF "), nullptr);
    // the recording's frames; a change of length alone is no change
    std::int64_t ms = 0;
    for (const char* text : {"789#01", "789#01", "789#0102", "789#02", "789#02FF"}) {
        carry(text, ms += 10);
    }
    EXPECT_EQ(reports(), (std::vector<std::string>{"789#01@10", "789#02@40"}));
}

TEST_F(Engine, FilterMaskCoversSomeBitsOnly)
{
    ASSERT_EQ(command(" filter 0 0 100 2 0F 80 "), nullptr);
    std::int64_t ms = 0;
    for (const char* text : {"100#0000", "100#F07F", "100#0100", "100#0180", "100#01", "100#"}) {
        carry(text, ms += 10);
    }
    // bytes past a frame's length count as zero
    EXPECT_EQ(reports(), (std::vector<std::string>{"100#0000@10", "100#0100@30", "100#0180@40",
                                                   "100#01@50", "100#@60"}));
}

TEST_F(Engine, MuxFilterWatchesEachMultiplexValueOnItsOwn)
{
    // the recording's muxfilter, and a second multiplex value
    ASSERT_EQ(command(" muxfilter 0 0 123 3 FF 00 00 00 00 00 00 00 33 FF FF FF FF FF FF FF "
                      "44 00 FF 00 00 00 00 00 "),
              nullptr);
    std::int64_t ms = 0;
    for (const char* text : {"123#3300000000000000", "123#3311000000000000", "123#4400000000000000",
                             "123#3311000000000000", "123#4411000000000000", "123#4411FF0000000000",
                             "123#4422000000000000", "123#5500000000000000"}) {
        carry(text, ms += 10);
    }
    EXPECT_EQ(reports(),
              (std::vector<std::string>{"123#3300000000000000@10", "123#3311000000000000@20",
                                        "123#4400000000000000@30", "123#4411FF0000000000@60",
                                        "123#4422000000000000@70"}));
}

TEST_F(Engine, ThrottledMuxFilterHoldsTheLatestOfEachValue)
{
    ASSERT_EQ(command(" muxfilter 0 100000 123 3 FF 00 00 00 00 00 00 00 "
                      "01 FF 00 00 00 00 00 00 02 FF 00 00 00 00 00 00 "),
              nullptr);
    carry("123#0100", 0);
    carry("123#0101", 10);
    carry("123#0201", 20);
    carry("123#0102", 30);
    // room for one report: the other stays held until there is more
    EXPECT_EQ(engine.flush(100 * kMs, 1), 1u);
    EXPECT_EQ(engine.earliestDue(), 100 * kMs);
    EXPECT_EQ(engine.flush(100 * kMs, 1), 1u);
    EXPECT_EQ(reports(), (std::vector<std::string>{"123#0100@0", "123#0102@30", "123#0201@20"}));
}

TEST_F(Engine, ClearEndsJobsAndSubscriptions)
{
    ASSERT_EQ(command(" add 0 100000 123 0 "), nullptr);
    ASSERT_EQ(command(" subscribe 0 0 456 "), nullptr);
    engine.clear();
    EXPECT_FALSE(engine.subscribed());
    EXPECT_EQ(budget.used(), 0u);
    runUntil(1000 * kMs);
    carry("456#01", 10);
    EXPECT_TRUE(sink.sent.empty());
    EXPECT_TRUE(sink.reported.empty());
}

TEST_F(Engine, ManyAddsAndDeletesKeepTheScheduleRight)
{
    // Replaced and deleted jobs leave entries behind; the engine keeps
    // only as many as it must and still sends each job on time.
    for (int round = 0; round < 10000; ++round) {
        ASSERT_EQ(command(" add 100 0 200 0 ", round), nullptr);
        ASSERT_EQ(command(" delete 200 ", round), nullptr);
    }
    sink.sent.clear();
    ASSERT_EQ(command(" add 0 50000 123 0 ", 0), nullptr);
    runUntil(100 * kMs);
    EXPECT_EQ(sendTimes(), (std::vector<std::int64_t>{0, 50, 100}));
}

} // namespace
} // namespace bus
