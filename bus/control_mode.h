// Control mode: "< statistics MS >" reports the bus's counters every MS
// milliseconds as "< stat RX_BYTES RX_FRAMES TX_BYTES TX_FRAMES >". A
// vcan interface counts every frame on it both ways, since it echoes what
// it sends: here, every frame the bus carried since it was made, and its
// data bytes (none for a remote frame).
//
// This daemon's extensions: "< nodes >" lists the bus and its nodes, and
// "< fault ... >" breaks the bus on purpose or mends it. Both belong to the
// daemon's own host (bus/peer.h): a client elsewhere may use the bus but
// not break it.
#pragma once

#include "bus/bus.h"
#include "socketcand/control.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bus {

// Who holds each node of a bus: the daemon knows its clients.
class NodeDirectory {
public:
    struct Owner {
        std::string_view peer = "-";
        socketcand::NodeMode mode = socketcand::NodeMode::None;
    };
    // The owner of the node of that number; the defaults for one it does
    // not know.
    virtual Owner ownerOf(std::uint32_t number) const = 0;

protected:
    ~NodeDirectory() = default;
};

inline constexpr const char* kFaultsOff = "faults are off";
inline constexpr const char* kNotOwnHost = "faults only from the daemon's own host";

class ControlMode {
public:
    // `faultsAllowed`: the daemon takes faults at all; `ownHost`: the client
    // is on the daemon's own host.
    ControlMode(Bus& bus, const NodeDirectory& nodes, bool faultsAllowed, bool ownHost)
        : bus_(bus), nodes_(nodes), faultsAllowed_(faultsAllowed), ownHost_(ownHost)
    {
    }

    // Leaving the mode stops the reports.
    void exit() { interval_ = 0; }

    // Done: nothing to answer (statistics) or the answer is under way (a
    // listing); Changed: a fault took, answered "< ok >", the bus to be
    // carried on.
    enum class Outcome { Done, Changed, Refused, NotMine };
    Outcome handle(std::string_view body, std::int64_t nanos, const char*& error);

    // A nodes listing not yet all given: the connection takes no further
    // message until it is, so that every later answer follows it.
    bool listing() const { return listed_ < listing_.size(); }

    // When the next report is due, if any.
    std::optional<std::int64_t> deadline() const;
    // Writes what is left of a listing and the report due by `nanos`, if
    // any, in `room` (at least kMinRoom); returns the number of bytes
    // written.
    std::size_t give(char* out, std::size_t room, std::int64_t nanos);

    static constexpr std::size_t kMinRoom = 1 + socketcand::kMaxFormattedStat;

private:
    const char* fault(const socketcand::FaultCommand& command, std::int64_t nanos);
    void list();

    Bus& bus_;
    const NodeDirectory& nodes_;
    bool faultsAllowed_;
    bool ownHost_;
    std::int64_t interval_ = 0; // nanoseconds; 0: no reports
    std::int64_t next_ = 0;
    // The listing as the bus stood when asked, and how much of it is given.
    std::string listing_;
    std::size_t listed_ = 0;
};

} // namespace bus
