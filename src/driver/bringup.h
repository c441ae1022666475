// Putting the configured channel on the bus and taking it off again. The
// settings come in as arguments and are only read: bring-up keeps the
// driver connection, never the settings.
#pragma once

#include "src/state/library_state.h"

#include <cstdint>

namespace morvantis {

// A filterId of -1 takes the standard and extended filters of the
// settings; any other value is the one identifier to accept (bit 31 set:
// extended).
inline constexpr std::uint32_t kSettingsFilters = 0xFFFFFFFFu;

// Brings the channel up with `settings`; 0 or -1. Does nothing and returns
// 0 when the channel is already up. A refused step is shown in a box owned
// by `boxOwner` (a window, or null for none).
std::int32_t InitChannel(const CanSettings& settings, std::uint32_t filterId, void* boxOwner);

// Closes the port and the driver; always 0.
std::int32_t ExitChannel();

// ExitChannel, then InitChannel with the settings' filters.
std::int32_t ResetChannel(const CanSettings& settings, void* boxOwner);

} // namespace morvantis
