// The faults injected into a whole timed bus: an error rate, whose draws
// come from a splitmix64 stream a test can replay, and a short; each may
// end by itself at a given bus time. The faults of single nodes
// (disconnected, forced off) are the bus's records of those nodes.
#pragma once

#include <cstdint>
#include <optional>

namespace bus {

// splitmix64: small and the same everywhere. Advances `state`.
std::uint64_t SplitMix64(std::uint64_t& state);

class BusFaults {
public:
    static constexpr std::uint32_t kAllPpm = 1000000;

    // `ppm` of attempts destroyed (0: none), until `until` if given.
    void setRate(std::uint32_t ppm, std::optional<std::int64_t> until);
    // Restarts the stream (seed 0 at first).
    void setSeed(std::uint64_t seed) { state_ = seed; }
    // One draw for an attempt while a rate is set: whether it is destroyed.
    bool destroys();

    void startShort(std::optional<std::int64_t> until);
    void endShort(std::int64_t nanos);
    bool shorted() const { return short_; }
    // From when a node that went off the bus at `offAt` sees the bus
    // recessive: not during a short; none while a short without end lasts.
    std::optional<std::int64_t> quietFrom(std::int64_t offAt) const;

    // When the next fault ends by itself, and ending what is due by then.
    std::optional<std::int64_t> nextExpiry() const;
    void expire(std::int64_t nanos);

private:
    std::uint32_t ppm_ = 0;
    std::optional<std::int64_t> rateUntil_;
    std::uint64_t state_ = 0;
    bool short_ = false;
    std::optional<std::int64_t> shortUntil_;
    std::int64_t shortEnded_ = 0;
};

} // namespace bus
