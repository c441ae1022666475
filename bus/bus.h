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
// senders' first frames the one that wins arbitration.
//
// What the bus knows of a node (its cursor, losses, send queue) is the bus's
// own record; the node's owner holds a NodeId and hears from the bus through
// the NodeEvents it joined with.
#pragma once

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

// How the bus reaches a node's owner.
class NodeEvents {
public:
    virtual ~NodeEvents() = default;
    // The bus has frames for this node.
    virtual void framesWaiting() = 0;
    // Room again in this node's send queue, which was full (timed buses).
    virtual void roomToSend() = 0;
};

// The length in bits of a classic CAN frame on the wire, stuff bits
// included, from its start of frame to the end of the intermission.
unsigned FrameBits(const Frame& frame);

// Arbitration order: the smaller key wins the bus.
std::uint32_t ArbitrationKey(const Frame& frame);

class Bus {
public:
    // A node's place on the bus, valid from join() to leave().
    using NodeId = std::uint32_t;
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

    // `number` names the node in its frames' records and the summary.
    NodeId join(NodeEvents& events, std::uint32_t number);
    // What the node lost counts on as the bus's losses of nodes that left.
    void leave(NodeId node);
    // Starts or stops delivering frames to the node; with `ownFrames`, its
    // own frames too (BCM mode's subscriptions, a controller in loopback
    // mode).
    void setReceiving(NodeId node, bool receiving, bool ownFrames = false);

    // Untimed: the frame goes on the bus at once. Timed: it waits in the
    // sender's queue, which must have room (roomToSend).
    void send(NodeId node, const Frame& frame, std::int64_t nanos);
    // Whether the node's send queue has room; when it has none, the node
    // hears roomToSend() once it has.
    bool roomToSend(NodeId node);
    // Carries what is due by `nanos` (timed buses) and wakes every node
    // that has new frames to read; true if frames went on the bus since the
    // last call. `onDue` hears when the bus next needs a call.
    bool advance(std::int64_t nanos);
    void onDue(std::function<void(std::int64_t nanos)> alarm) { alarm_ = std::move(alarm); }

    // Hands the node its next frames, at most `max`, skipping its own; an
    // overflow first reports itself through onOverflow(). Returns the
    // number of ring positions read.
    template <class OnRecord, class OnOverflow>
    std::size_t drain(NodeId node, std::size_t max, OnRecord&& onRecord, OnOverflow&& onOverflow);

    // What the node has lost so far, counting frames it has not yet been
    // told of.
    std::uint64_t dropsOf(NodeId node) const;
    // What the node has lost and been told of.
    std::uint64_t reportedDropsOf(NodeId node) const { return at(node).dropped; }
    // What nodes that have left lost while on the bus.
    std::uint64_t dropsOfLeavers() const { return leaversDrops_; }
    bool hasFramesFor(NodeId node) const;

    // Calls visit(number, drops) for each node, in the order they joined.
    template <class Visit> void forEachNode(Visit&& visit) const;
    std::size_t nodeCount() const { return order_.size(); }

    // Called with every frame as the bus carries it.
    void watch(std::function<void(const Record&)> watcher) { watcher_ = std::move(watcher); }

private:
    struct Node {
        NodeEvents* events = nullptr;
        std::uint32_t number = 0;
        bool receiving = false;    // frames reach it
        bool ownFrames = false;    // its own among them
        std::uint64_t cursor = 0;  // next ring position to read
        std::uint64_t dropped = 0; // frames lost to overflow, told
        bool overflowed = false;   // an overflow not reported yet
        // Own frames overwritten in the ring before this node read past
        // them: not losses.
        std::uint64_t ownOverwritten = 0;
        bool waitingForRoom = false;
        // Frames waiting to go on a timed bus, with their arrival times.
        std::array<Frame, kSendQueue> sendQueue{};
        std::array<std::int64_t, kSendQueue> arrivals{};
        std::size_t sendHead = 0;
        std::size_t sendCount = 0;
    };

    Node& at(NodeId node) { return *slots_[node]; }
    const Node& at(NodeId node) const { return *slots_[node]; }
    void put(const Frame& frame, std::uint32_t sender, std::uint32_t slot, std::int64_t micros);
    // Timed: carries what is due by `nanos`; when the bus next needs a step.
    std::optional<std::int64_t> step(std::int64_t nanos);

    std::string name_;
    std::vector<Record> ring_;
    std::uint64_t mask_;
    std::uint64_t head_ = 0;
    std::uint64_t dataBytes_ = 0;
    std::uint64_t woken_ = 0; // head_ when the readers were last woken
    // By NodeId; empty where a node left, for the next to join.
    std::vector<std::unique_ptr<Node>> slots_;
    std::vector<NodeId> order_; // the nodes on the bus, in the order they joined
    std::uint64_t leaversDrops_ = 0;
    std::uint32_t bitrate_;
    // Timed: the frame on the wire, if any.
    std::optional<Record> sending_;
    std::int64_t sendingEnds_ = 0;
    std::int64_t freeAt_ = 0;
    std::function<void(std::int64_t)> alarm_;
    std::function<void(const Record&)> watcher_;
};

template <class OnRecord, class OnOverflow>
std::size_t Bus::drain(NodeId id, std::size_t max, OnRecord&& onRecord, OnOverflow&& onOverflow)
{
    Node& node = at(id);
    if (!node.receiving) {
        return 0;
    }
    const std::uint64_t size = mask_ + 1;
    if (head_ - node.cursor > size) {
        const std::uint64_t lost = head_ - size - node.cursor - node.ownOverwritten;
        node.dropped += lost;
        node.cursor = head_ - size;
        node.ownOverwritten = 0;
        node.overflowed = node.overflowed || lost != 0;
    }
    if (node.overflowed) {
        node.overflowed = false;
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

template <class Visit> void Bus::forEachNode(Visit&& visit) const
{
    for (const NodeId id : order_) {
        visit(at(id).number, dropsOf(id));
    }
}

} // namespace bus
