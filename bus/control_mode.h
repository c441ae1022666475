// Control mode: "< statistics MS >" reports the bus's counters every MS
// milliseconds as "< stat RX_BYTES RX_FRAMES TX_BYTES TX_FRAMES >". A
// vcan interface counts every frame on it both ways, since it echoes what
// it sends: here, every frame the bus carried since it was made, and its
// data bytes (none for a remote frame).
#pragma once

#include "bus/bus.h"
#include "socketcand/control.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace bus {

class ControlMode {
public:
    explicit ControlMode(const Bus& bus) : bus_(bus) {}

    // Leaving the mode stops the reports.
    void exit() { interval_ = 0; }

    enum class Outcome { Done, Refused, NotMine };
    Outcome handle(std::string_view body, std::int64_t nanos, const char*& error);

    // When the next report is due, if any.
    std::optional<std::int64_t> deadline() const;
    // Writes the report due by `nanos`, if any, in `room` (at least
    // kMinRoom); returns the number of bytes written.
    std::size_t give(char* out, std::size_t room, std::int64_t nanos);

    static constexpr std::size_t kMinRoom = 1 + socketcand::kMaxFormattedStat;

private:
    const Bus& bus_;
    std::int64_t interval_ = 0; // nanoseconds; 0: no reports
    std::int64_t next_ = 0;
};

} // namespace bus
