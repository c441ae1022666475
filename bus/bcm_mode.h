// BCM mode, the mode socketcand opens a bus in: the client's cyclic jobs
// go on the bus as its own frames, and the frames of the identifiers it
// subscribed (its own among them, as the kernel's BCM delivers them) come
// back as "< frame ID T B0 B1 ...  >", filtered and throttled by the
// engine (bcm_engine.h).
#pragma once

#include "bus/bcm_engine.h"
#include "bus/bus.h"
#include "socketcand/bcm.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace bus {

// What the cyclic jobs of all nodes on a bus may take: half a timed bus,
// in bits with stuff bits, and 200,000 frames a second of an untimed one,
// so the other nodes always have the rest.
JobBudget BusJobBudget(std::uint32_t bitrate);

class BcmMode : private BcmSink {
public:
    // A node in listen-only mode (its controller modes) sends nothing.
    BcmMode(Bus& bus, Bus::NodeId node, JobBudget& budget, bool listenOnly, BcmLimits limits = {});

    // Leaving the mode ends the client's jobs and subscriptions, as the
    // real daemon closes its BCM socket then.
    void exit();

    // The outcome of a message: this mode's and done, this mode's and
    // refused (`error` says why), or not this mode's.
    enum class Outcome { Done, Refused, NotMine };
    // A message received at `nanos`; `carried` is set when frames went to
    // the bus.
    Outcome handle(std::string_view body, const socketcand::ClientMessage& message,
                   std::int64_t nanos, bool& carried, const char*& error);
    // The jobs due by `nanos` send their frames; true if any went to the
    // bus.
    bool poll(std::int64_t nanos);
    // When the mode next has work (a job, a throttle's end).
    std::optional<std::int64_t> deadline() const { return engine_.earliestDue(); }

    // Writes a pending overflow report and the frames that reach the
    // client by `nanos`, as many as fit in `room` (at least kMinRoom);
    // returns the number of bytes written.
    std::size_t give(char* out, std::size_t room, std::int64_t nanos);

    static constexpr std::size_t kMinRoom =
        socketcand::kMaxFormatted + 1 + socketcand::kMaxFormattedBcmFrame + 1;

    // Job frames that found their node's send queue full (timed buses).
    std::uint64_t skipped() const { return skipped_; }

private:
    void send(const Frame& frame) override;
    void report(const Frame& frame, std::int64_t micros) override;
    void receiveWhileSubscribed();

    Bus& bus_;
    Bus::NodeId node_;
    BcmEngine engine_;
    std::int64_t now_ = 0;
    bool sent_ = false;
    char* out_ = nullptr;
    std::size_t used_ = 0;
    std::uint64_t skipped_ = 0;
    bool listenOnly_;
};

// What a node in listen-only mode is told when it would send.
inline constexpr const char* kListenOnly = "listen-only: nothing is sent";

} // namespace bus
