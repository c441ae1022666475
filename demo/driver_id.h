// The peer's answer in the driver's form of identifiers (bit 31 marks an
// extended one; notation/can_text.h).
#pragma once

#include <cstdint>

namespace demo {

// The identifier with which the peer answers `id` (driver form): one more,
// wrapping within its 11 or 29 bits and keeping its kind.
std::uint32_t AnswerId(std::uint32_t id);

} // namespace demo
