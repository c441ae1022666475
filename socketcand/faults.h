// Control mode's extensions of this daemon for a bus that fails on purpose:
// "< nodes >" lists the bus and its nodes ("< bus ... >", one "< node ... >"
// each, then "< ok >"), "< fault ... >" breaks the bus or mends it. A real
// socketcand answers both "< error unknown command >".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace socketcand {

inline constexpr std::string_view kNodes = "< nodes >";

// A fault's duration: 1 ms to one hour; none lasts until cleared.
inline constexpr std::uint32_t kMaxFaultMillis = 3600 * 1000;
// The error rate in parts per million: 100 %.
inline constexpr std::uint32_t kMaxErrorRatePpm = 1000000;

struct FaultCommand {
    enum class Kind {
        Rate,            // "rate PERCENT [MS]": ppm, millis
        Seed,            // "seed N": seed
        Short,           // "short [MS]": millis
        Disconnect,      // "disconnect NODE [MS]": node, millis
        BusOff,          // "busoff NODE|all": node or allNodes
        Restart,         // "restart NODE|all": node or allNodes
        ClearRate,       // "clear rate"
        ClearShort,      // "clear short"
        ClearAll,        // "clear all"
        ClearDisconnect, // "clear disconnect NODE": node
    };
    Kind kind = Kind::ClearAll;
    std::uint32_t ppm = 0;    // Rate: 0 ends it
    std::uint64_t seed = 0;   // Seed
    std::uint32_t node = 0;   // the node's number
    bool allNodes = false;    // BusOff, Restart: every node
    std::uint32_t millis = 0; // Rate, Short, Disconnect: 0 lasts until cleared

    bool operator==(const FaultCommand&) const = default;
};

// The words after "fault" in the command's body, as the daemon gets it or
// the fault tool builds it from its arguments. Null, or what is wrong.
const char* ParseFaultCommand(std::string_view body, FaultCommand& command);

// Room for the longest "< fault ... >".
inline constexpr std::size_t kMaxFormattedFault = 64;
// Client to server: "< fault rate 12.5 5000 >" and its kin.
std::size_t FormatFaultCommand(char* out, const FaultCommand& command);

// A node's socketcand mode, as the daemon's session is in it.
enum class NodeMode { None, Raw, Bcm, Control, Isotp };
// Fault confinement's states.
enum class NodeState { Active, Warning, Passive, BusOff };

// "< bus BITRATE FRAMES ERRORS BUSY_US >": the bus's bitrate ("-" when it
// has none), the frames it carried, the error frames it carried (failed
// attempts) and the wire time of every attempt in microseconds.
struct BusReport {
    std::uint32_t bitrate = 0; // 0: none
    std::uint64_t frames = 0;
    std::uint64_t errors = 0;
    std::uint64_t busyMicros = 0;

    bool operator==(const BusReport&) const = default;
};

// Room for the longest peer address a node report carries, without
// brackets of its own ("[ADDRESS%SCOPE]:PORT").
inline constexpr std::size_t kMaxPeer = 64;

// "< node NUMBER PEER MODE BITRATE STATE TEC REC SENT RECEIVED DROPS FLAGS
// >": BITRATE "-" when the node declared none, FLAGS "-" or a comma list
// of listen-only, disconnected, other-bitrate.
struct NodeReport {
    std::uint32_t number = 0;
    std::string_view peer; // 1 to kMaxPeer printable characters, no spaces or angle brackets
    NodeMode mode = NodeMode::None;
    std::uint32_t bitrate = 0; // 0: not declared
    NodeState state = NodeState::Active;
    std::uint32_t tec = 0;
    std::uint32_t rec = 0;
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
    std::uint64_t drops = 0;
    bool listenOnly = false;
    bool disconnected = false;
    bool otherBitrate = false;

    bool operator==(const NodeReport&) const = default;
};

inline constexpr std::size_t kMaxFormattedBus = 6 + 10 + 3 * 21 + 2 + 1;
inline constexpr std::size_t kMaxFormattedNode =
    7 + 11 + kMaxPeer + 1 + 8 + 11 + 8 + 2 * 11 + 3 * 21 + 41 + 2;

// Server to client. A peer that is not one word as NodeReport describes
// is written as "-".
std::size_t FormatBusReport(char* out, const BusReport& report);
std::size_t FormatNodeReport(char* out, const NodeReport& report);

// Read back from a message's body, as the splitter hands it over; false
// for anything else. The peer points into `body`.
bool ParseBusReport(std::string_view body, BusReport& report);
bool ParseNodeReport(std::string_view body, NodeReport& report);

// Their words in the messages, as the nodes tool prints them too.
std::string_view NodeModeName(NodeMode mode);
std::string_view NodeStateName(NodeState state);

} // namespace socketcand
