// Another node beside the library's channel on the simulated driver's bus:
// a port of its own, opened directly on the driver's operations, as the
// tests, the benchmarks and the demo use one.
#pragma once

#include "src/vcand32/vcand32.h"

#include <array>
#include <cstdint>
#include <optional>

namespace sim {

struct PeerPortOptions {
    const char* name = "PEER";
    std::int32_t queueSize = 64;
    std::int32_t bitrate = 0; // 0: left as it is
    std::int32_t output = -1; // -1: left as it is
    // Not given: left as they are, which lets every frame pass.
    std::optional<morvantis::AcceptanceFilter> standard = std::nullopt;
    std::optional<morvantis::AcceptanceFilter> extended = std::nullopt;
    bool activate = true;
};

struct PeerPort {
    std::int32_t handle = -1;     // the port, once opened (also when a later step failed)
    std::uint32_t permission = 0; // the channels it got init access on
    morvantis::NcdStatus status = NCD_SUCCESS;
    const char* refused = nullptr; // the operation that gave `status`; null when all went
    explicit operator bool() const { return refused == nullptr; }
};

// Opens a port with init access on the channels `mask` of the open driver,
// and takes the steps `options` ask for, in the order a bring-up takes
// them: filters, bitrate, output, activation. Stops at the first refusal.
inline PeerPort OpenPeerPort(std::uint32_t mask, const PeerPortOptions& options = {})
{
    PeerPort port;
    const auto step = [&port](const char* operation, morvantis::NcdStatus status) {
        if (status != NCD_SUCCESS) {
            port.status = status;
            port.refused = operation;
        }
        return status == NCD_SUCCESS;
    };
    // The driver may read the name as a field of the library's width.
    std::array<char, 36> name{};
    for (std::size_t i = 0; options.name[i] != '\0' && i + 1 < name.size(); ++i) {
        name[i] = options.name[i];
    }
    if (!step("ncdOpenPort", ncdOpenPort(&port.handle, name.data(), mask, mask, &port.permission,
                                         options.queueSize))) {
        port.handle = -1;
        return port;
    }
    for (std::optional<morvantis::AcceptanceFilter> filter : {options.standard, options.extended}) {
        if (filter && !step("ncdSetChannelAcceptance",
                            ncdSetChannelAcceptance(port.handle, mask, &*filter))) {
            return port;
        }
    }
    if (options.bitrate != 0 &&
        !step("ncdSetChannelBitrate", ncdSetChannelBitrate(port.handle, mask, options.bitrate))) {
        return port;
    }
    if (options.output >= 0 &&
        !step("ncdSetChannelOutput", ncdSetChannelOutput(port.handle, mask, options.output))) {
        return port;
    }
    if (options.activate) {
        step("ncdActivateChannel", ncdActivateChannel(port.handle, mask));
    }
    return port;
}

} // namespace sim
