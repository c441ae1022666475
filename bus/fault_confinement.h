// A CAN controller's error counters and the state they put it in, as ISO
// 11898-1 has every node keep them: what each kind of error or success does
// to the transmit (TEC) and receive (REC) counters, and the limits that
// make a node warn, go error-passive, or leave the bus.
#pragma once

#include <cstdint>

namespace bus {

enum class NodeState : std::uint8_t { Active, Warning, Passive, BusOff };

inline constexpr unsigned kWarningLimit = 96;
inline constexpr unsigned kPassiveLimit = 128;
// A transmit counter above this takes the node off the bus.
inline constexpr unsigned kBusOffLimit = 255;
// The receive counter goes no higher: receive errors alone never take a
// node off the bus.
inline constexpr unsigned kReceiveCap = 255;
// A node back from bus-off has seen 128 times 11 recessive bits.
inline constexpr unsigned kRecoveryBits = 128 * 11;
// An error-passive transmitter waits this long after its transmission
// before it may start the next, so that active nodes get the bus first.
inline constexpr unsigned kSuspendBits = 8;

struct ErrorCounters {
    unsigned tec = 0;
    unsigned rec = 0;
    bool busOff = false;

    bool operator==(const ErrorCounters&) const = default;
};

NodeState StateOf(const ErrorCounters& counters);

// A node is error-active (it sends active error flags, and so destroys a
// frame it finds wrong) while both counters are below the passive limit.
inline bool ErrorActive(const ErrorCounters& counters)
{
    return !counters.busOff && counters.tec < kPassiveLimit && counters.rec < kPassiveLimit;
}

// The transmitter's frame failed: +8, except an acknowledgement error of an
// error-passive transmitter, which counts nothing (a lone passive node
// retries without going bus-off). Past the bus-off limit the node is off.
void TransmitError(ErrorCounters& counters, bool ackError);
// The transmitter's frame went through: -1.
void TransmitSuccess(ErrorCounters& counters);
// A receiver found an error: +1, or +8 for the one whose error flag was the
// first (a node at another bitrate that destroys the frame). Capped.
void ReceiveError(ErrorCounters& counters, unsigned amount);
// A receiver took a frame: -1, or from above 127 back to 119.
void ReceiveSuccess(ErrorCounters& counters);
// Back from bus-off: both counters start again at zero.
void Recover(ErrorCounters& counters);

} // namespace bus
