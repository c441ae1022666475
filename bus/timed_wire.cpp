/*
 * Simulates the timing of a shared CAN bus as discrete events in nanoseconds. step repeatedly
 * takes the earliest pending event (the end of the frame on the wire, a fault, disconnection or
 * recovery expiry, a disconnected node's own attempt, or the next arbitration) and runs it, until
 * the next event lies past the requested time. start chooses a winner through nextStart and
 * decides the outcome and length of the attempt kept in attempt_. finish then delivers the frame
 * and updates each node's error counters through transmitError and receiveError, whose state
 * changes pass through changed and may end in goBusOff. report queues error frames for each node,
 * filtered by its mask.
 */
#include "bus/bus.h"

#include <algorithm>

namespace bus {
namespace {

using namespace socketcand;

// A counter above 255 is clipped to fit a one-byte slot of an error frame, so 300 becomes 255.
std::uint8_t Capped(unsigned count)
{
    return static_cast<std::uint8_t>(std::min(count, 255u));
}

} // namespace

// Multiplies before dividing to keep precision: 125 bits at a bitrate_ of 500000 gives 125e9 /
// 500000 = 250000 ns. bitrate_ must not be zero.
std::int64_t Bus::bitsNanos(std::uint64_t bits) const
{
    return static_cast<std::int64_t>(bits) * 1000000000 / bitrate_;
}

// Runs every event due at or before nanos. It returns the time of the first later event, or
// nullopt when nothing is pending at all.
std::optional<std::int64_t> Bus::step(std::int64_t nanos)
{
    // The bus's events in time order; at one time, what ends goes before
    // what starts, so that a start sees the bus as it is then.
    enum class Kind { None, End, Expiry, Stub, Start };
    for (;;) {
        Kind kind = Kind::None;
        std::int64_t when = 0;
        Node* stub = nullptr;
        // Takes a candidate only if it is strictly earlier, so at equal times the kind considered
        // first wins. The calls below run in the order End, Expiry, Stub, Start. The return value
        // tells whether this candidate was taken, which keeps stub pointing at the node that won.
        const auto consider = [&](std::optional<std::int64_t> at, Kind k) {
            if (at && (kind == Kind::None || *at < when)) {
                when = *at;
                kind = k;
                return true;
            }
            return false;
        };
        if (attempt_) {
            consider(attempt_->ends, Kind::End);
        }
        consider(nextExpiry(), Kind::Expiry);
        for (const NodeId id : order_) {
            Node& node = at(id);
            // Only a disconnected node that is not bus-off runs attempts on a wire of its own.
            if (!node.disconnected || node.counters.busOff) {
                continue;
            }
            std::optional<std::int64_t> next = node.stubEnds;
            // A new own-wire attempt starts once its suspension is over and its head frame has
            // arrived. A node whose frame is in flight does not start one.
            if (!next && node.sendCount != 0 && !node.inFlight) {
                next = std::max(node.suspendUntil, node.arrivals[node.sendHead]);
            }
            if (consider(next, Kind::Stub)) {
                stub = &node;
            }
        }
        // An arbitration is considered only while nothing is on the wire.
        if (!attempt_) {
            consider(nextStart(), Kind::Start);
        }
        if (kind == Kind::None) {
            return std::nullopt;
        }
        // The loop stops before an event later than nanos and returns that event's time so the
        // caller can wait for it.
        if (when > nanos) {
            return when;
        }
        switch (kind) {
        case Kind::End:
            finish();
            break;
        case Kind::Expiry:
            expire(when);
            break;
        case Kind::Stub:
            runStub(*stub, when);
            break;
        case Kind::Start:
            start(when);
            break;
        case Kind::None:
            break;
        }
    }
}

// The first pass finds the earliest time any ready, connected node that is not bus-off may start:
// the later of freeAt_ and its suspendUntil. The second pass lets only nodes whose suspension is
// over by then compete, and the lowest arbitration key of a head frame wins. Ties go to the node
// earlier in order_. Example: with freeAt_ 1000, A suspended until 3000 and B until 0, ready is
// 1000 and only B competes.
std::optional<std::int64_t> Bus::nextStart(NodeId* chosen) const
{
    // A node that sent while error-passive waits out its suspension; the
    // others may start meanwhile.
    std::optional<std::int64_t> ready;
    for (const NodeId id : order_) {
        const Node& node = at(id);
        if (node.sendCount != 0 && !node.disconnected && !node.counters.busOff) {
            const std::int64_t at = std::max(freeAt_, node.suspendUntil);
            ready = ready ? std::min(*ready, at) : at;
        }
    }
    if (!ready) {
        return std::nullopt;
    }
    const Node* winner = nullptr;
    for (const NodeId id : order_) {
        const Node& node = at(id);
        if (node.sendCount != 0 && !node.disconnected && !node.counters.busOff &&
            node.suspendUntil <= *ready &&
            (winner == nullptr || ArbitrationKey(node.sendQueue[node.sendHead]) <
                                      ArbitrationKey(winner->sendQueue[winner->sendHead]))) {
            winner = &node;
            // chosen is overwritten each time a better node is found, so it ends holding the
            // winner.
            if (chosen != nullptr) {
                *chosen = id;
            }
        }
    }
    return std::max(*ready, winner->arrivals[winner->sendHead]);
}

void Bus::start(std::int64_t when)
{
    NodeId winnerId = 0;
    // This recomputes the same winner that step timed the start from.
    nextStart(&winnerId);
    Node* const winner = &at(winnerId);
    Attempt attempt;
    attempt.starts = when;
    // In a short there is no record and no winner. Every ready node joins, and the attempt lasts
    // kShortBits.
    if (faults_.shorted()) {
        // Every node with a frame ready starts it and at once finds the
        // bus stuck dominant.
        for (const NodeId id : order_) {
            Node& node = at(id);
            if (node.sendCount != 0 && !node.disconnected && !node.counters.busOff &&
                node.suspendUntil <= when) {
                node.inShort = true;
                node.inFlight = true;
            }
        }
        attempt.outcome = Outcome::Short;
        attempt.ends = when + bitsNanos(kShortBits);
        attempt_ = attempt;
        return;
    }
    const Frame& frame = winner->sendQueue[winner->sendHead];
    // The slot is the winner's id, and the serial is kept so finish can tell whether that slot was
    // reused while the frame was on the wire.
    attempt.record = Record{frame, winner->number, winnerId, 0};
    attempt.serial = winner->serial;
    attempt.senderWrongRate = otherRate(*winner);
    winner->inFlight = true;
    // A destruction is drawn on every attempt that is not a short, even when the sender's wrong
    // rate would already destroy the frame.
    const bool drawn = faults_.destroys();
    if (drawn || attempt.senderWrongRate) {
        attempt.outcome = Outcome::Destroyed;
    } else {
        bool destroyed = false;
        bool acknowledged = false;
        // Listeners, disconnected and bus-off nodes take no part. Any node at the sender's rate
        // acknowledges. An error-active node at another rate destroys the frame, and an
        // error-passive one does neither. Destruction outranks acknowledgement.
        for (const NodeId id : order_) {
            Node& node = at(id);
            if (&node == winner || node.disconnected || node.listenOnly || node.counters.busOff) {
                continue;
            }
            if (!otherRate(node)) {
                acknowledged = true;
            } else if (ErrorActive(node.counters)) {
                // It cannot read the frame and says so with an active
                // error flag, which destroys it for everyone.
                node.destroyer = true;
                destroyed = true;
            }
        }
        attempt.outcome = destroyed      ? Outcome::Destroyed
                          : acknowledged ? Outcome::Success
                                         : Outcome::NoAck;
    }
    // A successful frame occupies the bus for its full length. A failed one occupies it for
    // FailedBits only.
    attempt.ends = when + bitsNanos(attempt.outcome == Outcome::Success ? FrameBits(frame)
                                                                        : FailedBits(frame));
    attempt_ = attempt;
}

void Bus::finish()
{
    // The attempt is copied and then cleared, so attempt_ is already empty while the rest of
    // finish runs.
    const Attempt attempt = *attempt_;
    attempt_.reset();
    const std::int64_t ends = attempt.ends;
    busyNanos_ += attempt.ends - attempt.starts;
    freeAt_ = attempt.ends;
    // This runs after the counters are updated, so a node that this very error made passive is
    // suspended for kSuspendBits past the end.
    const auto suspend = [&](Node& node) {
        if (StateOf(node.counters) == NodeState::Passive) {
            node.suspendUntil = attempt.ends + bitsNanos(kSuspendBits);
        }
    };
    // In a short, each node in it takes a transmit bit error unless it is already bus-off. No node
    // counts a receive error.
    if (attempt.outcome == Outcome::Short) {
        ++errorFrames_;
        for (const NodeId id : order_) {
            Node& node = at(id);
            if (node.inShort) {
                node.inShort = false;
                node.inFlight = false;
                if (!node.counters.busOff) {
                    transmitError(node, false, ends);
                    suspend(node);
                }
            }
        }
        return;
    }
    Node* sender = slots_[attempt.record.slot].get();
    if (sender != nullptr && sender->serial != attempt.serial) {
        sender = nullptr; // it left, and another took its place
    }
    if (sender != nullptr) {
        sender->inFlight = false;
    }
    if (attempt.outcome != Outcome::Success) {
        ++errorFrames_;
    }
    // A node that went bus-off while its frame was on the wire has already lost its queue. Only
    // the destroyer flags are cleared, and no node counts anything.
    if (sender != nullptr && sender->counters.busOff) {
        // Sent off the bus while this frame was on the wire: it went with
        // the rest of the queue.
        for (const NodeId id : order_) {
            at(id).destroyer = false;
        }
        return;
    }
    if (attempt.outcome == Outcome::Success) {
        // The delivery time is given in microseconds.
        put(attempt.record.frame, attempt.record.sender, attempt.record.slot, ends / 1000);
    }
    for (const NodeId id : order_) {
        Node& node = at(id);
        const bool destroyer = node.destroyer;
        node.destroyer = false;
        if (&node == sender || node.disconnected || node.counters.busOff) {
            continue;
        }
        // On success, nodes at the right rate count a reception. Every other case gives a receive
        // error: 8 for a node that destroyed the frame with its flag, 1 otherwise. Listen-only
        // nodes only get the report.
        if (attempt.outcome == Outcome::Success && !otherRate(node)) {
            ++node.received;
            if (!node.listenOnly) {
                const NodeState before = StateOf(node.counters);
                ReceiveSuccess(node.counters);
                changed(node, before, false, ends);
            }
        } else if (node.listenOnly) {
            // A controller that only listens sees the error but flags
            // nothing and counts nothing.
            report(node, kErrorClassProtocol | kErrorClassBusError, {0, 0, kProtocolForm, 0}, ends);
        } else {
            receiveError(node, destroyer ? 8 : 1, ends);
        }
    }
    // If the sender has left, its queue and counters are gone, so there is no transmit bookkeeping
    // to do.
    if (sender == nullptr) {
        return;
    }
    switch (attempt.outcome) {
    case Outcome::Success: {
        // The send queue is a ring of kSendQueue frames, so the head wraps around.
        sender->sendHead = (sender->sendHead + 1) % kSendQueue;
        --sender->sendCount;
        ++sender->sent;
        const NodeState before = StateOf(sender->counters);
        TransmitSuccess(sender->counters);
        changed(*sender, before, true, ends);
        // One slot has just been freed, so a writer waiting for room is woken once.
        if (sender->waitingForRoom) {
            sender->waitingForRoom = false;
            sender->events->roomToSend();
        }
        break;
    }
    case Outcome::NoAck:
        transmitError(*sender, true, ends);
        break;
    case Outcome::Destroyed:
    case Outcome::Short:
        transmitError(*sender, false, ends);
        break;
    }
    suspend(*sender);
}

// Runs in two calls. The first starts an own-wire attempt lasting FailedBits. The second ends it
// with an acknowledgement error, since nobody is there to acknowledge. The frame stays queued, and
// only a passive node waits kSuspendBits before trying again.
void Bus::runStub(Node& node, std::int64_t when)
{
    // A disconnected node's wire of its own: nobody to acknowledge.
    if (!node.stubEnds) {
        node.stubEnds = when + bitsNanos(FailedBits(node.sendQueue[node.sendHead]));
        return;
    }
    node.stubEnds.reset();
    transmitError(node, true, when);
    node.suspendUntil =
        when + (StateOf(node.counters) == NodeState::Passive ? bitsNanos(kSuspendBits) : 0);
}

// An acknowledgement error is reported at the ack location. Any other error is reported as a
// protocol bit error during transmission.
void Bus::transmitError(Node& node, bool ackError, std::int64_t nanos)
{
    const NodeState before = StateOf(node.counters);
    TransmitError(node.counters, ackError);
    if (ackError) {
        report(node, kErrorClassAck | kErrorClassBusError, {0, 0, 0, kLocationAck}, nanos);
    } else {
        report(node, kErrorClassProtocol | kErrorClassBusError,
               {0, 0, kProtocolBit | kProtocolTx, 0}, nanos);
    }
    changed(node, before, true, nanos);
}

void Bus::receiveError(Node& node, unsigned amount, std::int64_t nanos)
{
    const NodeState before = StateOf(node.counters);
    ReceiveError(node.counters, amount);
    report(node, kErrorClassProtocol | kErrorClassBusError, {0, 0, kProtocolForm, 0}, nanos);
    changed(node, before, false, nanos);
}

// Reports only a change of state. Warning and passive are reported as transmit or receive kinds
// depending on the node's role, and bus-off is handed to goBusOff.
void Bus::changed(Node& node, NodeState before, bool transmitter, std::int64_t nanos)
{
    const NodeState now = StateOf(node.counters);
    if (now == before) {
        return;
    }
    switch (now) {
    case NodeState::Active:
        report(node, kErrorClassController, {0, kControllerActive}, nanos);
        break;
    case NodeState::Warning:
        report(node, kErrorClassController,
               {0, transmitter ? kControllerTxWarning : kControllerRxWarning}, nanos);
        break;
    case NodeState::Passive:
        report(node, kErrorClassController,
               {0, transmitter ? kControllerTxPassive : kControllerRxPassive}, nanos);
        break;
    case NodeState::BusOff:
        goBusOff(node, nanos);
        break;
    }
}

// inFlight is left as it is, so finish still ends the frame on the wire. The queued frames are
// counted in sendDrops and the ring is reset. A writer waiting for room is woken because the queue
// is now empty.
void Bus::goBusOff(Node& node, std::int64_t nanos)
{
    node.counters.busOff = true;
    ++busOffEvents_;
    node.offAt = nanos;
    node.restartAt.reset();
    node.stubEnds.reset();
    updateHearing(node);
    // Its frames go with it; the one on the wire, if any, ends unapplied.
    node.sendDrops += node.sendCount;
    node.sendHead = 0;
    node.sendCount = 0;
    report(node, kErrorClassBusOff, {}, nanos);
    if (node.waitingForRoom) {
        node.waitingForRoom = false;
        node.events->roomToSend();
    }
}

// Bytes 6 and 7 carry the capped tec and rec. The counters class bit is added when the node asked
// for it. The time is stored in microseconds.
void Bus::report(Node& node, std::uint32_t errorClass, std::array<std::uint8_t, 8> data,
                 std::int64_t nanos)
{
    if ((node.errorMask & errorClass) == 0) {
        return;
    }
    data[6] = Capped(node.counters.tec);
    data[7] = Capped(node.counters.rec);
    const std::uint32_t counters = node.errorCounters ? kErrorClassCounters : 0;
    node.errors.push({{errorClass | counters, data}, nanos / 1000}, head_);
    node.special = true;
    newErrors_ = true;
}

// Recovery is only possible while the node is bus-off, and with restartOnRequest_ only after a
// restart request. It comes kRecoveryBits after faults_ reports the bus quiet following offAt, and
// never before restartAt.
std::optional<std::int64_t> Bus::recoveryOf(const Node& node) const
{
    if (!node.counters.busOff || (restartOnRequest_ && !node.restartAt)) {
        return std::nullopt;
    }
    // 128 times 11 recessive bits, which a short does not give.
    const std::optional<std::int64_t> from = faults_.quietFrom(node.offAt);
    if (!from) {
        return std::nullopt;
    }
    const std::int64_t at = *from + bitsNanos(kRecoveryBits);
    return node.restartAt ? std::max(at, *node.restartAt) : at;
}

// Returns the earliest of the fault expiries and each node's reconnection and recovery times.
std::optional<std::int64_t> Bus::nextExpiry() const
{
    std::optional<std::int64_t> next = faults_.nextExpiry();
    const auto earliest = [&next](std::optional<std::int64_t> at) {
        if (at && (!next || *at < *next)) {
            next = at;
        }
    };
    for (const NodeId id : order_) {
        earliest(at(id).disconnectUntil);
        earliest(recoveryOf(at(id)));
    }
    return next;
}

// Faults expire first, so recoveryOf here sees the bus as it is after the expiry.
void Bus::expire(std::int64_t nanos)
{
    faults_.expire(nanos);
    for (const NodeId id : order_) {
        Node& node = at(id);
        if (node.disconnectUntil && *node.disconnectUntil <= nanos) {
            reconnect(node);
        }
        // Recovery clears the suspension, so the node may compete again at once.
        if (const std::optional<std::int64_t> at = recoveryOf(node); at && *at <= nanos) {
            Recover(node.counters);
            updateHearing(node);
            node.restartAt.reset();
            node.suspendUntil = 0;
            report(node, kErrorClassRestarted, {}, nanos);
        }
    }
}

void Bus::reconnect(Node& node)
{
    // An attempt on its own wire when the cable came back counts nothing.
    node.disconnected = false;
    node.disconnectUntil.reset();
    node.stubEnds.reset();
    updateHearing(node);
}

} // namespace bus
