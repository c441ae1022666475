/*
 * Implements the counter rules declared in the header on a plain ErrorCounters value, which each
 * call updates in place.
 */
#include "bus/fault_confinement.h"

#include <algorithm>

namespace bus {

NodeState StateOf(const ErrorCounters& counters)
{
    if (counters.busOff) {
        return NodeState::BusOff;
    }
    // The larger counter decides: tec 100 and rec 20 give Warning.
    const unsigned worst = std::max(counters.tec, counters.rec);
    if (worst >= kPassiveLimit) {
        return NodeState::Passive;
    }
    return worst >= kWarningLimit ? NodeState::Warning : NodeState::Active;
}

void TransmitError(ErrorCounters& counters, bool ackError)
{
    if (counters.busOff || (ackError && StateOf(counters) == NodeState::Passive)) {
        return;
    }
    // Bus-off follows once tec passes 255: 248 plus 8 is 256, and the node is off.
    counters.tec += 8;
    counters.busOff = counters.tec > kBusOffLimit;
}

void TransmitSuccess(ErrorCounters& counters)
{
    if (!counters.busOff && counters.tec != 0) {
        --counters.tec;
    }
}

void ReceiveError(ErrorCounters& counters, unsigned amount)
{
    if (!counters.busOff) {
        counters.rec = std::min(counters.rec + amount, kReceiveCap);
    }
}

void ReceiveSuccess(ErrorCounters& counters)
{
    if (counters.busOff || counters.rec == 0) {
        return;
    }
    // Above 127, one success drops rec straight to 119, below the passive limit.
    counters.rec = counters.rec >= kPassiveLimit ? 119 : counters.rec - 1;
}

void Recover(ErrorCounters& counters)
{
    counters = ErrorCounters{};
}

} // namespace bus
