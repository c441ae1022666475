// The bus: one order for all, nothing back to the sender, overflow counted
// and reported once, frame lengths in bits and arbitration order.
#include "bus/bus.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bus {
namespace {

struct TestNode : NodeEvents {
    // Joins the bus as node `number`, receiving or not.
    TestNode(Bus& bus, std::uint32_t number, bool receiving = true) : id(bus.join(*this, number))
    {
        bus.setReceiving(id, receiving);
    }
    void framesWaiting() override { ++wakes; }
    void roomToSend() override {}
    Bus::NodeId id;
    int wakes = 0;
};

Frame Numbered(std::uint32_t id)
{
    Frame f;
    f.id = id;
    f.length = 1;
    f.data[0] = static_cast<std::uint8_t>(id);
    return f;
}

// What the node reads: frame ids, -1 for an overflow report.
std::vector<int> ReadAll(Bus& bus, const TestNode& node, std::size_t max = 1000)
{
    std::vector<int> seen;
    bus.drain(
        node.id, max, [&](const Record& r) { seen.push_back(static_cast<int>(r.frame.id)); },
        [&] { seen.push_back(-1); });
    return seen;
}

// Steps a timed bus from `now` until it has carried all it holds; the
// times its frames ended.
std::vector<std::int64_t> RunTimed(Bus& bus, std::int64_t now)
{
    std::optional<std::int64_t> due;
    bus.onDue([&](std::int64_t at) { due = at; });
    std::vector<std::int64_t> ends;
    bus.advance(now);
    while (due) {
        now = *due;
        due.reset();
        bus.advance(now);
        ends.push_back(now);
    }
    return ends;
}

TEST(Bus, EveryOtherNodeSeesOneOrder)
{
    Bus bus("b", 16, 0);
    TestNode a(bus, 1), b(bus, 2), c(bus, 3);
    bus.send(a.id, Numbered(1), 0);
    bus.send(b.id, Numbered(2), 0);
    bus.send(a.id, Numbered(3), 0);
    bus.advance(0);
    EXPECT_EQ(a.wakes, 1);
    EXPECT_EQ(ReadAll(bus, a), (std::vector<int>{2}));
    EXPECT_EQ(ReadAll(bus, b), (std::vector<int>{1, 3}));
    EXPECT_EQ(ReadAll(bus, c), (std::vector<int>{1, 2, 3}));
    EXPECT_FALSE(bus.hasFramesFor(c.id));
}

TEST(Bus, ANodeThatLeavesWhenWokenCostsTheNextNoWake)
{
    // A connection may close, and leave the bus, when told of its frames.
    struct Leaver : NodeEvents {
        void framesWaiting() override { bus->leave(id); }
        void roomToSend() override {}
        Bus* bus = nullptr;
        Bus::NodeId id = 0;
    };
    Bus bus("b", 16, 0);
    Leaver leaver;
    leaver.bus = &bus;
    leaver.id = bus.join(leaver, 1);
    bus.setReceiving(leaver.id, true);
    TestNode next(bus, 2), sender(bus, 3, false);
    bus.send(sender.id, Numbered(1), 0);
    bus.advance(0);
    EXPECT_EQ(next.wakes, 1);
    EXPECT_EQ(bus.nodeCount(), 2u);
}

TEST(Bus, EachFrameIsWrittenOutOnceForAllReaders)
{
    // A slot of the ring is reused for a shorter frame: its text is the
    // new frame's alone.
    Bus bus("b", 2, 0);
    TestNode sender(bus, 1, false), reader(bus, 2);
    Frame longest = Numbered(0x7FF);
    longest.extended = true;
    longest.length = 8;
    Frame remote = Numbered(0x12);
    remote.remote = true;
    bus.send(sender.id, longest, 1000002000);
    bus.send(sender.id, Numbered(0x7), 3000);
    bus.send(sender.id, remote, 4000);
    std::vector<std::string> wire;
    bus.drain(
        reader.id, 10, [&](const Record& r) { wire.emplace_back(r.wire()); }, [] {});
    EXPECT_EQ(wire, (std::vector<std::string>{"\n< frame 007 0.000003 07 >",
                                              "\n< rtr 012 0.000004 1 >"}));
}

TEST(Bus, OverflowLosesTheOldestAndIsReportedOnce)
{
    Bus bus("b", 4, 0);
    TestNode slow(bus, 1), fast(bus, 2), sender(bus, 9, false);
    for (std::uint32_t id = 1; id <= 10; ++id) {
        bus.send(sender.id, Numbered(id), 0);
        EXPECT_EQ(ReadAll(bus, fast).size(), 1u);
    }
    EXPECT_EQ(bus.dropsOf(slow.id), 6u);
    EXPECT_EQ(ReadAll(bus, slow, 2), (std::vector<int>{-1, 7, 8}));
    EXPECT_EQ(ReadAll(bus, slow), (std::vector<int>{9, 10}));
    EXPECT_EQ(bus.reportedDropsOf(slow.id), 6u);
    EXPECT_EQ(bus.reportedDropsOf(fast.id), 0u);
    // A node not in raw mode is not delivered to and loses nothing.
    TestNode quiet(bus, 3, false);
    bus.send(sender.id, Numbered(11), 0);
    EXPECT_TRUE(ReadAll(bus, quiet).empty());
    EXPECT_EQ(bus.dropsOf(quiet.id), 0u);
    // What a node lost stays counted when it leaves, told or not.
    for (std::uint32_t id = 12; id <= 16; ++id) {
        bus.send(sender.id, Numbered(id), 0);
    }
    bus.leave(slow.id);
    EXPECT_EQ(bus.dropsOfLeavers(), 6u + 2u);
}

TEST(Bus, OwnFramesOverwrittenAreNoLosses)
{
    // A node in raw mode that sends but does not read: only the others'
    // frames it missed are its losses, and only they are reported.
    Bus bus("b", 4, 0);
    TestNode talker(bus, 1), other(bus, 2);
    for (std::uint32_t id = 1; id <= 10; ++id) {
        bus.send(talker.id, Numbered(id), 0);
    }
    EXPECT_EQ(bus.dropsOf(talker.id), 0u);
    EXPECT_TRUE(ReadAll(bus, talker).empty());
    EXPECT_EQ(bus.reportedDropsOf(talker.id), 0u);

    // Own frames and two of the other's, all overwritten, then the ring's
    // last four: two own, two the other's, which arrive.
    const std::uint32_t from[] = {1, 2, 1, 2, 1, 1, 2, 1, 2};
    std::uint32_t id = 20;
    for (const std::uint32_t node : from) {
        bus.send(node == 1 ? talker.id : other.id, Numbered(id++), 0);
    }
    EXPECT_EQ(bus.dropsOf(talker.id), 2u);
    EXPECT_EQ(ReadAll(bus, talker), (std::vector<int>{-1, 26, 28}));
    EXPECT_EQ(bus.reportedDropsOf(talker.id), 2u);

    // A node that left, and a newcomer in its place on the bus: the
    // newcomer's count starts clean.
    bus.leave(other.id);
    bus.send(talker.id, Numbered(30), 0);
    TestNode late(bus, 3);
    for (std::uint32_t n = 0; n < 8; ++n) {
        bus.send(talker.id, Numbered(40 + n), 0);
    }
    EXPECT_EQ(bus.dropsOf(late.id), 8u - 4u);
    EXPECT_EQ(bus.dropsOf(talker.id), 2u); // all it missed since are its own
}

TEST(Bus, ALeaversFrameStillOnTheWireIsANewcomersLossInTheSamePlace)
{
    // The leaver's frame goes on the timed bus after the newcomer took its
    // place: overwritten unread, it is the newcomer's loss, not its own.
    Bus bus("b", 2, 500000);
    TestNode leaver(bus, 1, false), sender(bus, 2, false);
    bus.send(leaver.id, Numbered(0x10), 0);
    bus.advance(0); // on the wire
    bus.leave(leaver.id);
    TestNode newcomer(bus, 3);
    ASSERT_EQ(newcomer.id, leaver.id);
    bus.send(sender.id, Numbered(0x20), 0);
    bus.send(sender.id, Numbered(0x21), 0);
    RunTimed(bus, 0);
    EXPECT_EQ(bus.frames(), 3u);
    EXPECT_EQ(bus.dropsOf(newcomer.id), 1u);
    EXPECT_EQ(ReadAll(bus, newcomer), (std::vector<int>{-1, 0x20, 0x21}));
}

TEST(FrameBits, LengthsWithStuffBits)
{
    // All zeros up to the CRC (which is zero too): 34 bits, a stuff bit
    // after every five, then 13 bits of delimiters, end and intermission.
    EXPECT_EQ(FrameBits(Frame{}), 34u + 6u + 13u);
    // Every frame lies between its unstuffed length and the worst case.
    for (std::uint32_t id : {0x000u, 0x123u, 0x555u, 0x7FFu}) {
        for (std::uint8_t length = 0; length <= 8; ++length) {
            Frame f;
            f.id = id;
            f.length = length;
            f.data.fill(static_cast<std::uint8_t>(id));
            const unsigned plain = 47u + 8u * length;
            EXPECT_GE(FrameBits(f), plain) << id << " " << int(length);
            EXPECT_LE(FrameBits(f), plain + (34u + 8u * length - 1u) / 4u);
            f.extended = true;
            EXPECT_GE(FrameBits(f), plain + 20u);
        }
    }
}

TEST(Arbitration, LowestIdentifierStandardAndDataFirst)
{
    Frame low, high, extended, remote;
    low.id = 0x100;
    high.id = 0x101;
    extended.extended = true;
    extended.id = 0x100u << 18; // same top 11 bits as `low`
    remote = low;
    remote.remote = true;
    EXPECT_LT(ArbitrationKey(low), ArbitrationKey(high));
    EXPECT_LT(ArbitrationKey(low), ArbitrationKey(remote));
    EXPECT_LT(ArbitrationKey(remote), ArbitrationKey(extended)); // IDE decides
    EXPECT_LT(ArbitrationKey(extended), ArbitrationKey(high));
}

TEST(TimedBus, CarriesOneFrameAtATimeLowestFirst)
{
    Bus bus("b", 16, 500000);
    TestNode a(bus, 1, false), b(bus, 2, false), listener(bus, 3);
    bus.send(a.id, Numbered(0x300), 0);
    bus.send(a.id, Numbered(0x100), 0);
    bus.send(b.id, Numbered(0x200), 0);
    // 0x200 wins first (a's first frame is 0x300), then a's frames in order.
    const std::vector<std::int64_t> ends = RunTimed(bus, 0);
    EXPECT_EQ(ReadAll(bus, listener), (std::vector<int>{0x200, 0x300, 0x100}));
    ASSERT_EQ(ends.size(), 3u);
    EXPECT_EQ(ends[0], FrameBits(Numbered(0x200)) * 2000);
}

TEST(TimedBus, BitrateIsSetBeforeTheBusCarriesFrames)
{
    // A bus made with the daemon's default takes its own bitrate until a
    // frame goes on it or waits for it; after that, the frames' times
    // would mix two timings.
    Bus bus("b", 16, 0);
    TestNode a(bus, 1, false), listener(bus, 2);
    EXPECT_TRUE(bus.setBitrate(500000));
    EXPECT_TRUE(bus.timed());
    bus.send(a.id, Numbered(0x1), 0);
    EXPECT_FALSE(bus.setBitrate(250000)) << "a frame waits";
    const std::vector<std::int64_t> ends = RunTimed(bus, 0);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0], FrameBits(Numbered(0x1)) * 2000);
    EXPECT_FALSE(bus.setBitrate(0)) << "a frame was carried";
    EXPECT_EQ(bus.bitrate(), 500000u);
}

TEST(TimedBus, AFullQueueRefusesMoreAndKeepsWhatItHolds)
{
    Bus bus("b", 2048, 500000);
    TestNode sender(bus, 1, false), listener(bus, 2);
    for (std::uint32_t id = 0; id < Bus::kSendQueue; ++id) {
        ASSERT_TRUE(bus.send(sender.id, Numbered(id), 0));
    }
    EXPECT_FALSE(bus.roomToSend(sender.id));
    EXPECT_FALSE(bus.send(sender.id, Numbered(0x7FF), 0));
    EXPECT_EQ(bus.status(sender.id).drops, 1u);
    RunTimed(bus, 0);
    const std::vector<int> seen = ReadAll(bus, listener, 2000);
    ASSERT_EQ(seen.size(), Bus::kSendQueue);
    EXPECT_EQ(seen.back(), static_cast<int>(Bus::kSendQueue - 1));
}

} // namespace
} // namespace bus
