// Raw mode, socketcand's frame-by-frame mode: every frame of the bus but the
// client's own reaches the client as "< frame ... >", stamped when the bus
// carried it, and each "< send >" puts a frame on the bus. A client that
// asked for error frames ("< errors MASK >", serve --error-mask) gets those
// its node saw as "< error CLASS SECS.USECS >" among the frames, in bus
// order, with their data bytes when it asked for the counters.
//
// A protocol mode is a unit of its own that the connection hands the
// messages it does not answer itself, and that fills the client's batches
// with what the mode delivers.
#pragma once

#include "bus/bus.h"
#include "socketcand/protocol.h"

#include <cstddef>
#include <cstdint>

namespace bus {

class RawMode {
public:
    RawMode(Bus& bus, Bus::NodeId node) : bus_(bus), node_(node) {}

    // Starts or stops delivering the bus's frames; with `ownFrames` (a
    // controller in loopback mode) the client's own too.
    void enter(bool ownFrames) { bus_.setReceiving(node_, true, ownFrames); }
    void exit() { bus_.setReceiving(node_, false); }
    // Remote frames reach only a client that asked for this daemon's
    // extensions: a plain socketcand client never sees a message it does
    // not know.
    void withExtensions() { extensions_ = true; }

    // A message of this mode, received at `nanos`: Sent, Refused (the
    // node is bus-off: the frame is lost, counted in its drops), or
    // NotMine if the mode has no such message.
    enum class Outcome { Sent, Refused, NotMine };
    Outcome handle(const socketcand::ClientMessage& message, std::int64_t nanos);
    // The client asked for error frames with their data bytes.
    void withCounters(bool counters) { counters_ = counters; }

    // Writes a pending overflow report and then as many waiting frames as
    // fit in `room` bytes, which has room for the report and at least one
    // frame; returns the number of bytes written.
    std::size_t give(char* out, std::size_t room);

    // Room give() needs at the least.
    static constexpr std::size_t kMinRoom =
        socketcand::kMaxFormatted + 1 + socketcand::kMaxFormattedFrame + 1;
    // The most a frame or an error frame takes, its newline included.
    static constexpr std::size_t kMaxItem = socketcand::kMaxFormattedFrame + 1;

private:
    Bus& bus_;
    Bus::NodeId node_;
    bool extensions_ = false;
    bool counters_ = false;
};

inline constexpr const char* kBusOff = "bus-off: the frame is not sent";

} // namespace bus
