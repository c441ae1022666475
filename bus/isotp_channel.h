// One ISO-TP channel (ISO 15765-2) as a node in ISO-TP mode holds it:
// messages of up to 4095 bytes cut into single, first and consecutive
// frames, flow control with block size and STmin, wait frames, and the
// N_Bs and N_Cr time-outs. Frames come in and go out through calls, time
// is whatever clock the caller passes in: no sockets, no timers, so every
// path can be driven frame by frame.
#pragma once

#include "notation/frame.h"
#include "socketcand/isotp.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace bus {

using notation::Frame;

// Where a channel's output goes. Its calls must not call the channel back:
// a frame reaches the peer, and the peer's answer this channel, later.
class IsotpSink {
public:
    virtual ~IsotpSink() = default;
    // Puts a frame on the bus. False when there is no room now: the channel
    // keeps the frame and offers it again at its next poll().
    virtual bool sendFrame(const Frame& frame) = 0;
    // A whole message from the peer, `micros` the bus time of its last
    // frame.
    virtual void deliver(const std::uint8_t* data, std::size_t length, std::int64_t micros) = 0;
    // A message that was lost, and why (text for "< error ... >").
    virtual void report(const char* error) = 0;
};

class IsotpChannel {
public:
    // Messages waiting behind the one being sent.
    static constexpr std::size_t kMaxQueued = 16;
    // N_Bs (a sender's wait for flow control) and N_Cr (a receiver's wait
    // for the next consecutive frame), as Linux has them.
    static constexpr std::int64_t kTimeoutNanos = 1'000'000'000;

    IsotpChannel(const socketcand::IsotpConfig& config, IsotpSink& sink);

    // Queues a message of 1 to 4095 bytes. Returns nullptr, or why it is
    // refused (listen mode, the queue full).
    const char* send(const std::uint8_t* data, std::size_t length, std::int64_t now);
    // A frame seen on the bus at bus time `micros`; the channel takes
    // those of its receive identifier (and address) and ignores the rest.
    void receive(const Frame& frame, std::int64_t micros, std::int64_t now);
    // Does what is due by `now`: time-outs, consecutive frames whose STmin
    // has passed, frames the sink had no room for.
    void poll(std::int64_t now);
    // When poll() next has something to do, if ever.
    std::optional<std::int64_t> deadline() const;

    // Nothing queued, nothing being sent or received.
    bool idle() const;
    // Messages accepted and not yet wholly on the bus.
    std::size_t unsent() const { return queue_.size(); }

    // The wait an STmin byte asks for, in nanoseconds; reserved values ask
    // for the longest, 127 ms.
    static std::int64_t StminNanos(std::uint8_t stmin);

private:
    enum class Tx { Idle, WaitFlowControl, SendConsecutive };

    void pump(std::int64_t now);
    void emit(const Frame& frame);
    bool flush();
    Frame frameOf(std::size_t payload) const;
    void finish(std::size_t bytes);
    void startMessage(std::int64_t now);
    void sendConsecutive(std::int64_t now);
    void dropMessage(const char* error);
    void takeFlowControl(const Frame& frame, std::size_t at, std::int64_t now);
    void takeSingle(const Frame& frame, std::size_t at, std::int64_t micros);
    void takeFirst(const Frame& frame, std::size_t at, std::int64_t now);
    void takeConsecutive(const Frame& frame, std::size_t at, std::int64_t micros, std::int64_t now);
    void sendFlowControl(std::uint8_t status);
    bool paddingBad(const Frame& frame, std::size_t used) const;
    void abortReception(const char* error);

    socketcand::IsotpConfig config_;
    IsotpSink& sink_;
    std::size_t address_; // 1 with extended addressing: the byte before the PCI

    // Frames the sink had no room for: at most one of each direction.
    std::array<Frame, 2> outbox_{};
    std::size_t outboxCount_ = 0;

    // Sending: the message under way first.
    std::deque<std::vector<std::uint8_t>> queue_;
    Tx tx_ = Tx::Idle;
    std::size_t txOffset_ = 0;
    std::uint8_t txSequence_ = 0;
    std::uint8_t txBlockSize_ = 0;
    std::size_t txInBlock_ = 0;
    std::int64_t txStmin_ = 0;
    std::int64_t txDue_ = 0; // the flow control's deadline, or the next frame's time
    std::size_t waitFrames_ = 0;

    // Receiving: one message at most.
    bool receiving_ = false;
    std::array<std::uint8_t, socketcand::kMaxPdu> rx_{};
    std::size_t rxLength_ = 0;
    std::size_t rxOffset_ = 0;
    std::uint8_t rxSequence_ = 0;
    std::size_t rxInBlock_ = 0;
    std::int64_t rxDeadline_ = 0;
    std::optional<std::int64_t> lastConsecutive_;
};

} // namespace bus
