/*
 * Turns one SocketCAN error frame, given as its class bits and optional eight data bytes, into at
 * most two driver events for the simulated controller. The first is an error event for bus faults
 * or lost frames, and the second is a chip-state event when a state is reported. ReportedState
 * picks that state. ChipState later reads it back out of a generic event, which lets a caller
 * follow whether the node is bus-off. The chip-state event is built as its own type and copied
 * byte for byte into a DriverEvent slot.
 */
#include "sim/bus_errors.h"

#include <cstring>

namespace sim {
namespace {

using morvantis::ChipStateEvent;
using morvantis::DriverEvent;
using namespace socketcand;

// The Rx and Tx bits are tested together, so either direction alone is enough.
constexpr std::uint8_t kControllerOverflow = kControllerRxOverflow | kControllerTxOverflow;
constexpr std::uint8_t kControllerWarning = kControllerRxWarning | kControllerTxWarning;
constexpr std::uint8_t kControllerPassive = kControllerRxPassive | kControllerTxPassive;

// The state the frame reports, 0 when it reports none. Bus-off outweighs
// the rest: a controller that is off sends nothing until it is restarted.
std::uint8_t ReportedState(std::uint32_t errorClass, const std::uint8_t* data)
{
    if ((errorClass & kErrorClassBusOff) != 0) {
        return morvantis::kChipStateBusOff;
    }
    if ((errorClass & kErrorClassController) != 0 && data != nullptr) {
        // Checked from worst to best, so a byte that has both the passive and the warning bits
        // reports passive.
        if ((data[1] & kControllerPassive) != 0) {
            return morvantis::kChipStatePassive;
        }
        if ((data[1] & kControllerWarning) != 0) {
            return morvantis::kChipStateWarning;
        }
        if ((data[1] & kControllerActive) != 0) {
            return morvantis::kChipStateActive;
        }
    }
    // With no state in the data, a restart still reports active. Otherwise 0 means no chip-state
    // event is made.
    return (errorClass & kErrorClassRestarted) != 0 ? morvantis::kChipStateActive : 0;
}

} // namespace

BusErrorEvents ErrorFrameEvents(std::uint32_t errorClass, const std::uint8_t* data)
{
    BusErrorEvents out;
    const std::uint32_t classes = errorClass & kErrorMaskAll;
    // A controller error without data counts as lost frames. With data, only an Rx or Tx overflow
    // bit counts.
    const bool lostFrames = (classes & kErrorClassController) != 0 &&
                            (data == nullptr || (data[1] & kControllerOverflow) != 0);
    // Removing the classes that only report state or counters leaves the bus faults that call for
    // an error event.
    const std::uint32_t faults = classes & ~(kErrorClassController | kErrorClassBusOff |
                                             kErrorClassRestarted | kErrorClassCounters);
    if (faults != 0 || lostFrames) {
        // Each branch adds at most one event, so count never exceeds the array's two slots.
        DriverEvent& event = out.events[out.count++];
        event.tag = morvantis::kEventReceived;
        event.id = classes;
        event.flags = morvantis::kFlagError | (lostFrames ? morvantis::kFlagOverrun : 0);
        if (data != nullptr) {
            // Without data, length and bytes stay zero from the value-initialised array.
            event.length = 8;
            std::memcpy(event.data, data, sizeof event.data);
        }
    }
    const std::uint8_t state = ReportedState(classes, data);
    if (state != 0) {
        ChipStateEvent chip{};
        chip.tag = morvantis::kEventChipState;
        chip.state = state;
        if (data != nullptr) {
            chip.transmitErrors = data[kErrorDataTec];
            chip.receiveErrors = data[kErrorDataRec];
        }
        // The chip-state layout is a different type laid over a DriverEvent slot, so it is copied
        // in bytes rather than assigned.
        std::memcpy(&out.events[out.count++], &chip, sizeof chip);
    }
    return out;
}

std::uint8_t ChipState(const DriverEvent& event)
{
    if (event.tag != morvantis::kEventChipState) {
        return 0;
    }
    ChipStateEvent chip;
    // This reverses the copy in ErrorFrameEvents, reading the event's bytes as a ChipStateEvent
    // once its tag marks it as one.
    std::memcpy(&chip, &event, sizeof chip);
    return chip.state;
}

} // namespace sim
