// A connection in ISO-TP mode: its "< isotpconf >" and "< sendpdu >", the
// channel they configure and feed, and the "< pdu >" and "< error >"
// messages that go back. The connection hands it the client's messages
// (after echo and the mode switches, which it answers itself), the bus's
// frames and the clock; the mode hands back frames for the bus, answers to
// the client's messages (in order with the connection's own), and the
// messages and errors that arrive in their own time, never more of those
// than kMaxOutput.
#pragma once

#include "bus/isotp_channel.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace bus {

class IsotpMode : private IsotpSink {
public:
    // What the connection does for the mode.
    class Link {
    public:
        virtual ~Link() = default;
        // Puts a frame on the bus; false when the connection's send queue
        // is full: it calls poll() once there is room.
        virtual bool putFrame(const Frame& frame) = 0;
        // Turns a client message away with "< error REASON >"; REASON at
        // most kMaxError characters.
        virtual void answerError(const char* reason) = 0;
    };

    // Text waiting for the client at most; the room hasRoom() asks for.
    static constexpr std::size_t kMaxOutput = 64 * 1024;
    static constexpr std::size_t kMaxError = 80;

    explicit IsotpMode(Link& link) : link_(link) {}

    // A client message in this mode.
    void handle(std::string_view body, std::int64_t now);
    // A frame the bus carried from another node, at bus time `micros`.
    void frame(const Frame& frame, std::int64_t micros, std::int64_t now);
    // Time-outs and frames that are due; frames that found no room before.
    void poll(std::int64_t now);
    // When poll() is next due, if ever.
    std::optional<std::int64_t> deadline() const;

    // Whether the answers to one more client message or bus frame fit: the
    // connection takes neither while they would not.
    bool hasRoom() const { return text_.size() - given_ + kReserve <= kMaxOutput; }
    // Moves whole messages of the waiting text to `out`, as many as fit in
    // `room`; returns the number of bytes written.
    std::size_t give(char* out, std::size_t room);

    // The connection fell behind the bus and lost frames: said as raw mode
    // says it, "< error 004 SECS.USECS >".
    void lostFrames(std::int64_t micros);

    // The connection leaves ISO-TP mode: the channel and its configuration
    // go. Returns what was lost with them, for "< error ... >" in answer to
    // the switch, or nullptr.
    const char* leave();

private:
    // One message of the longest kind and the errors one event may cause.
    static constexpr std::size_t kReserve = socketcand::kMaxIsotpMessage + 4 * kMaxError;

    bool sendFrame(const Frame& frame) override { return link_.putFrame(frame); }
    void deliver(const std::uint8_t* data, std::size_t length, std::int64_t micros) override;
    void report(const char* error) override;
    void sendPdu(std::string_view body, std::int64_t now);

    Link& link_;
    std::unique_ptr<IsotpChannel> channel_; // once configured
    std::string text_;
    std::size_t given_ = 0;
    char lost_[kMaxError] = {};
};

} // namespace bus
