// A classic CAN frame's length on the wire, in bits, and its place in
// arbitration: what the time a timed bus gives each attempt is made of.
#pragma once

#include "notation/frame.h"

#include <cstdint>

namespace bus {

using notation::Frame;

// A failed attempt ends with an error flag (6 bits, overlapping flags of
// other nodes up to 12) and its 8-bit delimiter, then the intermission.
inline constexpr unsigned kErrorFlagBits = 14;
inline constexpr unsigned kIntermissionBits = 3;
// A short: the start of frame, then at once the error flag.
inline constexpr unsigned kShortBits = 1 + kErrorFlagBits + kIntermissionBits;

// From the start of frame to the end of the intermission, stuff bits
// included.
unsigned FrameBits(const Frame& frame);
// A failed attempt: the frame up to its acknowledgement slot, then the
// error flag, its delimiter and the intermission.
unsigned FailedBits(const Frame& frame);

// Arbitration order: the smaller key wins the bus.
std::uint32_t ArbitrationKey(const Frame& frame);

} // namespace bus
