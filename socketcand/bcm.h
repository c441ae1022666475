// BCM mode's messages, the mode socketcand starts a connection in after
// open: cyclic send jobs ("< add 0 100000 123 2 11 22 >") and subscriptions
// to identifiers, with or without a content filter and a throttle. The
// frames that reach a subscription are written with a space after each
// data byte ("< frame 456 1.000000 AA BB  >"); ParseServerMessage reads
// them. "send" and the mode switches are protocol.h's.
#pragma once

#include "socketcand/protocol.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace socketcand {

// A muxfilter's tuples at most: the multiplex mask and 31 filters, which
// fits the longest message the splitter holds.
inline constexpr std::size_t kMaxMuxTuples = 32;
// The longest interval a command takes: the kernel's BCM takes 400 days.
inline constexpr std::int64_t kMaxIntervalMicros = 400LL * 24 * 3600 * 1000000;

using Mask = std::array<std::uint8_t, 8>;

struct BcmCommand {
    enum class Kind { Add, Update, Delete, Subscribe, Filter, MuxFilter, Unsubscribe, Other, Bad };
    Kind kind = Kind::Bad;
    // Add, Update: the frame; the others: its identifier and kind.
    Frame frame;
    // Add: the period; Subscribe, Filter, MuxFilter: the throttle (0 for
    // none).
    std::int64_t intervalMicros = 0;
    // Filter: one mask of frame.length bytes (the rest zero); MuxFilter:
    // the multiplex mask, then one filter per multiplex value.
    std::size_t masks = 0;
    std::array<Mask, kMaxMuxTuples> mask{};
    const char* error = nullptr; // Bad: what is wrong
};

// One BCM command; Kind::Other for a first word that is not one of BCM's.
BcmCommand ParseBcmCommand(std::string_view body);

// The longest message FormatBcmCommand writes (a muxfilter of
// kMaxMuxTuples) and FormatBcmFrame writes.
inline constexpr std::size_t kMaxFormattedBcm = 48 + kMaxMuxTuples * 8 * 3;
inline constexpr std::size_t kMaxFormattedBcmFrame = kMaxFormattedFrame + 8;

// Client to server: the command as the daemon's own client writes it.
std::size_t FormatBcmCommand(char* out, const BcmCommand& command);
// Server to client: a frame that reached a subscription.
std::size_t FormatBcmFrame(char* out, const Frame& frame, std::int64_t micros);

} // namespace socketcand
