// Telling the user which step of bringing the channel up the driver
// refused, and why.
#pragma once

#include <cstdint>

namespace morvantis {

inline constexpr const char* kBoxCaption = "morvantis.dll";

// Shows `text` and the driver status (its low 16 bits, signed) in a modal
// box owned by `owner` (a window, which takes no input until the box is
// dismissed; null: none) and returns when the user has dismissed it.
void ReportDriverStatus(void* owner, std::uint32_t status, const char* text);

} // namespace morvantis
