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
    if (head_ != 0 || sending_ || waiting) {
        return false;
    }
    bitrate_ = bitrate;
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
    slots_[id]->events = &events;
    slots_[id]->number = number;
    order_.push_back(id);
    return id;
}

void Bus::leave(NodeId id)
{
    leaversDrops_ += dropsOf(id);
    order_.erase(std::remove(order_.begin(), order_.end(), id), order_.end());
    // A frame of the leaver's still on the wire goes on without it.
    slots_[id].reset();
}

void Bus::setReceiving(NodeId id, bool receiving, bool ownFrames)
{
    Node& node = at(id);
    if (receiving && (!node.receiving || node.ownFrames != ownFrames)) {
        node.cursor = head_;
        node.ownOverwritten = 0;
    }
    node.receiving = receiving;
    node.ownFrames = ownFrames;
}

std::uint64_t Bus::dropsOf(NodeId id) const
{
    const Node& node = at(id);
    const std::uint64_t behind = head_ - node.cursor;
    return node.dropped +
           (node.receiving && behind > mask_ + 1 ? behind - mask_ - 1 - node.ownOverwritten : 0);
}

bool Bus::hasFramesFor(NodeId id) const
{
    const Node& node = at(id);
    return node.receiving && node.cursor != head_;
}

void Bus::send(NodeId id, const Frame& frame, std::int64_t nanos)
{
    Node& node = at(id);
    if (!timed()) {
        put(frame, node.number, id, nanos / 1000);
        return;
    }
    const std::size_t end = (node.sendHead + node.sendCount) % kSendQueue;
    node.sendQueue[end] = frame;
    node.arrivals[end] = nanos;
    ++node.sendCount;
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
        Node* const owner = slots_[record.slot].get();
        if (owner != nullptr && owner->number == record.sender && !owner->ownFrames &&
            owner->cursor <= head_ - mask_ - 1) {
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
    if (head_ == woken_) {
        return false;
    }
    woken_ = head_;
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
    return true;
}

std::optional<std::int64_t> Bus::step(std::int64_t nanos)
{
    for (;;) {
        if (sending_) {
            if (sendingEnds_ > nanos) {
                return sendingEnds_;
            }
            sending_->micros = sendingEnds_ / 1000;
            put(sending_->frame, sending_->sender, sending_->slot, sending_->micros);
            freeAt_ = sendingEnds_;
            sending_.reset();
        }
        Node* winner = nullptr;
        NodeId winnerId = 0;
        for (const NodeId id : order_) {
            Node& node = at(id);
            if (node.sendCount != 0 &&
                (winner == nullptr || ArbitrationKey(node.sendQueue[node.sendHead]) <
                                          ArbitrationKey(winner->sendQueue[winner->sendHead]))) {
                winner = &node;
                winnerId = id;
            }
        }
        if (winner == nullptr) {
            return std::nullopt;
        }
        const Frame& frame = winner->sendQueue[winner->sendHead];
        const std::int64_t start = std::max(freeAt_, winner->arrivals[winner->sendHead]);
        sending_ = Record{frame, winner->number, winnerId, 0};
        sendingEnds_ = start + static_cast<std::int64_t>(FrameBits(frame)) * 1000000000 / bitrate_;
        winner->sendHead = (winner->sendHead + 1) % kSendQueue;
        --winner->sendCount;
        if (winner->waitingForRoom) {
            winner->waitingForRoom = false;
            winner->events->roomToSend();
        }
    }
}

} // namespace bus
