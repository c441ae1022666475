// Control mode's messages: "< statistics MS >" asks for the bus's counters
// every MS milliseconds (0 stops), "< stat RX_BYTES RX_FRAMES TX_BYTES
// TX_FRAMES >" carries them, as an interface's /proc/net/dev counts them.
// This daemon's "< nodes >" and "< fault ... >" are read here too (their
// messages: socketcand/faults.h).
#pragma once

#include "socketcand/faults.h"
#include "socketcand/protocol.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace socketcand {

// The longest interval statistics take: one day.
inline constexpr std::uint32_t kMaxStatisticsMillis = 24 * 3600 * 1000;

struct ControlCommand {
    enum class Kind { Statistics, Nodes, Fault, Other, Bad };
    Kind kind = Kind::Bad;
    std::uint32_t millis = 0;    // Statistics: 0 stops them
    FaultCommand fault;          // Fault
    const char* error = nullptr; // Bad: what is wrong
};

// One control command: statistics, nodes, fault; Kind::Other for a first
// word that is not control mode's.
ControlCommand ParseControlCommand(std::string_view body);

struct Statistics {
    std::uint64_t rxBytes = 0;
    std::uint64_t rxFrames = 0;
    std::uint64_t txBytes = 0;
    std::uint64_t txFrames = 0;

    bool operator==(const Statistics&) const = default;
};

// "< stat ... >" read back (the body, as the splitter hands it over); false
// for anything else.
bool ParseStat(std::string_view body, Statistics& statistics);

inline constexpr std::size_t kMaxFormattedStat = 6 + 4 * 21 + 2;

// Server to client.
std::size_t FormatStat(char* out, const Statistics& statistics);
// Client to server.
std::size_t FormatStatistics(char* out, std::uint32_t millis);

} // namespace socketcand
