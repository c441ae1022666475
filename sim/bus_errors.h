// What a CAN controller on a socketcand bus tells its driver about the bus:
// SocketCAN error frames ("< error CLASS T [DATA] >", linux/can/error.h's
// classes and bits) read as the driver's events. Bus and acknowledgement
// errors are error frames (tag received, error flag); changes of the
// controller's state (warning, passive, bus-off, restarted, back to active)
// are chip-state events carrying the state and the error counters.
#pragma once

#include "socketcand/error_frame.h"
#include "src/vcand32/vcand32_records.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace sim {

// The events one error frame becomes: an error event first when it reports
// a fault on the bus (or lost frames), then a chip-state event when it
// reports the controller's state.
struct BusErrorEvents {
    std::array<morvantis::DriverEvent, 2> events{};
    std::size_t count = 0;
};

// `data` is null for an error frame without its data bytes, as a server
// sends them to a client that did not ask for counters. Such a controller
// error is the daemon's report of frames it lost for the node: an error
// event with the overrun flag, as it always was.
BusErrorEvents ErrorFrameEvents(std::uint32_t errorClass, const std::uint8_t* data);

// The controller state a chip-state event reports; 0 for any other event.
std::uint8_t ChipState(const morvantis::DriverEvent& event);

} // namespace sim
