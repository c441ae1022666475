#include "bus/bus.h"

#include <algorithm>
#include <bit>

namespace bus {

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

std::uint64_t Bus::lostBehind(const Node& node) const
{
    if (head_ - node.cursor <= mask_ + 1) {
        return 0;
    }
    const std::uint64_t gone = head_ - mask_ - 1;
    return gone - node.cursor - node.ownOverwritten - skippedIn(node, node.cursor, gone);
}

bool Bus::catchUp(Node& node)
{
    if (head_ - node.cursor <= mask_ + 1) {
        return false;
    }
    const std::uint64_t lost = lostBehind(node);
    node.dropped += lost;
    node.cursor = head_ - mask_ - 1;
    node.ownOverwritten = 0;
    return lost != 0;
}

std::uint64_t Bus::dropsOf(NodeId id) const
{
    const Node& node = at(id);
    return node.dropped + (node.receiving ? lostBehind(node) : 0);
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

bool Bus::otherRate(const Node& node) const
{
    return node.bitrate != 0 && node.bitrate != bitrate_;
}

} // namespace bus
