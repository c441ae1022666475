// A timed bus that fails like a real one: acknowledgement, the counters of
// each node moving as frames fail and succeed, the faults injected on
// purpose, and the error records a node asked for, in bus order among its
// frames. The bus is driven with explicit times, at 500 kbit/s (2 us a
// bit) unless a test says otherwise.
#include "bus/bus.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace bus {
namespace {

using namespace socketcand;

// Bit times follow from the bitrate: 1e9 ns / 500000 bit/s gives the 2000 ns of kBit, and every
// time handed to send, advance and the fault calls is in nanoseconds.
constexpr std::uint32_t kBitrate = 500000;
constexpr std::int64_t kBit = 2000; // nanos
constexpr std::int64_t kMs = 1000000;
// Nodes built with this mask get a record for every error class; a node built with the default 0
// reads frames only.
constexpr std::uint32_t kAllErrors = kErrorMaskAll;
// 128 x 11 bit times.
constexpr std::int64_t kRecovery = 128 * 11 * kBit;

// Every node joins in receiving mode, and id is set in the initializer so that both calls in the
// body already have it.
struct TestNode : NodeEvents {
    TestNode(Bus& bus, std::uint32_t nodeNumber, std::uint32_t errorMask = 0)
        : id(bus.join(*this, nodeNumber)), number(nodeNumber)
    {
        bus.setReceiving(id, true);
        bus.setErrorMask(id, errorMask, true);
    }
    void framesWaiting() override {}
    void roomToSend() override {}
    Bus::NodeId id;
    std::uint32_t number;
};

// What a node read, in its order: a frame (its identifier) or an error
// record.
struct Seen {
    bool error = false;
    // For an error record this holds the whole class word, the counters bit included, so
    // CountClass must be given classes with kErrorClassCounters ORed in.
    std::uint32_t what = 0; // identifier or class
    std::array<std::uint8_t, 8> data{};
    // Microseconds, so checks against nanosecond times divide by 1000, e.g. the end of a failed
    // attempt at 122000 ns reads as 122.
    std::int64_t micros = 0;
};

// Frames and error records arrive through separate callbacks but are appended to one vector, so it
// keeps the bus order the node read them in; an overflow report fails the test, because these
// buses are sized so no reader falls behind.
std::vector<Seen> ReadAll(Bus& bus, const TestNode& node)
{
    std::vector<Seen> seen;
    bus.drain(
        node.id, 1000000,
        [&](const Record& r) {
            seen.push_back({false, r.frame.id, r.frame.data, r.micros});
        },
        [&] { ADD_FAILURE() << "overflow"; },
        [&](const ErrorRecord& e) {
            seen.push_back({true, e.frame.errorClass, e.frame.data, e.micros});
        });
    return seen;
}

std::vector<std::uint32_t> FramesIn(const std::vector<Seen>& seen)
{
    std::vector<std::uint32_t> ids;
    for (const Seen& s : seen) {
        if (!s.error) {
            ids.push_back(s.what);
        }
    }
    return ids;
}

// Matches the class exactly, so a record with other class bits set does not count.
std::size_t CountClass(const std::vector<Seen>& seen, std::uint32_t errorClass)
{
    std::size_t count = 0;
    for (const Seen& s : seen) {
        count += s.error && s.what == errorClass ? 1 : 0;
    }
    return count;
}

// Payload bytes are id + i truncated to a byte: Numbered(0x123, 2) carries 0x23, 0x24, which lets
// a test tell frames apart by their data too.
Frame Numbered(std::uint32_t id, std::uint8_t length = 1)
{
    Frame f;
    f.id = id;
    f.length = length;
    for (std::uint8_t i = 0; i < length; ++i) {
        f.data[i] = static_cast<std::uint8_t>(id + i);
    }
    return f;
}

// A failed attempt: the frame up to its acknowledgement slot, error flag
// and delimiter (14), intermission (3).
std::int64_t FailedBits(const Frame& f)
{
    // The 11 bits dropped are those FrameBits counts after the acknowledgement slot, and 17 are
    // added back, so each failed attempt takes 6 bits more than the frame would have taken.
    return FrameBits(f) - 11 + 14 + 3;
}

// Shorthand for the state part of the node's status.
NodeState StateOf(const Bus& bus, const TestNode& node)
{
    return bus.status(node.id).state;
}

// With the counters asked for, every class carries CNT (0x200).
constexpr std::uint32_t kAckError = 0x0A0 | kErrorClassCounters;
// Each name pairs a class value with the counters bit, because every node here is built with error
// records on.
constexpr std::uint32_t kBusError = 0x088 | kErrorClassCounters;
constexpr std::uint32_t kCrtl = 0x004 | kErrorClassCounters;
constexpr std::uint32_t kBusOffClass = 0x040 | kErrorClassCounters;
constexpr std::uint32_t kRestartedClass = 0x100 | kErrorClassCounters;

TEST(BusFaults, LoneNodeRetriesUnacknowledgedUntilASecondJoins)
{
    Bus bus("b", 64, kBitrate);
    TestNode lone(bus, 1, kAllErrors);
    const Frame frame = Numbered(0x123);
    // Duration of one unacknowledged attempt in nanoseconds; the rest of the test counts time in
    // units of it.
    const std::int64_t failed = FailedBits(frame) * kBit;
    ASSERT_TRUE(bus.send(lone.id, frame, 0));
    // 16 attempts back to back to passive, then each 8 bits after the last.
    const std::int64_t t = 10 * kMs;
    // Integer division counts the later attempts that end by t: if one failed attempt takes F ns,
    // attempts = 16 + (10 ms - 16 F) / (F + 16000), each passive retry waiting 8 bits (16000 ns)
    // first.
    const std::int64_t attempts = 16 + (t - 16 * failed) / (failed + 8 * kBit);
    bus.advance(t);
    EXPECT_EQ(bus.frames(), 0u);
    EXPECT_EQ(bus.errorFrames(), static_cast<std::uint64_t>(attempts));
    EXPECT_EQ(bus.busyNanos(), attempts * failed);
    const NodeStatus status = bus.status(lone.id);
    // 16 attempts at +8 each give 128, and the passive node's later unacknowledged attempts leave
    // it there.
    EXPECT_EQ(status.tec, 128u);
    EXPECT_EQ(status.state, NodeState::Passive);
    EXPECT_EQ(status.sent, 0u);

    const std::vector<Seen> seen = ReadAll(bus, lone);
    // Sixteen acknowledgement errors plus a warning and a passive record at least.
    ASSERT_GE(seen.size(), 18u);
    EXPECT_EQ(seen[0].what, kAckError);
    // Byte 6 is the transmit counter, 8 after one failed attempt.
    EXPECT_EQ(seen[0].data, (std::array<std::uint8_t, 8>{0, 0, 0, 0x19, 0, 0, 8, 0}));
    EXPECT_EQ(seen[0].micros, failed / 1000);
    // Warning after the 12th, passive after the 16th.
    EXPECT_EQ(seen[12].what, kCrtl);
    EXPECT_EQ(seen[12].data[1], kControllerTxWarning);
    EXPECT_EQ(seen[17].what, kCrtl);
    EXPECT_EQ(seen[17].data[1], kControllerTxPassive);
    EXPECT_EQ(seen[17].data[6], 128);
    EXPECT_EQ(CountClass(seen, kAckError), static_cast<std::size_t>(attempts));

    // Someone to acknowledge: the frame goes through, once.
    TestNode second(bus, 2);
    // The frame waiting at t can now be acknowledged by the newly joined receiving node.
    bus.advance(t + kMs);
    EXPECT_EQ(bus.frames(), 1u);
    EXPECT_EQ(FramesIn(ReadAll(bus, second)), (std::vector<std::uint32_t>{0x123}));
    // One success takes the counter from 128 down to 127.
    EXPECT_EQ(bus.status(lone.id).tec, 127u);
    EXPECT_EQ(bus.status(lone.id).sent, 1u);
    EXPECT_EQ(bus.status(second.id).received, 1u);
    const std::vector<Seen> after = ReadAll(bus, lone);
    ASSERT_EQ(after.size(), 2u); // the last failed attempt, then back below passive
    EXPECT_EQ(after[1].what, kCrtl);
    // Dropping below passive is reported as a warning record, since 127 is still at or above 96.
    EXPECT_EQ(after[1].data[1], kControllerTxWarning);
}

TEST(BusFaults, ErrorQueueKeepsTheOldestAndCountsTheRest)
{
    Bus bus("b", 64, kBitrate);
    TestNode lone(bus, 1, kAllErrors);
    TestNode quiet(bus, 2);
    bus.declare(quiet.id, 0, true); // listens: no acknowledgement
    ASSERT_TRUE(bus.send(lone.id, Numbered(0x1), 0));
    bus.advance(1000 * kMs);
    // Every attempt fails unacknowledged, one record each, plus the warning and passive records.
    const std::uint64_t records = bus.errorFrames() + 2; // and warning, passive
    ASSERT_GT(records, Bus::kErrorQueue);
    // The error queue keeps its oldest records, so what no longer fits is counted here rather than
    // overwriting them.
    EXPECT_EQ(bus.status(lone.id).errorsLost, records - Bus::kErrorQueue);
    const std::vector<Seen> seen = ReadAll(bus, lone);
    ASSERT_EQ(seen.size(), Bus::kErrorQueue);
    // The first record kept is the first failed attempt, which proves the oldest survived.
    EXPECT_EQ(seen.front().micros, FailedBits(Numbered(0x1)) * kBit / 1000);
    // A listener that asked nothing hears nothing of it, counts nothing,
    // and may not send.
    EXPECT_TRUE(ReadAll(bus, quiet).empty());
    EXPECT_EQ(bus.status(quiet.id).rec, 0u);
    // A listen-only node may not send; the refused frame counts as a drop.
    EXPECT_FALSE(bus.send(quiet.id, Numbered(0x2), 0));
    EXPECT_EQ(bus.status(quiet.id).drops, 1u);
}

// splitmix64, written out again here to predict the bus's draws.
std::uint64_t Draw(std::uint64_t& state)
{
    // The bus's draws are predicted by repeating its generator: the state is advanced by a fixed
    // step and then mixed. If the bus drew in another order or another number of times per
    // attempt, the counts below would no longer match.
    state += 0x9E3779B97F4A7C15u;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
}

TEST(BusFaults, ErrorRateDestroysTheDrawnAttemptsAndLosesNothing)
{
    constexpr int kFrames = 10000;
    // Parts per million, so 10000 is 1 % of attempts.
    constexpr std::uint32_t kPpm = 10000; // 1 %
    constexpr std::uint64_t kSeed = 20261213;
    Bus bus("b", 16384, kBitrate);
    TestNode sender(bus, 1), receiver(bus, 2, kAllErrors);
    // Fault calls return nullptr on success and a message such as Bus::kNoBitrate otherwise.
    ASSERT_EQ(bus.setSeed(kSeed), nullptr);
    ASSERT_EQ(bus.setErrorRate(kPpm, 0), nullptr);

    std::vector<Frame> frames;
    for (int i = 0; i < kFrames; ++i) {
        frames.push_back(
            Numbered(static_cast<std::uint32_t>(i % 0x800), static_cast<std::uint8_t>(i % 9)));
    }
    std::uint64_t state = kSeed;
    std::uint64_t failures = 0;
    std::int64_t bits = 0;
    for (const Frame& f : frames) {
        // One draw per attempt, in frame order: an attempt is destroyed when draw % 1000000 <
        // kPpm, so a frame can fail several times before the attempt that carries it.
        while (Draw(state) % 1000000 < kPpm) {
            ++failures;
            bits += FailedBits(f);
        }
        bits += FrameBits(f);
    }
    // Around 10000 x 1 % = 100 failures are expected; more than 50 keeps the check meaningful.
    ASSERT_GT(failures, 50u);

    std::int64_t now = 0;
    std::size_t next = 0;
    while (next < frames.size()) {
        // Fill the sender's queue only while it has room; a send on a full queue would be refused
        // and counted as a drop.
        while (next < frames.size() && bus.roomToSend(sender.id)) {
            ASSERT_TRUE(bus.send(sender.id, frames[next++], now));
        }
        now += 1000 * kMs; // more than a full queue takes
        bus.advance(now);
    }
    EXPECT_EQ(bus.frames(), static_cast<std::uint64_t>(kFrames));
    EXPECT_EQ(bus.errorFrames(), failures);
    // Busy time covers destroyed and successful attempts alike, bits times 2000 ns.
    EXPECT_EQ(bus.busyNanos(), bits * kBit);
    const std::vector<Seen> seen = ReadAll(bus, receiver);
    std::vector<std::uint32_t> expected;
    for (const Frame& f : frames) {
        expected.push_back(f.id);
    }
    EXPECT_EQ(FramesIn(seen), expected);
    // Each destroyed attempt reaches the receiver as one bus error record.
    EXPECT_EQ(CountClass(seen, kBusError), failures);
    EXPECT_EQ(bus.status(receiver.id).received, static_cast<std::uint64_t>(kFrames));
    // Failures cost +8 and successes -1, so at 1 % the counter keeps returning to zero and the
    // sender never leaves active.
    EXPECT_EQ(bus.status(sender.id).state, NodeState::Active);
}

TEST(BusFaults, SeedRestartsTheSequence)
{
    // The same seed, the same attempts destroyed.
    const auto failuresWith = [](std::uint64_t seed) {
        Bus bus("b", 1024, kBitrate);
        TestNode sender(bus, 1), receiver(bus, 2);
        // 20 % of 100 frames' attempts fail, so two seeds are very unlikely to yield the same
        // count, though the check depends on 7 and 8 in particular.
        bus.setErrorRate(200000, 0);
        bus.setSeed(seed);
        for (std::uint32_t i = 0; i < 100; ++i) {
            bus.send(sender.id, Numbered(i), 0);
        }
        bus.advance(1000 * kMs);
        return bus.errorFrames();
    };
    EXPECT_EQ(failuresWith(7), failuresWith(7));
    EXPECT_NE(failuresWith(7), failuresWith(8));
}

TEST(BusFaults, ErrorRateEndsByItself)
{
    // Every attempt destroyed for 16 attempts' time: the sender passive,
    // then its frame through.
    Bus bus("b", 64, kBitrate);
    TestNode sender(bus, 1), receiver(bus, 2);
    const Frame frame = Numbered(0x77);
    // Every attempt is destroyed, but only for the time 16 failed attempts take, so the 17th
    // attempt goes through.
    ASSERT_EQ(bus.setErrorRate(Bus::kAllPpm, 0, 16 * FailedBits(frame) * kBit), nullptr);
    bus.send(sender.id, frame, 0);
    bus.advance(10 * kMs);
    EXPECT_EQ(bus.errorFrames(), 16u);
    EXPECT_EQ(FramesIn(ReadAll(bus, receiver)), (std::vector<std::uint32_t>{0x77}));
    // 16 x 8 = 128, then one success brings it to 127.
    EXPECT_EQ(bus.status(sender.id).tec, 127u);
    // The receiver counts +1 per destroyed attempt, 16, then -1 for the frame it reads.
    EXPECT_EQ(bus.status(receiver.id).rec, 15u);
}

struct Restarting {
    const char* name;
    bool onRequest;
    // Delay after going off at which a restart is requested; nullopt requests none.
    std::optional<std::int64_t> restartAt; // after going off
    // Delay after going off at which the node must be active again.
    std::int64_t backAfter;                // going off
};

class ForcedBusOff : public testing::TestWithParam<Restarting> {};

TEST_P(ForcedBusOff, RefusesSendsAndComesBackOnTime)
{
    const Restarting& row = GetParam();
    Bus bus("b", 64, kBitrate);
    // With restart on request the bus waits for restart(); without it, recovery is automatic.
    bus.setRestartOnRequest(row.onRequest);
    TestNode node(bus, 1, kAllErrors), peer(bus, 2);
    const std::int64_t off = kMs;
    for (std::uint32_t id = 1; id <= 3; ++id) {
        bus.send(node.id, Numbered(id), off);
    }
    // Forcing node number 1 off discards its three queued frames.
    ASSERT_EQ(bus.busOff(1, off), nullptr);
    EXPECT_EQ(StateOf(bus, node), NodeState::BusOff);
    EXPECT_FALSE(bus.send(node.id, Numbered(4), off));
    // Three discarded frames plus the refused fourth make four drops.
    EXPECT_EQ(bus.status(node.id).drops, 4u) << "three discarded, one refused";
    if (row.restartAt) {
        // One nanosecond before the request the node is still off.
        bus.advance(off + *row.restartAt - 1);
        EXPECT_EQ(StateOf(bus, node), NodeState::BusOff);
        ASSERT_EQ(bus.restart(1, off + *row.restartAt), nullptr);
    }
    // The exact boundary: off at backAfter - 1, active at backAfter.
    bus.advance(off + row.backAfter - 1);
    EXPECT_EQ(StateOf(bus, node), NodeState::BusOff);
    bus.advance(off + row.backAfter);
    EXPECT_EQ(StateOf(bus, node), NodeState::Active);
    // Nothing was carried: the discarded frames are not resent after the restart.
    EXPECT_EQ(bus.frames(), 0u);

    ASSERT_TRUE(bus.send(node.id, Numbered(5), off + row.backAfter));
    bus.advance(off + row.backAfter + kMs);
    EXPECT_EQ(FramesIn(ReadAll(bus, peer)), (std::vector<std::uint32_t>{5}));
    const std::vector<Seen> seen = ReadAll(bus, node);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].what, kBusOffClass);
    // Going off is recorded at 1 ms, i.e. 1000 us.
    EXPECT_EQ(seen[0].micros, off / 1000);
    EXPECT_EQ(seen[1].what, kRestartedClass);
    EXPECT_EQ(seen[1].micros, (off + row.backAfter) / 1000);
}

// The rows show a request late enough brings the node back at once, while an early request still
// waits kRecovery counted from going off.
INSTANTIATE_TEST_SUITE_P(
    Restart, ForcedBusOff,
    testing::Values(Restarting{"Automatic", false, std::nullopt, kRecovery},
                    // 2816 us at 500 kbit/s.
                    Restarting{"RequestedLate", true, 10 * kRecovery, 10 * kRecovery},
                    Restarting{"RequestedEarlyWaitsTheBits", true, kRecovery / 2, kRecovery}),
    [](const testing::TestParamInfo<Restarting>& row) { return row.param.name; });

TEST(BusFaults, RestartRefusalsAndAll)
{
    Bus bus("b", 64, kBitrate);
    bus.setRestartOnRequest(true);
    TestNode a(bus, 1), b(bus, 2);
    // A node that is not off cannot be restarted, and node number 9 never joined.
    EXPECT_STREQ(bus.restart(1, 0), Bus::kNotBusOff);
    EXPECT_STREQ(bus.restart(9, 0), Bus::kNoSuchNode);
    EXPECT_STREQ(bus.busOff(9, 0), Bus::kNoSuchNode);
    // nullopt applies the call to every node on the bus.
    ASSERT_EQ(bus.busOff(std::nullopt, 0), nullptr);
    EXPECT_EQ(StateOf(bus, a), NodeState::BusOff);
    EXPECT_EQ(StateOf(bus, b), NodeState::BusOff);
    bus.advance(5 * kMs - 1);
    EXPECT_EQ(StateOf(bus, a), NodeState::BusOff) << "not before the request";
    ASSERT_EQ(bus.restart(std::nullopt, 5 * kMs), nullptr);
    bus.advance(5 * kMs);
    EXPECT_EQ(StateOf(bus, a), NodeState::Active);
    EXPECT_EQ(StateOf(bus, b), NodeState::Active);
}

TEST(BusFaults, UntimedBusRefusesFaults)
{
    Bus bus("b", 64, 0);
    TestNode a(bus, 1);
    // Every fault call on a bus without a bitrate returns kNoBitrate.
    EXPECT_STREQ(bus.setErrorRate(10, 0), Bus::kNoBitrate);
    EXPECT_STREQ(bus.setSeed(1), Bus::kNoBitrate);
    EXPECT_STREQ(bus.shortCircuit(0), Bus::kNoBitrate);
    EXPECT_STREQ(bus.disconnect(1, 0), Bus::kNoBitrate);
    EXPECT_STREQ(bus.busOff(1, 0), Bus::kNoBitrate);
    EXPECT_STREQ(bus.restart(1, 0), Bus::kNoBitrate);
    EXPECT_STREQ(bus.clearAll(0), Bus::kNoBitrate);
    // A lone node's frame goes out at once, as ever.
    EXPECT_TRUE(bus.send(a.id, Numbered(1), 0));
    EXPECT_EQ(bus.frames(), 1u);
    EXPECT_EQ(bus.status(a.id).sent, 1u);
    EXPECT_EQ(bus.errorFrames(), 0u);

    Bus timed("t", 64, kBitrate);
    // More than 1000000 ppm would be more than every attempt.
    EXPECT_STREQ(timed.setErrorRate(1000001, 0), Bus::kBadRate);
    EXPECT_STREQ(timed.disconnect(3, 0), Bus::kNoSuchNode);
    EXPECT_STREQ(timed.clearDisconnect(3, 0), Bus::kNoSuchNode);
}

TEST(BusFaults, ReceiverAtAnotherBitrateDisturbsUntilPassive)
{
    Bus bus("b", 1024, kBitrate);
    TestNode sender(bus, 1), right(bus, 2, kAllErrors), wrong(bus, 3);
    // Declaring another bitrate marks the node; false keeps it out of listen-only mode, so it
    // still takes part on the bus.
    bus.declare(wrong.id, 250000, false);
    EXPECT_TRUE(bus.status(wrong.id).otherBitrate);
    for (std::uint32_t id = 1; id <= 201; ++id) {
        bus.send(sender.id, Numbered(id), 0);
    }
    // 16 attempts destroyed (its REC +8 each to passive, the sender's TEC
    // +8 each to passive too), then every frame goes through.
    bus.advance(16 * FailedBits(Numbered(1)) * kBit);
    // Sender +8 per destroyed attempt: 16 x 8 = 128, passive.
    EXPECT_EQ(bus.status(sender.id).tec, 128u);
    EXPECT_EQ(bus.status(right.id).rec, 16u);
    // The wrong-rate node gets +8 per error it flagged: 128, after which it no longer destroys
    // frames.
    EXPECT_EQ(bus.status(wrong.id).rec, 128u);
    bus.advance(1000 * kMs);
    EXPECT_EQ(bus.errorFrames(), 16u);
    EXPECT_EQ(bus.frames(), 201u);
    EXPECT_EQ(StateOf(bus, sender), NodeState::Active);
    // 128 minus 201 successes bottoms out at zero.
    EXPECT_EQ(bus.status(sender.id).tec, 0u);
    EXPECT_EQ(StateOf(bus, right), NodeState::Active);
    EXPECT_EQ(bus.status(right.id).rec, 0u);
    // It reads none, each one more receive error, up to the cap.
    EXPECT_EQ(bus.status(wrong.id).rec, 255u);
    EXPECT_EQ(StateOf(bus, wrong), NodeState::Passive);
    EXPECT_EQ(bus.status(wrong.id).received, 0u);
    EXPECT_TRUE(ReadAll(bus, wrong).empty());

    // The right receiver: 16 form errors, then the frames, in order.
    const std::vector<Seen> seen = ReadAll(bus, right);
    ASSERT_EQ(seen.size(), 16u + 201u);
    for (std::size_t i = 0; i < 16; ++i) {
        EXPECT_EQ(seen[i].what, kBusError);
        EXPECT_EQ(seen[i].data[2], kProtocolForm);
        // Byte 7 is the right receiver's counter, rising by one per destroyed attempt.
        EXPECT_EQ(seen[i].data[7], i + 1);
    }
    EXPECT_FALSE(seen[16].error);
    EXPECT_EQ(seen[16].what, 1u);
}

TEST(BusFaults, SenderAtAnotherBitrateGoesOffAndComesBack)
{
    Bus bus("b", 64, kBitrate);
    TestNode wrong(bus, 1, kAllErrors), a(bus, 2), b(bus, 3);
    bus.declare(wrong.id, 125000, false);
    ASSERT_TRUE(bus.send(wrong.id, Numbered(0x55), 0));
    bus.advance(100 * kMs);
    EXPECT_EQ(bus.frames(), 0u);
    // 16 failures to passive at 128, 16 more to 256 and bus off: 32 x 8 = 256.
    EXPECT_EQ(bus.errorFrames(), 32u);
    // The frame is dropped when its sender goes off.
    EXPECT_EQ(bus.status(wrong.id).drops, 1u);
    // One receive error per destroyed attempt: 32.
    EXPECT_EQ(bus.status(a.id).rec, 32u);
    EXPECT_EQ(StateOf(bus, wrong), NodeState::Active) << "recovered, nothing left to send";
    const std::vector<Seen> seen = ReadAll(bus, wrong);
    EXPECT_EQ(CountClass(seen, kBusError), 32u);
    EXPECT_EQ(CountClass(seen, kBusOffClass), 1u);
    EXPECT_EQ(CountClass(seen, kRestartedClass), 1u);
    EXPECT_EQ(seen.back().what, kRestartedClass);
    // The wrong-rate sender sees its own bits differ while transmitting.
    EXPECT_EQ(seen[0].data[2], kProtocolBit | kProtocolTx);
    // Back, and error-active, it destroys the others' frames as a
    // receiver until it is passive; then they go through.
    ASSERT_TRUE(bus.send(a.id, Numbered(0x66), 100 * kMs));
    bus.advance(200 * kMs);
    EXPECT_EQ(FramesIn(ReadAll(bus, b)), (std::vector<std::uint32_t>{0x66}));
    EXPECT_EQ(bus.errorFrames(), 32u + 16u);
    // a's frame is destroyed 16 times, 16 x 8 = 128, then sent: 127.
    EXPECT_EQ(bus.status(a.id).tec, 127u);
    // b counts all 48 destroyed attempts, then -1 for the frame it reads.
    EXPECT_EQ(bus.status(b.id).rec, 32u + 16u - 1u);
    // 16 x 8 = 128 from its error flags, then +1 for the frame it cannot read.
    EXPECT_EQ(bus.status(wrong.id).rec, 128u + 1u);
    EXPECT_EQ(StateOf(bus, wrong), NodeState::Passive);
}

TEST(BusFaults, ShortTakesEverySenderOffUntilAfterItEnds)
{
    Bus bus("b", 64, kBitrate);
    // b asks only for bus-off records.
    TestNode a(bus, 1, kAllErrors), b(bus, 2, kErrorClassBusOff), c(bus, 3, kAllErrors);
    const std::int64_t ends = 10 * kMs;
    ASSERT_EQ(bus.shortCircuit(0, ends), nullptr);
    bus.send(a.id, Numbered(1), 0);
    bus.send(b.id, Numbered(2), 0);
    // 16 attempts of 18 bits, then 16 more each 8 bits after the last.
    const std::int64_t offAt = (16 * 18 + 16 * (8 + 18)) * kBit;
    bus.advance(offAt - 1);
    // 31 failed attempts: 31 x 8 = 248, one short of bus off.
    EXPECT_EQ(bus.status(a.id).tec, 248u);
    bus.advance(offAt);
    EXPECT_EQ(StateOf(bus, a), NodeState::BusOff);
    EXPECT_EQ(StateOf(bus, b), NodeState::BusOff);
    EXPECT_EQ(bus.errorFrames(), 32u);
    // Only the attempts count as busy, not the 8-bit waits between them.
    EXPECT_EQ(bus.busyNanos(), 32 * 18 * kBit);
    EXPECT_EQ(bus.frames(), 0u);
    EXPECT_TRUE(ReadAll(bus, c).empty()) << "a receiver sees nothing of a short";
    EXPECT_EQ(bus.status(c.id).rec, 0u);
    const std::vector<Seen> seen = ReadAll(bus, a);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().what, kBusOffClass);
    EXPECT_EQ(seen.back().micros, offAt / 1000);
    const std::vector<Seen> filtered = ReadAll(bus, b);
    ASSERT_EQ(filtered.size(), 1u);
    EXPECT_EQ(filtered[0].what, kBusOffClass);
    // b asked only for bus-off records, so that is all it reads.
    EXPECT_EQ(filtered[0].data[6], 255) << "TEC 256 shown as 255";

    // Back 128 x 11 bits after the short, not after going off.
    bus.advance(ends + kRecovery - 1);
    EXPECT_EQ(StateOf(bus, a), NodeState::BusOff);
    bus.advance(ends + kRecovery);
    EXPECT_EQ(StateOf(bus, a), NodeState::Active);
    EXPECT_EQ(StateOf(bus, b), NodeState::Active);
    ASSERT_TRUE(bus.send(a.id, Numbered(3), ends + kRecovery));
    bus.advance(ends + kRecovery + kMs);
    EXPECT_EQ(FramesIn(ReadAll(bus, c)), (std::vector<std::uint32_t>{3}));
}

TEST(BusFaults, ShortWithoutEndLastsUntilCleared)
{
    Bus bus("b", 64, kBitrate);
    TestNode a(bus, 1), b(bus, 2);
    ASSERT_EQ(bus.shortCircuit(0), nullptr);
    bus.send(a.id, Numbered(1), 0);
    bus.advance(1000 * kMs);
    EXPECT_EQ(StateOf(bus, a), NodeState::BusOff);
    // Without an end the short holds until cleared; recovery then counts from the clear.
    ASSERT_EQ(bus.clearShort(1000 * kMs), nullptr);
    bus.advance(1000 * kMs + kRecovery - 1);
    EXPECT_EQ(StateOf(bus, a), NodeState::BusOff);
    bus.advance(1000 * kMs + kRecovery);
    EXPECT_EQ(StateOf(bus, a), NodeState::Active);
}

TEST(BusFaults, DisconnectedNodeHearsNothingAndSendsAfterReconnect)
{
    Bus bus("b", 64, kBitrate);
    TestNode a(bus, 1, kAllErrors), b(bus, 2), c(bus, 3);
    // Heard before the cable came out: still read after.
    bus.send(b.id, Numbered(0x10), 0);
    bus.advance(kMs);
    // Node number 1 is cut off from 1 ms until 20 ms.
    ASSERT_EQ(bus.disconnect(1, kMs, 20 * kMs), nullptr);
    EXPECT_TRUE(bus.status(a.id).disconnected);
    bus.send(b.id, Numbered(0x11), 2 * kMs);
    bus.send(a.id, Numbered(0x20), 2 * kMs);
    bus.advance(19 * kMs);
    // 0x10 and 0x11 are carried; a's 0x20 waits.
    EXPECT_EQ(bus.frames(), 2u);
    EXPECT_EQ(bus.errorFrames(), 0u) << "its attempts are not on the bus";
    // Cut off, a's own attempts go unacknowledged: 16 x 8 = 128.
    EXPECT_EQ(bus.status(a.id).tec, 128u);
    EXPECT_EQ(StateOf(bus, a), NodeState::Passive);
    EXPECT_EQ(FramesIn(ReadAll(bus, c)), (std::vector<std::uint32_t>{0x10, 0x11}));

    // Reconnected at 20 ms, a's 0x20 goes through and its counter falls to 127.
    bus.advance(21 * kMs);
    EXPECT_FALSE(bus.status(a.id).disconnected);
    EXPECT_EQ(FramesIn(ReadAll(bus, c)), (std::vector<std::uint32_t>{0x20}));
    EXPECT_EQ(bus.status(a.id).tec, 127u);
    bus.send(b.id, Numbered(0x12), 22 * kMs);
    bus.advance(23 * kMs);
    const std::vector<Seen> seen = ReadAll(bus, a);
    // 0x11 was sent while a was cut off, so a never read it.
    EXPECT_EQ(FramesIn(seen), (std::vector<std::uint32_t>{0x10, 0x12}));
    EXPECT_EQ(bus.dropsOf(a.id), 0u);
    // The frame heard before, its unacknowledged attempts, the frame after.
    EXPECT_FALSE(seen.front().error);
    EXPECT_EQ(seen[1].what, kAckError);
    EXPECT_FALSE(seen.back().error);
    // All records but the two frames and three state records are acknowledgement errors.
    EXPECT_EQ(CountClass(seen, kAckError), seen.size() - 2 - 3) << "and warning, passive, warning";
}

TEST(BusFaults, ClearedDisconnectAndAFrameInFlight)
{
    // A disconnect without end, cleared by hand; the node's frame already
    // on the shared wire when the cable came out goes through, unheard by
    // its sender, and is no loss of its own when overwritten.
    Bus bus("b", 4, kBitrate);
    TestNode a(bus, 1), b(bus, 2);
    bus.send(a.id, Numbered(0x30), 0);
    // Advancing to 0 puts 0x30 on the wire before the cable comes out.
    bus.advance(0);
    ASSERT_EQ(bus.disconnect(1, 0), nullptr);
    bus.send(a.id, Numbered(0x31), 0);
    bus.advance(50 * kMs);
    // 0x30 is carried; 0x31 waits until a is reconnected.
    EXPECT_EQ(FramesIn(ReadAll(bus, b)), (std::vector<std::uint32_t>{0x30}));
    EXPECT_TRUE(bus.status(a.id).disconnected);
    ASSERT_EQ(bus.clearDisconnect(1, 50 * kMs), nullptr);
    bus.advance(51 * kMs);
    EXPECT_EQ(FramesIn(ReadAll(bus, b)), (std::vector<std::uint32_t>{0x31}));
    // Eight frames into a four-slot ring: a misses the first four of b's.
    for (std::uint32_t id = 0x40; id < 0x48; ++id) {
        bus.send(b.id, Numbered(id), 51 * kMs);
    }
    bus.advance(60 * kMs);
    // Lost: b's first four; not 0x30 (unheard) nor 0x31 (its own).
    EXPECT_EQ(bus.dropsOf(a.id), 4u);
}

} // namespace
} // namespace bus
