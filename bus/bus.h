// A virtual CAN bus: the nodes on it and the frames they send. Every frame
// goes into one ring in the order the bus carries it, so all nodes see one
// order; each node reads the ring from its own cursor, so a node's queue is
// the part of the ring it has not read yet, at most the ring's size. A node
// that falls further behind loses its oldest frames, counted, and is told
// once before its next frame. Its own frames, which it never receives, are
// never its losses.
//
// With a bitrate, frames first wait in their sender's queue; the bus carries
// one at a time, for as long as its bits take, choosing among the waiting
// senders' first frames the one that wins arbitration. Such a bus also
// fails like a real one: a frame needs another node to acknowledge it,
// each node keeps its error counters and state (bus/fault_confinement.h),
// and faults may be injected on purpose (an error rate, a short, a node
// disconnected or forced off the bus). A node that asks is told of the
// errors it sees as error records, in bus order among its frames. A bus
// without a bitrate has no time for any of this: it carries every frame at
// once, as before, and refuses faults.
//
// What the bus knows of a node (its cursor, losses, send queue) is the bus's
// own record; the node's owner holds a NodeId and hears from the bus through
// the NodeEvents it joined with.
#pragma once

#include "bus/error_records.h"
#include "bus/fault_confinement.h"
#include "bus/faults.h"
#include "bus/frame_bits.h"
#include "notation/frame.h"
#include "socketcand/protocol.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bus {

// The time frames are stamped with: nanoseconds since the Unix epoch.
inline std::int64_t NowNanos()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

using notation::Frame;

struct Record {
    Frame frame;
    std::uint32_t sender = 0; // the sending node's number
    std::uint32_t slot = 0;   // and its place on the bus
    std::int64_t micros = 0;  // when the bus carried it (wall clock)
    // The frame as every receiving node in raw mode gets it, "\n< frame
    // ... >":
    // formatted once when the bus carries it.
    std::uint8_t textSize = 0;
    std::array<char, socketcand::kMaxFormattedFrame + 1> text{};

    std::string_view wire() const { return {text.data(), textSize}; }
};

// What the bus knows of a node.
struct NodeStatus {
    std::uint32_t number = 0;
    std::uint32_t bitrate = 0; // declared; 0: not declared (the bus's)
    bool listenOnly = false;
    bool disconnected = false;
    bool otherBitrate = false; // declared at a bitrate not the bus's
    NodeState state = NodeState::Active;
    unsigned tec = 0; // above 255 once bus-off by its own errors
    unsigned rec = 0;
    std::uint64_t sent = 0;     // its frames the bus carried
    std::size_t waiting = 0;    // its frames waiting for a timed bus
    std::uint64_t received = 0; // others' frames it took off the bus
    // Frames lost to it: overflow of what it reads (dropsOf), sends refused
    // and frames discarded while bus-off.
    std::uint64_t drops = 0;
    // Error records it asked for but had no room for.
    std::uint64_t errorsLost = 0;
};

// How the bus reaches a node's owner.
class NodeEvents {
public:
    virtual ~NodeEvents() = default;
    // The bus has frames or error records for this node.
    virtual void framesWaiting() = 0;
    // Room again in this node's send queue, which was full (timed buses).
    virtual void roomToSend() = 0;
};

class Bus {
public:
    // A node's place on the bus, valid from join() to leave().
    using NodeId = std::uint32_t;
    // Error records a node that asked for them may have waiting; beyond,
    // the newest are dropped and counted.
    static constexpr std::size_t kErrorQueue = ErrorQueue::kCapacity;
    // Frames a node may have waiting for a timed bus: a quarter of a second
    // of a 500 kbit/s bus, so that a daemon that loses the CPU for a while
    // (a shared machine) does not let a busy sender's queue run dry and
    // hand the bus to others. 24 KiB a node.
    static constexpr std::size_t kSendQueue = 1024;

    // `queue`: each node's queue, in frames; `bitrate` 0 for no timing.
    Bus(std::string name, std::size_t queue, std::uint32_t bitrate);
    ~Bus();
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    const std::string& name() const { return name_; }
    std::uint64_t frames() const { return head_; }
    // The data bytes of those frames (none for a remote frame).
    std::uint64_t dataBytes() const { return dataBytes_; }
    bool timed() const { return bitrate_ != 0; }
    std::uint32_t bitrate() const { return bitrate_; }
    // Sets the bitrate (0: no timing) of a bus that has carried nothing and
    // has nothing waiting; false otherwise, since frames already stamped by
    // one timing cannot be carried by another.
    bool setBitrate(std::uint32_t bitrate);

    // `number` names the node in its frames' records, the summary and the
    // faults.
    NodeId join(NodeEvents& events, std::uint32_t number);
    // What the node's controller is, said right after join: its bitrate (0:
    // the bus's) and whether it only listens (never sends, acknowledges, or
    // flags an error; its counters stay where they are). A node at another
    // bitrate than a timed bus's cannot read its frames and disturbs them
    // while it is error-active.
    void declare(NodeId node, std::uint32_t bitrate, bool listenOnly);
    // Error records for the node: those whose class shares a bit with
    // `mask` (0: none, and nothing is kept); with `counters`, every class
    // also carries kErrorClassCounters.
    void setErrorMask(NodeId node, std::uint32_t mask, bool counters);
    // What the node lost counts on as the bus's losses of nodes that left.
    void leave(NodeId node);
    // Starts or stops delivering frames to the node; with `ownFrames`, its
    // own frames too (BCM mode's subscriptions, a controller in loopback
    // mode).
    void setReceiving(NodeId node, bool receiving, bool ownFrames = false);

    // Untimed: the frame goes on the bus at once. Timed: it waits in the
    // sender's queue, which should have room (roomToSend). False, and
    // counted as a drop, when a timed bus's node may not send: bus-off,
    // listen-only, or its queue full.
    bool send(NodeId node, const Frame& frame, std::int64_t nanos);
    // Whether the node's send queue has room; when it has none, the node
    // hears roomToSend() once it has.
    bool roomToSend(NodeId node);
    // Carries what is due by `nanos` (timed buses) and wakes every node
    // that has new frames or error records to read; true if frames went on
    // the bus since the last call. `onDue` hears when the bus next needs a
    // call: the end of a frame, a fault's expiry, a node's recovery.
    bool advance(std::int64_t nanos);
    void onDue(std::function<void(std::int64_t nanos)> alarm) { alarm_ = std::move(alarm); }

    // Hands the node its next frames and error records, at most `max` in
    // all, in bus order, skipping its own frames; an overflow first reports
    // itself through onOverflow(). Returns the number of ring positions and
    // error records read.
    template <class OnRecord, class OnOverflow, class OnError>
    std::size_t drain(NodeId node, std::size_t max, OnRecord&& onRecord, OnOverflow&& onOverflow,
                      OnError&& onError);
    // For a reader that never asks for error records.
    template <class OnRecord, class OnOverflow>
    std::size_t drain(NodeId node, std::size_t max, OnRecord&& onRecord, OnOverflow&& onOverflow)
    {
        return drain(node, max, std::forward<OnRecord>(onRecord),
                     std::forward<OnOverflow>(onOverflow), [](const ErrorRecord&) {});
    }

    // What the node has lost so far, counting frames it has not yet been
    // told of.
    std::uint64_t dropsOf(NodeId node) const;
    // What the node has lost and been told of.
    std::uint64_t reportedDropsOf(NodeId node) const { return at(node).dropped; }
    // What nodes that have left lost while on the bus.
    std::uint64_t dropsOfLeavers() const { return leaversDrops_; }
    // Frames or error records.
    bool hasFramesFor(NodeId node) const;

    NodeStatus status(NodeId node) const;
    // Calls visit(const NodeStatus&) for each node, in the order they
    // joined.
    template <class Visit> void forEachNode(Visit&& visit) const;
    std::size_t nodeCount() const { return order_.size(); }

    // Failed attempts the bus carried (each ends in an error frame), and
    // the wire time of every attempt, failed or not: the bus load.
    std::uint64_t errorFrames() const { return errorFrames_; }
    std::int64_t busyNanos() const { return busyNanos_; }
    // Times a node went bus-off, for the daemon's summary.
    std::uint64_t busOffEvents() const { return busOffEvents_; }

    // Faults, on a timed bus only. Each takes effect at `nanos` (the bus is
    // carried up to then first, under the old conditions) and returns null
    // or why it was refused; `until` is when it ends by itself (absolute
    // bus time), none for a fault that lasts until cleared. After one, call
    // advance() (not from within a node's event) to wake the nodes and
    // reschedule.
    static constexpr const char* kNoBitrate = "the bus has no bitrate";
    static constexpr const char* kNoSuchNode = "no such node";
    static constexpr const char* kNotBusOff = "the node is not bus-off";
    static constexpr const char* kBadRate = "the rate is above 100 %";
    static constexpr std::uint32_t kAllPpm = BusFaults::kAllPpm;
    // Destroys each attempt with probability ppm / 1,000,000, drawn from a
    // splitmix64 stream; 0 ends it.
    const char* setErrorRate(std::uint32_t ppm, std::int64_t nanos,
                             std::optional<std::int64_t> until = std::nullopt);
    // Restarts the stream the error rate draws from (seed 0 at first).
    const char* setSeed(std::uint64_t seed);
    // Every node that tries to send fails; nobody receives anything.
    const char* shortCircuit(std::int64_t nanos, std::optional<std::int64_t> until = std::nullopt);
    // The node (by number) is off the shared wire: it hears nothing, and
    // its own attempts go unacknowledged on a wire of its own.
    const char* disconnect(std::uint32_t number, std::int64_t nanos,
                           std::optional<std::int64_t> until = std::nullopt);
    // The node (none: every node) goes bus-off now.
    const char* busOff(std::optional<std::uint32_t> number, std::int64_t nanos);
    // With restart on request, a bus-off node stays off until asked here
    // (none: every bus-off node); it is back 128 x 11 bit times after it
    // went off, and not before the request.
    const char* restart(std::optional<std::uint32_t> number, std::int64_t nanos);
    void setRestartOnRequest(bool onRequest) { restartOnRequest_ = onRequest; }
    const char* clearErrorRate(std::int64_t nanos);
    const char* clearShort(std::int64_t nanos);
    const char* clearDisconnect(std::uint32_t number, std::int64_t nanos);
    // Ends the rate, the short and every disconnect (bus-off nodes recover
    // as they would).
    const char* clearAll(std::int64_t nanos);

    // Called with every frame as the bus carries it.
    void watch(std::function<void(const Record&)> watcher) { watcher_ = std::move(watcher); }

private:
    struct Node {
        NodeEvents* events = nullptr;
        std::uint32_t number = 0;
        std::uint64_t serial = 0;  // tells a node from a later one in its slot
        bool receiving = false;    // frames reach it
        bool ownFrames = false;    // its own among them
        std::uint64_t cursor = 0;  // next ring position to read
        std::uint64_t dropped = 0; // frames lost to overflow, told
        // Own frames overwritten in the ring before this node read past
        // them: not losses.
        std::uint64_t ownOverwritten = 0;
        bool waitingForRoom = false;
        // Frames waiting to go on a timed bus, with their arrival times.
        std::array<Frame, kSendQueue> sendQueue{};
        std::array<std::int64_t, kSendQueue> arrivals{};
        std::size_t sendHead = 0;
        std::size_t sendCount = 0;
        // drain() has more to do than read the ring: error records wait, or
        // frames it did not hear (deaf) are to be skipped.
        bool special = false;

        std::uint64_t joinHead = 0; // head_ when it joined
        std::uint64_t sent = 0;
        std::uint64_t received = 0; // timed buses; untimed ones derive it
        std::uint64_t sendDrops = 0;
        std::uint32_t bitrate = 0;
        bool listenOnly = false;
        ErrorCounters counters;
        // Timed: its first frame is on the shared wire.
        bool inFlight = false;
        // Marks of the attempt on the wire: the node takes part in a
        // short, or destroys the frame (an error-active node at another
        // bitrate).
        bool inShort = false;
        bool destroyer = false;
        std::int64_t suspendUntil = 0;
        // Bus-off: when, and whether a restart was asked for (and when).
        std::int64_t offAt = 0;
        std::optional<std::int64_t> restartAt;
        // Deaf (disconnected, bus-off, or at another bitrate): ring
        // positions [skipFrom, skipTo) it did not hear (skipTo is head_
        // while still deaf).
        bool deaf = false;
        // Disconnected: its own wire and when the fault ends.
        bool disconnected = false;
        std::optional<std::int64_t> disconnectUntil;
        std::optional<std::int64_t> stubEnds;
        std::uint64_t skipFrom = 0;
        std::uint64_t skipTo = 0;
        // Error records asked for, kept only while the mask is non-zero.
        std::uint32_t errorMask = 0;
        bool errorCounters = false;
        ErrorQueue errors;
    };
    // The attempt on the shared wire: decided when it starts, applied when
    // it ends.
    enum class Outcome : std::uint8_t { Success, Destroyed, NoAck, Short };
    struct Attempt {
        Record record; // the frame (none for a short)
        std::uint64_t serial = 0;
        Outcome outcome = Outcome::Success;
        bool senderWrongRate = false;
        std::int64_t starts = 0;
        std::int64_t ends = 0;
    };

    Node& at(NodeId node) { return *slots_[node]; }
    const Node& at(NodeId node) const { return *slots_[node]; }

    // The ring and the nodes' reading of it (bus.cpp).
    void put(const Frame& frame, std::uint32_t sender, std::uint32_t slot, std::int64_t micros);
    bool otherRate(const Node& node) const;
    // Starts or ends what the node does not hear.
    void updateHearing(Node& node);
    std::uint64_t skippedIn(const Node& node, std::uint64_t from, std::uint64_t to) const;
    // Frames the node lost by falling more than the ring behind, not yet in
    // its `dropped`.
    std::uint64_t lostBehind(const Node& node) const;
    // Moves a node that fell that far to the oldest frame the ring holds,
    // counting what it lost; true when it lost frames, to be told now.
    bool catchUp(Node& node);
    template <class OnRecord, class OnOverflow, class OnError>
    std::size_t drainSpecial(Node& node, std::size_t max, OnRecord& onRecord,
                             OnOverflow& onOverflow, OnError& onError);

    // The timed wire (timed_wire.cpp).
    // Carries what is due by `nanos`; when the bus next needs a step.
    std::optional<std::int64_t> step(std::int64_t nanos);
    // The parts of a step.
    // When the next attempt on the shared wire starts, and whose it is.
    std::optional<std::int64_t> nextStart(NodeId* chosen = nullptr) const;
    void start(std::int64_t at);
    void finish();
    void runStub(Node& node, std::int64_t nanos);
    void expire(std::int64_t nanos);
    std::optional<std::int64_t> recoveryOf(const Node& node) const;
    std::optional<std::int64_t> nextExpiry() const;
    void reconnect(Node& node);
    std::int64_t bitsNanos(std::uint64_t bits) const;
    // Counter changes and the error records they bring.
    void transmitError(Node& node, bool ackError, std::int64_t nanos);
    void receiveError(Node& node, unsigned amount, std::int64_t nanos);
    void changed(Node& node, NodeState before, bool transmitter, std::int64_t nanos);
    void goBusOff(Node& node, std::int64_t nanos);
    void report(Node& node, std::uint32_t errorClass, std::array<std::uint8_t, 8> data,
                std::int64_t nanos);

    // The faults' commands (fault_commands.cpp).
    const char* faultsRefused() const;
    // The node a fault names by its number, in `node` (null when none is
    // named: every node); null, or why the fault is refused.
    const char* faultTarget(std::optional<std::uint32_t> number, Node*& node);

    std::string name_;
    std::vector<Record> ring_;
    std::uint64_t mask_;
    std::uint64_t head_ = 0;
    std::uint64_t dataBytes_ = 0;
    std::uint64_t woken_ = 0; // head_ when the readers were last woken
    bool newErrors_ = false;  // error records since the readers were woken
    // By NodeId; empty where a node left, for the next to join.
    std::vector<std::unique_ptr<Node>> slots_;
    std::vector<NodeId> order_; // the nodes on the bus, in the order they joined
    std::uint64_t serials_ = 0;
    std::uint64_t leaversDrops_ = 0;
    std::uint32_t bitrate_;
    // Timed: the attempt on the wire, if any.
    std::optional<Attempt> attempt_;
    std::int64_t freeAt_ = 0;
    std::uint64_t errorFrames_ = 0;
    std::int64_t busyNanos_ = 0;
    std::uint64_t busOffEvents_ = 0;
    // Faults.
    BusFaults faults_;
    bool restartOnRequest_ = false;
    std::function<void(std::int64_t)> alarm_;
    std::function<void(const Record&)> watcher_;
};

template <class OnRecord, class OnOverflow, class OnError>
std::size_t Bus::drain(NodeId id, std::size_t max, OnRecord&& onRecord, OnOverflow&& onOverflow,
                       OnError&& onError)
{
    Node& node = at(id);
    if (!node.receiving) {
        return 0;
    }
    if (node.special) {
        return drainSpecial(node, max, onRecord, onOverflow, onError);
    }
    if (catchUp(node)) {
        onOverflow();
    }
    std::size_t read = 0;
    while (node.cursor != head_ && read < max) {
        const Record& record = ring_[node.cursor & mask_];
        ++node.cursor;
        ++read;
        if (record.sender != node.number || node.ownFrames) {
            onRecord(record);
        }
    }
    return read;
}

template <class OnRecord, class OnOverflow, class OnError>
std::size_t Bus::drainSpecial(Node& node, std::size_t max, OnRecord& onRecord,
                              OnOverflow& onOverflow, OnError& onError)
{
    if (catchUp(node)) {
        onOverflow();
    }
    std::size_t read = 0;
    while (read < max) {
        const std::uint64_t skipTo = node.deaf ? head_ : node.skipTo;
        if (node.cursor >= node.skipFrom && node.cursor < skipTo) {
            node.cursor = skipTo;
        }
        if (!node.errors.empty() && node.errors.front().position <= node.cursor) {
            const ErrorRecord record = node.errors.front().record;
            node.errors.pop();
            ++read;
            onError(record);
            continue;
        }
        if (node.cursor == head_) {
            break;
        }
        const Record& record = ring_[node.cursor & mask_];
        ++node.cursor;
        ++read;
        if (record.sender != node.number || node.ownFrames) {
            onRecord(record);
        }
    }
    node.special = !node.errors.empty() || node.deaf || node.cursor < node.skipTo;
    return read;
}

template <class Visit> void Bus::forEachNode(Visit&& visit) const
{
    for (const NodeId id : order_) {
        visit(status(id));
    }
}

} // namespace bus
