// candump's filters on its command line: "vcan0,123:7FF,1ABCDEF0~1FFFFFFF"
// takes the frames of vcan0 that pass any of the filters.
//   ID:MASK  passes a frame whose identifier equals ID in every bit of MASK
//   ID~MASK  passes a frame that does not
// As with SocketCAN's raw filters, the identifier a filter sees carries
// the kind in its top bits (bit 31 extended, bit 30 remote): an ID of 8
// hex digits is an extended one, and a MASK that leaves those bits out
// passes both kinds.
#pragma once

#include "notation/frame.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace notation {

struct CanFilter {
    std::uint32_t id = 0;
    std::uint32_t mask = 0;
    bool inverted = false;

    bool operator==(const CanFilter&) const = default;
};

struct BusFilters {
    std::string bus;
    std::vector<CanFilter> filters; // none: every frame passes
};

// Reads "BUS" or "BUS,FILTER,FILTER..."; without a result, `error` names the
// bad part.
std::optional<BusFilters> ParseBusFilters(std::string_view text, std::string& error);

// Whether the frame passes: no filters, or any one of them.
bool Passes(const std::vector<CanFilter>& filters, const Frame& frame);

} // namespace notation
