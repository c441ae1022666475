/*
 * Keeps the error rate and the short on the whole bus, each with an optional end time that
 * expire() applies once the bus reaches it.
 */
#include "bus/faults.h"

#include <algorithm>

namespace bus {

std::uint64_t SplitMix64(std::uint64_t& state)
{
    state += 0x9E3779B97F4A7C15u;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
}

void BusFaults::setRate(std::uint32_t ppm, std::optional<std::int64_t> until)
{
    ppm_ = ppm;
    // A zero rate has no end to wait for.
    rateUntil_ = ppm != 0 ? until : std::nullopt;
}

bool BusFaults::destroys()
{
    // No draw is taken while no rate is set, so a seeded stream replays only across attempts made
    // under a rate. With ppm 1000, draws below 1000 of every million destroy the attempt.
    return ppm_ != 0 && SplitMix64(state_) % kAllPpm < ppm_;
}

void BusFaults::startShort(std::optional<std::int64_t> until)
{
    short_ = true;
    shortUntil_ = until;
}

void BusFaults::endShort(std::int64_t nanos)
{
    if (short_) {
        short_ = false;
        shortUntil_.reset();
        shortEnded_ = nanos;
    }
}

std::optional<std::int64_t> BusFaults::quietFrom(std::int64_t offAt) const
{
    if (short_ && !shortUntil_) {
        return std::nullopt;
    }
    // Example: off at 5, the last short ended at 3, a short under way until 9: quiet from 9.
    const std::int64_t from = std::max(offAt, shortEnded_);
    return short_ ? std::max(from, *shortUntil_) : from;
}

std::optional<std::int64_t> BusFaults::nextExpiry() const
{
    if (rateUntil_ && shortUntil_) {
        return std::min(*rateUntil_, *shortUntil_);
    }
    return rateUntil_ ? rateUntil_ : shortUntil_;
}

void BusFaults::expire(std::int64_t nanos)
{
    // An end due exactly at nanos counts as due; endShort then records nanos, not the set end, as
    // when the short ended.
    if (rateUntil_ && *rateUntil_ <= nanos) {
        setRate(0, std::nullopt);
    }
    if (shortUntil_ && *shortUntil_ <= nanos) {
        endShort(nanos);
    }
}

} // namespace bus
