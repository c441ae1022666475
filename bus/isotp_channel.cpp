/*
 * Runs one ISO-TP channel as two state machines that share an outbox. Sending takes messages from
 * queue_ through Idle, WaitFlowControl and SendConsecutive. Receiving assembles at most one
 * message into rx_ while receiving_ is set. receive() feeds in bus frames, and poll() applies
 * time-outs; both end in pump(), which advances sending. Frames go out through emit() into
 * outbox_, which flush() hands to the sink in order. A frame the sink refuses stops all later
 * output until it goes.
 */
#include "bus/isotp_channel.h"

#include <algorithm>

namespace bus {
namespace {

using namespace socketcand;

// The protocol control information's kinds, the high nibble of its first
// byte.
constexpr std::uint8_t kSingle = 0x0;
// The kind sits in the high nibble of the PCI byte; the low nibble carries a length, a sequence
// number or a flow status.
constexpr std::uint8_t kFirst = 0x1;
constexpr std::uint8_t kConsecutive = 0x2;
constexpr std::uint8_t kFlowControl = 0x3;

// Flow status.
constexpr std::uint8_t kContinue = 0x0;
constexpr std::uint8_t kWait = 0x1;
constexpr std::uint8_t kOverflow = 0x2;

} // namespace

IsotpChannel::IsotpChannel(const IsotpConfig& config, IsotpSink& sink)
    : config_(config), sink_(sink), address_((config.flags & kIsotpExtendAddr) != 0 ? 1 : 0)
{
}

// Bytes 0 to 0x7F are milliseconds, and 0xF1 to 0xF9 are hundreds of microseconds: 0xF3 gives
// 300,000 ns.
std::int64_t IsotpChannel::StminNanos(std::uint8_t stmin)
{
    if (stmin <= 0x7F) {
        return std::int64_t{stmin} * 1'000'000;
    }
    if (stmin >= 0xF1 && stmin <= 0xF9) {
        return std::int64_t{stmin - 0xF0} * 100'000;
    }
    return std::int64_t{0x7F} * 1'000'000;
}

const char* IsotpChannel::send(const std::uint8_t* data, std::size_t length, std::int64_t now)
{
    if ((config_.flags & kIsotpListenMode) != 0) {
        return "listen mode sends nothing";
    }
    if (length == 0 || length > kMaxPdu) {
        return "a message has 1 to 4095 bytes";
    }
    // The message under way stays at the front until it is done.
    const std::size_t waiting = queue_.size() - (tx_ == Tx::Idle ? 0 : 1);
    // The message under way is not counted, so at most 16 wait behind it.
    if (waiting >= kMaxQueued) {
        return "send queue full (16 messages waiting), message refused";
    }
    queue_.emplace_back(data, data + length);
    pump(now);
    return nullptr;
}

bool IsotpChannel::idle() const
{
    // A frame waiting in the outbox also keeps the channel busy.
    return queue_.empty() && tx_ == Tx::Idle && !receiving_ && outboxCount_ == 0;
}

std::optional<std::int64_t> IsotpChannel::deadline() const
{
    // The earliest of the reception time-out and the sending time, or none when neither applies.
    std::optional<std::int64_t> due;
    const auto consider = [&due](std::int64_t at) { due = due ? std::min(*due, at) : at; };
    if (receiving_) {
        consider(rxDeadline_);
    }
    // A frame waiting for room goes when the sink has room again, which
    // the caller knows; counting its pace here would only spin.
    if (tx_ == Tx::WaitFlowControl || (tx_ == Tx::SendConsecutive && outboxCount_ == 0)) {
        consider(txDue_);
    }
    return due;
}

void IsotpChannel::poll(std::int64_t now)
{
    // Time-outs come before pump(), so a dropped message lets the next one start in the same call.
    if (receiving_ && now >= rxDeadline_) {
        abortReception("no consecutive frame within 1 s (N_Cr), message from the peer lost");
    }
    if (tx_ == Tx::WaitFlowControl && now >= txDue_) {
        dropMessage("no flow control within 1 s (N_Bs), message dropped");
    }
    pump(now);
}

bool IsotpChannel::flush()
{
    std::size_t sent = 0;
    // Frames go in order and stop at the first refusal; the rest move to the front, so their order
    // is kept.
    while (sent < outboxCount_ && sink_.sendFrame(outbox_[sent])) {
        ++sent;
    }
    std::move(outbox_.begin() + static_cast<std::ptrdiff_t>(sent),
              outbox_.begin() + static_cast<std::ptrdiff_t>(outboxCount_), outbox_.begin());
    outboxCount_ -= sent;
    return outboxCount_ == 0;
}

void IsotpChannel::emit(const Frame& frame)
{
    // The outbox has two slots; pump() makes no data frame while one waits, and sendFlowControl
    // removes a stale flow control first, so at most one frame of each direction is ever here.
    outbox_[outboxCount_++] = frame;
    flush();
}

void IsotpChannel::pump(std::int64_t now)
{
    // A frame still waiting for room goes first: nothing may overtake it.
    if (!flush()) {
        return;
    }
    for (;;) {
        bool progressed = false;
        if (tx_ == Tx::Idle && !queue_.empty()) {
            // Half duplex: one direction at a time.
            if ((config_.flags & kIsotpHalfDuplex) != 0 && receiving_) {
                return;
            }
            startMessage(now);
            progressed = true;
        } else if (tx_ == Tx::SendConsecutive && now >= txDue_) {
            sendConsecutive(now);
            progressed = true;
        }
        // Stops once a frame is left waiting, so nothing is built behind a frame the sink refused.
        if (!progressed || outboxCount_ != 0) {
            return;
        }
    }
}

// A frame with the address byte (if any) in place and `payload` bytes of
// protocol control information and data to follow; padded when so
// configured.
Frame IsotpChannel::frameOf(std::size_t payload) const
{
    Frame frame;
    frame.id = config_.txId;
    frame.extended = config_.txExtended;
    // With padding, every frame is 8 bytes whatever its content.
    frame.length = static_cast<std::uint8_t>(address_ + payload);
    if ((config_.flags & kIsotpTxPadding) != 0) {
        frame.data.fill(config_.txPad);
        frame.length = 8;
    }
    if (address_ != 0) {
        frame.data[0] = config_.extAddr;
    }
    return frame;
}

void IsotpChannel::startMessage(std::int64_t now)
{
    const std::vector<std::uint8_t>& message = queue_.front();
    // 7 bytes fit in a single frame, or 6 with the address byte.
    const std::size_t single = 7 - address_;
    if (message.size() <= single) {
        Frame frame = frameOf(1 + message.size());
        frame.data[address_] = static_cast<std::uint8_t>(kSingle << 4 | message.size());
        std::copy(message.begin(), message.end(), frame.data.begin() + address_ + 1);
        queue_.pop_front();
        emit(frame);
        return;
    }
    Frame frame = frameOf(8 - address_);
    // The 12-bit length is split between the low nibble and the next byte: 300 bytes gives 0x11
    // 0x2C.
    frame.data[address_] = static_cast<std::uint8_t>(kFirst << 4 | message.size() >> 8);
    frame.data[address_ + 1] = static_cast<std::uint8_t>(message.size() & 0xFF);
    // A first frame carries 6 data bytes, or 5 with the address byte; consecutive frames then
    // count from sequence 1.
    const std::size_t first = 6 - address_;
    std::copy_n(message.begin(), first, frame.data.begin() + address_ + 2);
    txOffset_ = first;
    txSequence_ = 1;
    tx_ = Tx::WaitFlowControl;
    txDue_ = now + kTimeoutNanos;
    waitFrames_ = 0;
    emit(frame);
}

void IsotpChannel::sendConsecutive(std::int64_t now)
{
    const std::vector<std::uint8_t>& message = queue_.front();
    const std::size_t room = 7 - address_;
    const std::size_t bytes = std::min(room, message.size() - txOffset_);
    Frame frame = frameOf(1 + bytes);
    frame.data[address_] = static_cast<std::uint8_t>(kConsecutive << 4 | txSequence_);
    std::copy_n(message.begin() + static_cast<std::ptrdiff_t>(txOffset_), bytes,
                frame.data.begin() + address_ + 1);
    txOffset_ += bytes;
    // The sequence runs 1 to 15, then wraps to 0.
    txSequence_ = static_cast<std::uint8_t>((txSequence_ + 1) & 0xF);
    if (txOffset_ == message.size()) {
        queue_.pop_front();
        tx_ = Tx::Idle;
    } else if (txBlockSize_ != 0 && ++txInBlock_ == txBlockSize_) {
        tx_ = Tx::WaitFlowControl;
        txDue_ = now + kTimeoutNanos;
        waitFrames_ = 0;
    } else {
        txDue_ = now + txStmin_;
    }
    emit(frame);
}

void IsotpChannel::dropMessage(const char* error)
{
    // Drops the message under way, which is always the front of the queue.
    queue_.pop_front();
    tx_ = Tx::Idle;
    sink_.report(error);
}

bool IsotpChannel::paddingBad(const Frame& frame, std::size_t used) const
{
    if ((config_.flags & kIsotpRxPadding) == 0) {
        // Without a pad byte to expect, a length check asks for frames as
        // short as their content.
        return (config_.flags & kIsotpChkPadLen) != 0 && frame.length > used;
    }
    // With a pad byte expected, a length check asks for full 8-byte frames.
    if ((config_.flags & kIsotpChkPadLen) != 0 && frame.length != 8) {
        return true;
    }
    if ((config_.flags & kIsotpChkPadData) != 0) {
        for (std::size_t i = used; i < frame.length; ++i) {
            if (frame.data[i] != config_.rxPad) {
                return true;
            }
        }
    }
    return false;
}

void IsotpChannel::receive(const Frame& frame, std::int64_t micros, std::int64_t now)
{
    // A frame must have at least its PCI byte after any address byte.
    if (frame.remote || frame.id != config_.rxId || frame.extended != config_.rxExtended ||
        frame.length <= address_) {
        return;
    }
    if (address_ != 0) {
        const std::uint8_t expected =
            (config_.flags & kIsotpRxExtAddr) != 0 ? config_.rxExtAddr : config_.extAddr;
        if (frame.data[0] != expected) {
            return;
        }
    }
    const std::size_t at = address_;
    const std::uint8_t kind = frame.data[at] >> 4;
    const bool halfDuplex = (config_.flags & kIsotpHalfDuplex) != 0;
    if (kind == kFlowControl) {
        // In half duplex, a flow control that arrives while this side receives is ignored.
        if (!(halfDuplex && receiving_)) {
            takeFlowControl(frame, at, now);
        }
    } else if (halfDuplex && tx_ != Tx::Idle) {
        // Half duplex: while this side sends, the peer's data is dropped,
        // as Linux does.
    } else if (kind == kSingle) {
        takeSingle(frame, at, micros);
    } else if (kind == kFirst) {
        takeFirst(frame, at, now);
    } else if (kind == kConsecutive) {
        takeConsecutive(frame, at, micros, now);
    }
    pump(now);
}

void IsotpChannel::takeFlowControl(const Frame& frame, std::size_t at, std::int64_t now)
{
    if (tx_ != Tx::WaitFlowControl) {
        return; // not asked for: not ours to act on
    }
    // A flow control needs three bytes: status, block size and STmin.
    if (frame.length < at + 3 || paddingBad(frame, at + 3)) {
        dropMessage("bad flow control from the peer, message dropped");
        return;
    }
    switch (frame.data[at] & 0xF) {
    case kContinue:
        txBlockSize_ = frame.data[at + 1];
        txInBlock_ = 0;
        // With the force flag, this side's own STmin replaces the peer's.
        txStmin_ = StminNanos((config_.flags & kIsotpForceTxStmin) != 0 ? config_.stmin
                                                                        : frame.data[at + 2]);
        tx_ = Tx::SendConsecutive;
        txDue_ = now; // the block's first frame goes at once
        break;
    case kWait:
        ++waitFrames_;
        // A WFTMAX of 0 sets no limit; each wait frame gives the peer another full time-out.
        if (config_.wftmax != 0 && waitFrames_ > config_.wftmax) {
            dropMessage("more wait frames than WFTMAX, message dropped");
        } else {
            txDue_ = now + kTimeoutNanos;
        }
        break;
    case kOverflow:
        dropMessage("the peer has no room for the message (flow control overflow), message "
                    "dropped");
        break;
    default:
        dropMessage("bad flow control from the peer, message dropped");
        break;
    }
}

void IsotpChannel::abortReception(const char* error)
{
    receiving_ = false;
    sink_.report(error);
}

void IsotpChannel::takeSingle(const Frame& frame, std::size_t at, std::int64_t micros)
{
    const std::size_t length = frame.data[at] & 0xF;
    // A length of 0, or more than fits, is not a classic-CAN single frame, and so is ignored
    // without a report.
    if (length == 0 || length > 7 - at || frame.length < at + 1 + length) {
        return; // no single frame of classic CAN
    }
    if (paddingBad(frame, at + 1 + length)) {
        sink_.report("frame with bad padding from the peer dropped");
        return;
    }
    if (receiving_) {
        abortReception("message from the peer cut short by a new one, lost");
    }
    sink_.deliver(frame.data.data() + at + 1, length, micros);
}

void IsotpChannel::takeFirst(const Frame& frame, std::size_t at, std::int64_t now)
{
    // Only a full 8-byte frame counts as a first frame.
    if (frame.length != 8) {
        return;
    }
    const std::size_t length = std::size_t{frame.data[at] & 0xFu} << 8 | frame.data[at + 1];
    if (length == 0) {
        // The escape for messages beyond 4095 bytes: no room for one.
        if (receiving_) {
            abortReception("message from the peer cut short by a new one, lost");
        }
        sink_.report("the peer sends a message longer than 4095 bytes, refused");
        // The overflow answer tells the peer to stop.
        sendFlowControl(kOverflow);
        return;
    }
    if (length <= 7 - at) {
        return; // would have been a single frame
    }
    if (receiving_) {
        abortReception("message from the peer cut short by a new one, lost");
    }
    const std::size_t first = 6 - at;
    // rx_ holds kMaxPdu bytes, and the length is at most 4095, so the copies here and in
    // takeConsecutive stay in range.
    std::copy_n(frame.data.begin() + at + 2, first, rx_.begin());
    rxLength_ = length;
    rxOffset_ = first;
    rxSequence_ = 1;
    rxInBlock_ = 0;
    receiving_ = true;
    rxDeadline_ = now + kTimeoutNanos;
    lastConsecutive_.reset();
    sendFlowControl(kContinue);
}

void IsotpChannel::takeConsecutive(const Frame& frame, std::size_t at, std::int64_t micros,
                                   std::int64_t now)
{
    if (!receiving_) {
        return;
    }
    // The first consecutive frame after a first frame is never checked, since lastConsecutive_ was
    // reset.
    if ((config_.flags & kIsotpForceRxStmin) != 0 && lastConsecutive_ &&
        now - *lastConsecutive_ < StminNanos(config_.stmin)) {
        return; // sooner than this side asked for: dropped, as Linux does
    }
    if ((frame.data[at] & 0xF) != rxSequence_) {
        abortReception("wrong sequence number from the peer, message lost");
        return;
    }
    // The last frame may carry fewer bytes: 300 bytes with normal addressing leaves 6 after 42
    // frames of 7.
    const std::size_t bytes = std::min(7 - at, rxLength_ - rxOffset_);
    if (frame.length < at + 1 + bytes) {
        abortReception("consecutive frame too short, message from the peer lost");
        return;
    }
    if (paddingBad(frame, at + 1 + bytes)) {
        abortReception("frame with bad padding from the peer, message lost");
        return;
    }
    std::copy_n(frame.data.begin() + static_cast<std::ptrdiff_t>(at + 1), bytes,
                rx_.begin() + static_cast<std::ptrdiff_t>(rxOffset_));
    rxOffset_ += bytes;
    lastConsecutive_ = now;
    if (rxOffset_ == rxLength_) {
        receiving_ = false;
        sink_.deliver(rx_.data(), rxLength_, micros);
        return;
    }
    rxSequence_ = static_cast<std::uint8_t>((rxSequence_ + 1) & 0xF);
    rxDeadline_ = now + kTimeoutNanos;
    // After each block of this side's block size, another flow control lets the peer go on.
    if (config_.blockSize != 0 && ++rxInBlock_ == config_.blockSize) {
        rxInBlock_ = 0;
        sendFlowControl(kContinue);
    }
}

void IsotpChannel::sendFlowControl(std::uint8_t status)
{
    // In listen mode no flow control is sent.
    if ((config_.flags & kIsotpListenMode) != 0) {
        return; // listening only: the real receiver answers
    }
    // A flow control still waiting for room answers a reception that a new
    // first frame has ended: the new one replaces it.
    const auto stale = std::remove_if(
        outbox_.begin(), outbox_.begin() + static_cast<std::ptrdiff_t>(outboxCount_),
        [this](const Frame& waiting) { return waiting.data[address_] >> 4 == kFlowControl; });
    // remove_if keeps the order of the frames that stay.
    outboxCount_ = static_cast<std::size_t>(stale - outbox_.begin());
    Frame frame = frameOf(3);
    frame.data[address_] = static_cast<std::uint8_t>(kFlowControl << 4 | status);
    frame.data[address_ + 1] = config_.blockSize;
    frame.data[address_ + 2] = config_.stmin;
    emit(frame);
}

} // namespace bus
