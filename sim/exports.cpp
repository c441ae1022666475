// The twelve driver operations and the bus controls, as the simulated
// VCAND32.DLL exports them (and as native tests link them).
#define SIM_BUILDING
#include "sim/sim_bus.h"
#include "sim/sim_control.h"

#if !defined(_WIN32)
#include "src/vcand32/vcand32.h" // the natively linked operations must match it
#endif

#include <atomic>
#include <cstring>

using morvantis::AcceptanceFilter;
using morvantis::DriverEvent;

namespace {

// Set by a control, read by every operation's result: atomic, like the
// bus's lock, so that controls may come from any thread.
std::atomic<std::uint32_t> highBits{0};

#if defined(_WIN32)
// A driver may leave anything in the upper half of the result register;
// only the low 16 bits are the status. The DLL shows that when asked to.
using Result = std::uint32_t;
// The status is widened with the value from simSetResultHighBits in the upper half: high bits
// 0x0001 and status 0 give 0x00010000. A caller has to mask to the low 16 bits to read the status.
Result result(morvantis::NcdStatus status)
{
    return (highBits.load(std::memory_order_relaxed) << 16) | status;
}
#else
using Result = morvantis::NcdStatus;
// Native builds return the status unchanged, so simSetResultHighBits has no visible effect there.
Result result(morvantis::NcdStatus status)
{
    return status;
}
#endif

} // namespace

extern "C" {

// SIM_API: the operations stay visible where everything else is hidden.
SIM_API Result NCD_CALL ncdOpenDriver()
{
    // Every status-returning operation forwards to the one bus from sim::TheBus and passes its
    // status through result, so the high bits apply to all of them.
    return result(sim::TheBus().openDriver());
}

SIM_API Result NCD_CALL ncdCloseDriver()
{
    return result(sim::TheBus().closeDriver());
}

SIM_API std::uint32_t NCD_CALL ncdGetChannelMask(std::int32_t hwType, std::int32_t hwIndex,
                                                 std::int32_t hwChannel)
{
    // The channel mask is returned as it is, not through result, so high bits never appear in it.
    return sim::TheBus().getChannelMask(hwType, hwIndex, hwChannel);
}

SIM_API Result NCD_CALL ncdOpenPort(std::int32_t* portHandle, const char* userName,
                                    std::uint32_t accessMask, std::uint32_t initMask,
                                    std::uint32_t* permissionMask, std::int32_t rxQueueSize)
{
    return result(sim::TheBus().openPort(portHandle, userName, accessMask, initMask, permissionMask,
                                         rxQueueSize));
}

SIM_API Result NCD_CALL ncdClosePort(std::int32_t portHandle)
{
    return result(sim::TheBus().closePort(portHandle));
}

SIM_API Result NCD_CALL ncdSetChannelBitrate(std::int32_t portHandle, std::uint32_t accessMask,
                                             std::int32_t bitrate)
{
    return result(sim::TheBus().setBitrate(portHandle, accessMask, bitrate));
}

SIM_API Result NCD_CALL ncdSetChannelOutput(std::int32_t portHandle, std::uint32_t accessMask,
                                            std::int32_t mode)
{
    return result(sim::TheBus().setOutput(portHandle, accessMask, mode));
}

SIM_API Result NCD_CALL ncdSetChannelAcceptance(std::int32_t portHandle, std::uint32_t accessMask,
                                                AcceptanceFilter* filter)
{
    return result(sim::TheBus().setAcceptance(portHandle, accessMask, filter));
}

SIM_API Result NCD_CALL ncdSetChannelMode(std::int32_t portHandle, std::uint32_t accessMask,
                                          std::int32_t tx, std::int32_t txrq)
{
    return result(sim::TheBus().setMode(portHandle, accessMask, tx, txrq));
}

SIM_API Result NCD_CALL ncdActivateChannel(std::int32_t portHandle, std::uint32_t accessMask)
{
    return result(sim::TheBus().activate(portHandle, accessMask));
}

SIM_API Result NCD_CALL ncdReceive1(std::int32_t portHandle, DriverEvent** event)
{
    return result(sim::TheBus().receive(portHandle, event));
}

SIM_API Result NCD_CALL ncdTransmit(std::int32_t portHandle, std::uint32_t accessMask,
                                    DriverEvent* event)
{
    return result(sim::TheBus().transmit(portHandle, accessMask, event));
}

// The high bits are kept outside the bus, so they are cleared here as well; otherwise they would
// survive a reset.
void simReset(void)
{
    sim::TheBus().reset();
    highBits.store(0, std::memory_order_relaxed);
}

// This is simSetStatusAfter with a calls count of 0.
void simSetStatus(int32_t op, uint16_t status)
{
    // Changes to scripted behaviour go through script, which passes a mutable Scripting. Reads
    // below use inspect, which passes a const one.
    sim::TheBus().script([&](sim::Scripting& script) { script.setStatus(op, status, 0); });
}

void simSetStatusAfter(int32_t op, uint16_t status, int32_t calls)
{
    sim::TheBus().script([&](sim::Scripting& script) { script.setStatus(op, status, calls); });
}

void simSetChannelMask(int32_t hwType, int32_t hwIndex, int32_t hwChannel, uint32_t mask)
{
    sim::TheBus().setChannelMask(hwType, hwIndex, hwChannel, mask);
}

void simScriptOpenPort(uint16_t status, int32_t handle, uint32_t permission)
{
    sim::TheBus().script([&](sim::Scripting& script) {
        // The braced values are status, handle and permission, in that order.
        script.scriptOpenPort({status, handle, permission});
    });
}

void simClearOpenPortScript(void)
{
    sim::TheBus().script([](sim::Scripting& script) { script.clearOpenPortScript(); });
}

void simReceiveNothing(int32_t on)
{
    sim::TheBus().script([&](sim::Scripting& script) { script.setReceiveNothing(on != 0); });
}

void simSetResultHighBits(uint16_t bits)
{
    highBits.store(bits, std::memory_order_relaxed);
}

// The event arrives as untyped memory from a C caller. A null pointer is refused with
// NCD_WRONG_PARAMETER before anything is read. Otherwise sizeof(DriverEvent) bytes are copied, so
// the caller's buffer must be at least that large.
int32_t simInjectEvent(int32_t port, const void* event)
{
    if (event == nullptr) {
        return NCD_WRONG_PARAMETER;
    }
    DriverEvent copy;
    std::memcpy(&copy, event, sizeof copy);
    return sim::TheBus().inject(port, copy);
}

void simSetLogging(int32_t on)
{
    sim::TheBus().script([&](sim::Scripting& script) { script.setLogging(on != 0); });
}

int32_t simCallCount(void)
{
    return sim::TheBus().inspect([](const sim::Scripting& script) { return script.callCount(); });
}

int32_t simGetCall(int32_t index, SimCall* call)
{
    // The null check short-circuits, so inspect is never entered for a null call. The result is 1
    // only when script.call fills *call for index, and 0 otherwise.
    const bool found = call != nullptr && sim::TheBus().inspect([&](const sim::Scripting& script) {
        return script.call(index, *call);
    });
    return found ? 1 : 0;
}

void simClearCalls(void)
{
    sim::TheBus().script([](sim::Scripting& script) { script.clearCalls(); });
}

// Read-only counts and settings for tests, returned straight from the bus without the result
// wrapper.
int32_t simOpenPortCount(void)
{
    return sim::TheBus().openPortCount();
}

int32_t simDriverOpenCount(void)
{
    return sim::TheBus().driverOpenCount();
}

int32_t simQueuedEvents(int32_t port)
{
    return sim::TheBus().queuedEvents(port);
}

uint32_t simActiveChannels(int32_t port)
{
    return sim::TheBus().activeChannels(port);
}

int32_t simChannelBitrate(uint32_t channelMask)
{
    return sim::TheBus().channelBitrate(channelMask);
}

} // extern "C"
