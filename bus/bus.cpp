#include "bus/bus.h"

#include <algorithm>
#include <bit>

namespace bus {
namespace {

// Bits of a frame, most significant first, for the CRC and stuffing.
class Bits {
public:
    void add(std::uint32_t value, int count)
    {
        for (int i = count - 1; i >= 0; --i) {
            bits_[size_++] = static_cast<std::uint8_t>((value >> i) & 1);
        }
    }
    std::size_t size() const { return size_; }
    std::uint8_t operator[](std::size_t i) const { return bits_[i]; }

private:
    std::array<std::uint8_t, 160> bits_{};
    std::size_t size_ = 0;
};

std::uint32_t Crc15(const Bits& bits)
{
    std::uint32_t crc = 0;
    for (std::size_t i = 0; i < bits.size(); ++i) {
        const std::uint32_t next = bits[i] ^ ((crc >> 14) & 1);
        crc = (crc << 1) & 0x7FFF;
        if (next != 0) {
            crc ^= 0x4599;
        }
    }
    return crc;
}

std::uint8_t Capped(unsigned count)
{
    return static_cast<std::uint8_t>(std::min(count, 255u));
}

// A failed attempt: the frame up to its acknowledgement slot, then the
// error flag, its delimiter and the intermission. FrameBits counts 11 bits
// after the slot (its delimiter, end of frame, intermission).
unsigned FailedBits(const Frame& frame)
{
    return FrameBits(frame) - 11 + kErrorFlagBits + kIntermissionBits;
}

// A short: the start of frame, then at once the error flag.
constexpr unsigned kShortBits = 1 + kErrorFlagBits + kIntermissionBits;

} // namespace

unsigned FrameBits(const Frame& frame)
{
    Bits bits;
    bits.add(0, 1); // start of frame
    const std::uint32_t rtr = frame.remote ? 1 : 0;
    if (frame.extended) {
        bits.add(frame.id >> 18, 11);
        bits.add(1, 1); // substitute remote request
        bits.add(1, 1); // identifier extension
        bits.add(frame.id & 0x3FFFF, 18);
        bits.add(rtr, 1);
        bits.add(0, 2); // r1, r0
    } else {
        bits.add(frame.id, 11);
        bits.add(rtr, 1);
        bits.add(0, 1); // identifier extension
        bits.add(0, 1); // r0
    }
    bits.add(frame.length, 4);
    if (!frame.remote) {
        for (std::size_t i = 0; i < std::min<std::size_t>(frame.length, 8); ++i) {
            bits.add(frame.data[i], 8);
        }
    }
    bits.add(Crc15(bits), 15);
    // After five equal bits the sender puts in one of the other value,
    // which counts towards the next run.
    unsigned stuffed = 0;
    unsigned run = 0;
    std::uint8_t last = 2;
    for (std::size_t i = 0; i < bits.size(); ++i) {
        if (bits[i] == last) {
            ++run;
        } else {
            last = bits[i];
            run = 1;
        }
        if (run == 5) {
            ++stuffed;
            last = static_cast<std::uint8_t>(last ^ 1);
            run = 1;
        }
    }
    // CRC delimiter, acknowledge slot and delimiter, end of frame,
    // intermission.
    return static_cast<unsigned>(bits.size()) + stuffed + 1 + 2 + 7 + 3;
}

std::uint32_t ArbitrationKey(const Frame& frame)
{
    // The arbitration field as it goes on the wire, 0 dominant: the top 11
    // identifier bits, then RTR (standard) or SRR (extended, recessive),
    // then IDE, then the extended frame's 18 low bits and its RTR.
    const std::uint32_t rtr = frame.remote ? 1 : 0;
    if (frame.extended) {
        return (frame.id >> 18) << 21 | 1u << 20 | 1u << 19 | (frame.id & 0x3FFFF) << 1 | rtr;
    }
    return frame.id << 21 | rtr << 20;
}

Bus::Bus(std::string name, std::size_t queue, std::uint32_t bitrate)
    : name_(std::move(name)), ring_(std::bit_ceil(std::max<std::size_t>(queue, 2))),
      mask_(ring_.size() - 1), bitrate_(bitrate)
{
}

Bus::~Bus() = default;

bool Bus::setBitrate(std::uint32_t bitrate)
{
    const bool waiting = std::any_of(order_.begin(), order_.end(),
                                     [this](NodeId id) { return at(id).sendCount != 0; });
    if (head_ != 0 || attempt_ || waiting) {
        return false;
    }
    bitrate_ = bitrate;
    for (const NodeId id : order_) {
        updateHearing(at(id));
    }
    return true;
}

Bus::NodeId Bus::join(NodeEvents& events, std::uint32_t number)
{
    const auto free = std::find(slots_.begin(), slots_.end(), nullptr);
    const auto id = static_cast<NodeId>(free - slots_.begin());
    if (free == slots_.end()) {
        slots_.emplace_back();
    }
    slots_[id] = std::make_unique<Node>();
    Node& node = *slots_[id];
    node.events = &events;
    node.number = number;
    node.serial = ++serials_;
    node.joinHead = head_;
    order_.push_back(id);
    return id;
}

void Bus::declare(NodeId id, std::uint32_t bitrate, bool listenOnly)
{
    Node& node = at(id);
    node.bitrate = bitrate;
    node.listenOnly = listenOnly;
    updateHearing(node);
}

void Bus::updateHearing(Node& node)
{
    const bool deaf = node.disconnected || node.counters.busOff || (timed() && otherRate(node));
    if (deaf && !node.deaf) {
        // What it has not read from an earlier spell stays unheard.
        if (node.cursor >= node.skipTo) {
            node.skipFrom = head_;
        }
        node.deaf = true;
        node.special = true;
    } else if (!deaf && node.deaf) {
        node.deaf = false;
        node.skipTo = head_;
        node.special = !node.errors.empty() || node.cursor < node.skipTo;
    }
}

void Bus::setErrorMask(NodeId id, std::uint32_t mask, bool counters)
{
    Node& node = at(id);
    node.errorMask = mask;
    node.errorCounters = counters;
    if (mask == 0) {
        node.errors.clear(true);
        node.special = node.deaf || node.cursor < node.skipTo;
    }
}

void Bus::leave(NodeId id)
{
    leaversDrops_ += dropsOf(id) + at(id).sendDrops;
    order_.erase(std::remove(order_.begin(), order_.end(), id), order_.end());
    // A frame of the leaver's still on the wire goes on without it.
    slots_[id].reset();
}

void Bus::setReceiving(NodeId id, bool receiving, bool ownFrames)
{
    Node& node = at(id);
    if (receiving && (!node.receiving || node.ownFrames != ownFrames)) {
        // A fresh start: nothing from before, errors neither.
        node.cursor = head_;
        node.ownOverwritten = 0;
        node.errors.clear(false);
        node.special = node.deaf;
    }
    node.receiving = receiving;
    node.ownFrames = ownFrames;
}

std::uint64_t Bus::skippedIn(const Node& node, std::uint64_t from, std::uint64_t to) const
{
    const std::uint64_t skipTo = node.deaf ? head_ : node.skipTo;
    const std::uint64_t begin = std::max(from, node.skipFrom);
    const std::uint64_t end = std::min(to, skipTo);
    return end > begin ? end - begin : 0;
}

std::uint64_t Bus::dropsOf(NodeId id) const
{
    const Node& node = at(id);
    const std::uint64_t behind = head_ - node.cursor;
    if (!node.receiving || behind <= mask_ + 1) {
        return node.dropped;
    }
    const std::uint64_t gone = head_ - mask_ - 1;
    return node.dropped + (gone - node.cursor) - node.ownOverwritten -
           skippedIn(node, node.cursor, gone);
}

bool Bus::hasFramesFor(NodeId id) const
{
    const Node& node = at(id);
    if (!node.receiving) {
        return false;
    }
    if (!node.special) {
        return node.cursor != head_;
    }
    const std::uint64_t skipTo = node.deaf ? head_ : node.skipTo;
    const std::uint64_t next =
        node.cursor >= node.skipFrom && node.cursor < skipTo ? skipTo : node.cursor;
    return !node.errors.empty() || next != head_;
}

NodeStatus Bus::status(NodeId id) const
{
    const Node& node = at(id);
    NodeStatus status;
    status.number = node.number;
    status.bitrate = node.bitrate;
    status.listenOnly = node.listenOnly;
    status.disconnected = node.disconnected;
    status.otherBitrate = timed() && otherRate(node);
    status.state = StateOf(node.counters);
    status.tec = node.counters.tec;
    status.rec = node.counters.rec;
    status.sent = node.sent;
    status.waiting = node.sendCount;
    // Untimed, every node hears every frame carried while it is on.
    status.received = timed() ? node.received : head_ - node.joinHead - node.sent;
    status.drops = dropsOf(id) + node.sendDrops;
    status.errorsLost = node.errors.lost();
    return status;
}

bool Bus::send(NodeId id, const Frame& frame, std::int64_t nanos)
{
    Node& node = at(id);
    if (!timed()) {
        put(frame, node.number, id, nanos / 1000);
        ++node.sent;
        return true;
    }
    if (node.counters.busOff || node.listenOnly || node.sendCount == kSendQueue) {
        ++node.sendDrops;
        return false;
    }
    const std::size_t end = (node.sendHead + node.sendCount) % kSendQueue;
    node.sendQueue[end] = frame;
    node.arrivals[end] = nanos;
    ++node.sendCount;
    return true;
}

bool Bus::roomToSend(NodeId id)
{
    Node& node = at(id);
    if (node.sendCount == kSendQueue) {
        node.waitingForRoom = true; // told by step() once a frame leaves
        return false;
    }
    return true;
}

void Bus::put(const Frame& frame, std::uint32_t sender, std::uint32_t slot, std::int64_t micros)
{
    Record& record = ring_[head_ & mask_];
    if (head_ > mask_) {
        // Overwrites the frame at head_ - size: if its sender has not read
        // past it, that is one of the sender's own frames gone, which it
        // would have skipped anyway. The slot may have passed to a newcomer
        // since (a leaver's frame still on the wire of a timed bus goes on
        // after it): that one's losses stay losses.
        // A frame that was on the wire when its sender went deaf is one it
        // never hears: skipped, it is not counted twice.
        Node* const owner = slots_[record.slot].get();
        const std::uint64_t position = head_ - mask_ - 1;
        if (owner != nullptr && owner->number == record.sender && !owner->ownFrames &&
            owner->cursor <= position && skippedIn(*owner, position, position + 1) == 0) {
            ++owner->ownOverwritten;
        }
    }
    record.frame = frame;
    record.sender = sender;
    record.slot = slot;
    record.micros = micros;
    // A newline before each frame: python-can's reader drops the character
    // after the last message of a read, and takes one after it as bad data.
    record.text[0] = '\n';
    const std::size_t size = socketcand::FormatFrame(record.text.data() + 1, frame, micros);
    record.textSize = static_cast<std::uint8_t>(size + 1);
    dataBytes_ += frame.remote ? 0 : frame.length;
    ++head_;
    if (watcher_) {
        watcher_(record);
    }
}

bool Bus::advance(std::int64_t nanos)
{
    if (timed()) {
        if (const std::optional<std::int64_t> due = step(nanos); due && alarm_) {
            alarm_(*due);
        }
    }
    const bool carried = head_ != woken_;
    if (!carried && !newErrors_) {
        return false;
    }
    woken_ = head_;
    newErrors_ = false;
    // By index: a node that hears of its frames may leave the bus then, and
    // the next one takes its place in the list.
    for (std::size_t i = 0; i < order_.size();) {
        const NodeId id = order_[i];
        const std::size_t nodes = order_.size();
        if (hasFramesFor(id)) {
            at(id).events->framesWaiting();
        }
        i += order_.size() == nodes ? 1 : 0;
    }
    return carried;
}

std::int64_t Bus::bitsNanos(std::uint64_t bits) const
{
    return static_cast<std::int64_t>(bits) * 1000000000 / bitrate_;
}

bool Bus::otherRate(const Node& node) const
{
    return node.bitrate != 0 && node.bitrate != bitrate_;
}

Bus::Node* Bus::byNumber(std::uint32_t number)
{
    for (const NodeId id : order_) {
        if (at(id).number == number) {
            return &at(id);
        }
    }
    return nullptr;
}

std::optional<std::int64_t> Bus::step(std::int64_t nanos)
{
    // The bus's events in time order; at one time, what ends goes before
    // what starts, so that a start sees the bus as it is then.
    enum class Kind { None, End, Expiry, Stub, Start };
    for (;;) {
        Kind kind = Kind::None;
        std::int64_t when = 0;
        Node* stub = nullptr;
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
            if (!node.disconnected || node.counters.busOff) {
                continue;
            }
            std::optional<std::int64_t> next = node.stubEnds;
            if (!next && node.sendCount != 0 && !node.inFlight) {
                next = std::max(node.suspendUntil, node.arrivals[node.sendHead]);
            }
            if (consider(next, Kind::Stub)) {
                stub = &node;
            }
        }
        if (!attempt_) {
            consider(nextStart(), Kind::Start);
        }
        if (kind == Kind::None) {
            return std::nullopt;
        }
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
    nextStart(&winnerId);
    Node* const winner = &at(winnerId);
    Attempt attempt;
    attempt.starts = when;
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
    attempt.record = Record{frame, winner->number, winnerId, 0};
    attempt.serial = winner->serial;
    attempt.senderWrongRate = otherRate(*winner);
    winner->inFlight = true;
    const bool drawn = faults_.destroys();
    if (drawn || attempt.senderWrongRate) {
        attempt.outcome = Outcome::Destroyed;
    } else {
        bool destroyed = false;
        bool acknowledged = false;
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
    attempt.ends = when + bitsNanos(attempt.outcome == Outcome::Success ? FrameBits(frame)
                                                                        : FailedBits(frame));
    attempt_ = attempt;
}

void Bus::finish()
{
    const Attempt attempt = *attempt_;
    attempt_.reset();
    const std::int64_t ends = attempt.ends;
    busyNanos_ += attempt.ends - attempt.starts;
    freeAt_ = attempt.ends;
    const auto suspend = [&](Node& node) {
        if (StateOf(node.counters) == NodeState::Passive) {
            node.suspendUntil = attempt.ends + bitsNanos(kSuspendBits);
        }
    };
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
    if (sender != nullptr && sender->counters.busOff) {
        // Sent off the bus while this frame was on the wire: it went with
        // the rest of the queue.
        for (const NodeId id : order_) {
            at(id).destroyer = false;
        }
        return;
    }
    if (attempt.outcome == Outcome::Success) {
        put(attempt.record.frame, attempt.record.sender, attempt.record.slot, ends / 1000);
    }
    for (const NodeId id : order_) {
        Node& node = at(id);
        const bool destroyer = node.destroyer;
        node.destroyer = false;
        if (&node == sender || node.disconnected || node.counters.busOff) {
            continue;
        }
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
            report(node, kErrorProtocol | kErrorBusError, {0, 0, kProtForm, 0}, ends);
        } else {
            receiveError(node, destroyer ? 8 : 1, ends);
        }
    }
    if (sender == nullptr) {
        return;
    }
    switch (attempt.outcome) {
    case Outcome::Success: {
        sender->sendHead = (sender->sendHead + 1) % kSendQueue;
        --sender->sendCount;
        ++sender->sent;
        const NodeState before = StateOf(sender->counters);
        TransmitSuccess(sender->counters);
        changed(*sender, before, true, ends);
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

void Bus::transmitError(Node& node, bool ackError, std::int64_t nanos)
{
    const NodeState before = StateOf(node.counters);
    TransmitError(node.counters, ackError);
    if (ackError) {
        report(node, kErrorAck | kErrorBusError, {0, 0, 0, kLocAck}, nanos);
    } else {
        report(node, kErrorProtocol | kErrorBusError, {0, 0, kProtBit | kProtTx, 0}, nanos);
    }
    changed(node, before, true, nanos);
}

void Bus::receiveError(Node& node, unsigned amount, std::int64_t nanos)
{
    const NodeState before = StateOf(node.counters);
    ReceiveError(node.counters, amount);
    report(node, kErrorProtocol | kErrorBusError, {0, 0, kProtForm, 0}, nanos);
    changed(node, before, false, nanos);
}

void Bus::changed(Node& node, NodeState before, bool transmitter, std::int64_t nanos)
{
    const NodeState now = StateOf(node.counters);
    if (now == before) {
        return;
    }
    switch (now) {
    case NodeState::Active:
        report(node, kErrorController, {0, kCtrlActive}, nanos);
        break;
    case NodeState::Warning:
        report(node, kErrorController, {0, transmitter ? kCtrlTxWarning : kCtrlRxWarning}, nanos);
        break;
    case NodeState::Passive:
        report(node, kErrorController, {0, transmitter ? kCtrlTxPassive : kCtrlRxPassive}, nanos);
        break;
    case NodeState::BusOff:
        goBusOff(node, nanos);
        break;
    }
}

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
    report(node, kErrorBusOff, {}, nanos);
    if (node.waitingForRoom) {
        node.waitingForRoom = false;
        node.events->roomToSend();
    }
}

void Bus::report(Node& node, std::uint32_t errorClass, std::array<std::uint8_t, 8> data,
                 std::int64_t nanos)
{
    if ((node.errorMask & errorClass) == 0) {
        return;
    }
    data[6] = Capped(node.counters.tec);
    data[7] = Capped(node.counters.rec);
    node.errors.push({errorClass | (node.errorCounters ? kErrorCounters : 0), data, nanos / 1000},
                     head_);
    node.special = true;
    newErrors_ = true;
}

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

void Bus::expire(std::int64_t nanos)
{
    faults_.expire(nanos);
    for (const NodeId id : order_) {
        Node& node = at(id);
        if (node.disconnectUntil && *node.disconnectUntil <= nanos) {
            reconnect(node);
        }
        if (const std::optional<std::int64_t> at = recoveryOf(node); at && *at <= nanos) {
            Recover(node.counters);
            updateHearing(node);
            node.restartAt.reset();
            node.suspendUntil = 0;
            report(node, kErrorRestarted, {}, nanos);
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

const char* Bus::faultsRefused() const
{
    return timed() ? nullptr : kNoBitrate;
}

const char* Bus::setErrorRate(std::uint32_t ppm, std::int64_t nanos,
                              std::optional<std::int64_t> until)
{
    if (const char* refused = faultsRefused()) {
        return refused;
    }
    if (ppm > kAllPpm) {
        return kBadRate;
    }
    step(nanos);
    faults_.setRate(ppm, until);
    return nullptr;
}

const char* Bus::setSeed(std::uint64_t seed)
{
    if (const char* refused = faultsRefused()) {
        return refused;
    }
    faults_.setSeed(seed);
    return nullptr;
}

const char* Bus::shortCircuit(std::int64_t nanos, std::optional<std::int64_t> until)
{
    if (const char* refused = faultsRefused()) {
        return refused;
    }
    step(nanos);
    faults_.startShort(until);
    return nullptr;
}

const char* Bus::disconnect(std::uint32_t number, std::int64_t nanos,
                            std::optional<std::int64_t> until)
{
    if (const char* refused = faultsRefused()) {
        return refused;
    }
    Node* const node = byNumber(number);
    if (node == nullptr) {
        return kNoSuchNode;
    }
    step(nanos);
    if (!node->disconnected) {
        node->disconnected = true;
        updateHearing(*node);
        // Its own wire starts now.
        node->suspendUntil = std::max(node->suspendUntil, nanos);
    }
    node->disconnectUntil = until;
    return nullptr;
}

const char* Bus::busOff(std::optional<std::uint32_t> number, std::int64_t nanos)
{
    if (const char* refused = faultsRefused()) {
        return refused;
    }
    Node* const node = number ? byNumber(*number) : nullptr;
    if (number && node == nullptr) {
        return kNoSuchNode;
    }
    step(nanos);
    for (const NodeId id : order_) {
        Node& each = at(id);
        if ((node == nullptr || node == &each) && !each.counters.busOff) {
            goBusOff(each, nanos);
        }
    }
    return nullptr;
}

const char* Bus::restart(std::optional<std::uint32_t> number, std::int64_t nanos)
{
    if (const char* refused = faultsRefused()) {
        return refused;
    }
    Node* const node = number ? byNumber(*number) : nullptr;
    if (number && node == nullptr) {
        return kNoSuchNode;
    }
    if (node != nullptr && !node->counters.busOff) {
        return kNotBusOff;
    }
    step(nanos);
    for (const NodeId id : order_) {
        Node& each = at(id);
        if ((node == nullptr || node == &each) && each.counters.busOff && !each.restartAt) {
            each.restartAt = nanos;
        }
    }
    return nullptr;
}

const char* Bus::clearErrorRate(std::int64_t nanos)
{
    return setErrorRate(0, nanos);
}

const char* Bus::clearShort(std::int64_t nanos)
{
    if (const char* refused = faultsRefused()) {
        return refused;
    }
    step(nanos);
    faults_.endShort(nanos);
    return nullptr;
}

const char* Bus::clearDisconnect(std::uint32_t number, std::int64_t nanos)
{
    if (const char* refused = faultsRefused()) {
        return refused;
    }
    Node* const node = byNumber(number);
    if (node == nullptr) {
        return kNoSuchNode;
    }
    step(nanos);
    if (node->disconnected) {
        reconnect(*node);
    }
    return nullptr;
}

const char* Bus::clearAll(std::int64_t nanos)
{
    if (const char* refused = clearShort(nanos)) {
        return refused;
    }
    clearErrorRate(nanos);
    for (const NodeId id : order_) {
        if (at(id).disconnected) {
            reconnect(at(id));
        }
    }
    return nullptr;
}

} // namespace bus
