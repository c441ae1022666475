// The simulated bus behind the driver operations: every catalogue channel
// exists, each its own mask bit, and all share one bus. A frame sent on one
// port is received by every other port with an active channel whose
// acceptance filter passes it.
//
// The bus is the hardware every port shares, and one lock guards it: each
// operation and each control holds it from start to end, so that threads
// may call them at any time. An event a receive hands out is the port's
// own (`Port::delivered`) and stays as it is until the next receive on that
// port, closing the port or a reset; only the port's reading thread uses it.
//
// With MORVANTIS_BUS=HOST:PORT/BUS set when the driver is opened, the bus
// is a socketcand server's instead: each activated channel of a port joins
// it as a node of its own (network_link.h), frames sent go there, and what
// the server delivers reaches the port through its acceptance filters. The
// network thread takes the lock only to deliver; the operations that wait
// for it (activation, and closing the driver or a reset, which end it) wait
// without the lock.
#pragma once

#include "sim/network_link.h"
#include "sim/scripting.h"
#include "sim/sim_control.h"
#include "src/vcand32/vcand32_records.h"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace sim {

using morvantis::AcceptanceFilter;
using morvantis::DriverEvent;
using morvantis::NcdStatus;

class SimBus final : public NodeOwner {
public:
    SimBus();
    ~SimBus();
    void reset();

    NcdStatus openDriver();
    NcdStatus closeDriver();
    std::uint32_t getChannelMask(std::int32_t type, std::int32_t index, std::int32_t channel);
    NcdStatus openPort(std::int32_t* handle, const char* name, std::uint32_t access,
                       std::uint32_t init, std::uint32_t* permission, std::int32_t queueSize);
    NcdStatus closePort(std::int32_t handle);
    NcdStatus setBitrate(std::int32_t handle, std::uint32_t mask, std::int32_t bitrate);
    NcdStatus setOutput(std::int32_t handle, std::uint32_t mask, std::int32_t mode);
    NcdStatus setAcceptance(std::int32_t handle, std::uint32_t mask,
                            const AcceptanceFilter* filter);
    NcdStatus setMode(std::int32_t handle, std::uint32_t mask, std::int32_t tx, std::int32_t txrq);
    NcdStatus activate(std::int32_t handle, std::uint32_t mask);
    NcdStatus receive(std::int32_t handle, DriverEvent** event);
    NcdStatus transmit(std::int32_t handle, std::uint32_t mask, const DriverEvent* event);

    // The scripts and the call log (scripting.h), under the bus's lock:
    // `change` may change them, `read` reads them.
    template <typename Change> void script(Change change)
    {
        const Lock lock(mutex_);
        change(script_);
    }
    template <typename Read> auto inspect(Read read) const
    {
        const Lock lock(mutex_);
        return read(script_);
    }

    // Controls and inspection of the bus itself (see sim_control.h).
    void setChannelMask(std::int32_t type, std::int32_t index, std::int32_t channel,
                        std::uint32_t mask);
    NcdStatus inject(std::int32_t handle, const DriverEvent& event);
    std::int32_t openPortCount() const;
    std::int32_t driverOpenCount() const;
    std::int32_t queuedEvents(std::int32_t handle) const;
    std::uint32_t activeChannels(std::int32_t handle) const;
    std::int32_t channelBitrate(std::uint32_t mask) const;

    // What the network thread delivers (NodeOwner).
    void received(std::uint64_t tag, const DriverEvent& event) override;
    void lostFrames(std::uint64_t tag) override;

private:
    static constexpr int kMaxPorts = 32;
    static constexpr int kMaxChannels = 32;
    static constexpr std::int32_t kMaxQueue = 65536;

    struct Channel {
        std::int32_t type, index, channel;
        std::uint32_t mask;
        std::int32_t bitrate;
        std::int32_t initOwner; // port with init access, -1 none
        std::int32_t output;    // 0 silent, 1 normal
    };

    static constexpr std::array<int, kMaxChannels> kNoNodes = [] {
        std::array<int, kMaxChannels> nodes{};
        nodes.fill(-1);
        return nodes;
    }();

    struct Port {
        bool open = false;
        std::uint32_t access = 0;
        std::uint32_t init = 0;
        std::uint32_t active = 0;
        AcceptanceFilter standard{0, 0};
        AcceptanceFilter extended{0x80000000u, 0x80000000u};
        std::vector<DriverEvent> queue; // ring of the requested size
        std::size_t head = 0;
        std::size_t count = 0;
        bool overrun = false;    // a frame was lost: flag the next one
        DriverEvent delivered{}; // what the last receive handed out
        // Network mode: the port's nodes by channel bit, and the tag they
        // joined with (0 before the first).
        std::array<int, kMaxChannels> nodes = kNoNodes;
        std::uint64_t tag = 0;
    };

    using Lock = std::lock_guard<std::mutex>;
    // What follows is used with mutex_ held.
    // Back to a fresh bus; the network link, if any, is handed out to be
    // ended once the lock is given up.
    [[nodiscard]] std::unique_ptr<NetworkLink> resetLocked();
    Port* port(std::int32_t handle);
    const Port* port(std::int32_t handle) const;
    std::uint32_t allChannels() const;
    // The channel whose mask holds `bit`; null when none does.
    const Channel* channelOf(std::uint32_t bit) const;
    // Closes port `handle` (open or not), without logging a call.
    void releasePort(std::int32_t handle);
    // Opens port `handle`; the channels on which it got init access.
    std::uint32_t createPort(std::int32_t handle, std::uint32_t access, std::uint32_t init,
                             std::int32_t queueSize);
    void enqueue(Port& port, const DriverEvent& event);
    // The checks every operation on the channels `mask` of a port makes:
    // a scripted status, an unknown port, no channel, channels beyond what
    // the port may touch (`allowed`: its access or its init access). kOk
    // with `p` set when the operation may go on.
    NcdStatus checkChannels(SimOp op, std::int32_t handle, std::uint32_t mask,
                            std::uint32_t Port::*allowed, Port*& p);
    // Network mode: the open port whose nodes joined with `tag`; none for a
    // node that has left, whose port is closed or has a tag of its own now.
    Port* taggedPort(std::uint64_t tag);
    // Network mode: joins the bus for the channels `mask` of port `handle`,
    // each declaring its bitrate and output mode, with `lock` given up
    // meanwhile; NCD_PORT_IS_OFFLINE when a node could not join.
    NcdStatus joinNodes(std::unique_lock<std::mutex>& lock, std::int32_t handle,
                        std::uint32_t mask);

    std::array<Channel, kMaxChannels> channels_{};
    int channelCount_ = 0;
    std::array<Port, kMaxPorts> ports_{};
    Scripting script_;
    std::int32_t driverOpen_ = 0;
    std::unique_ptr<NetworkLink> network_; // network mode while the driver is open
    mutable std::mutex mutex_;
};

SimBus& TheBus();

} // namespace sim
