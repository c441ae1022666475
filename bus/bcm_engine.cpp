#include "bus/bcm_engine.h"

#include <algorithm>
#include <functional>

namespace bus {
namespace {

using socketcand::BcmCommand;
using socketcand::Mask;

// Jobs and subscriptions are found by identifier and kind, as the kernel's
// BCM finds its operations: 123 and 00000123 are two.
std::uint32_t KeyOf(const Frame& frame)
{
    return frame.id | (frame.extended ? 0x80000000u : 0u);
}

// The frame's data under a mask; bytes past its length count as zero.
bool SameUnder(const Mask& mask, const Frame& a, const Frame& b)
{
    for (std::size_t i = 0; i < 8; ++i) {
        const std::uint8_t x = i < a.length ? a.data[i] : 0;
        const std::uint8_t y = i < b.length ? b.data[i] : 0;
        if ((x & mask[i]) != (y & mask[i])) {
            return false;
        }
    }
    return true;
}

// Whether the frame's data under the multiplex mask equal the filter's.
bool MultiplexMatches(const Mask& multiplex, const Frame& frame, const Mask& filter)
{
    for (std::size_t i = 0; i < 8; ++i) {
        const std::uint8_t x = i < frame.length ? frame.data[i] : 0;
        if ((x & multiplex[i]) != (filter[i] & multiplex[i])) {
            return false;
        }
    }
    return true;
}

} // namespace

std::uint64_t JobBudget::cost(const Frame& frame, std::int64_t intervalNanos) const
{
    // Units per 1,000 s, rounded up: a frame every 10 us on an untimed bus
    // costs 100,000,000.
    const std::uint64_t perFrame = units_(frame) * kScale * 1000000000ULL;
    const auto interval = static_cast<std::uint64_t>(intervalNanos);
    return (perFrame + interval - 1) / interval;
}

bool JobBudget::take(std::uint64_t cost)
{
    if (cost > limit_ - used_) {
        return false;
    }
    used_ += cost;
    return true;
}

BcmEngine::BcmEngine(JobBudget& budget, BcmSink& sink, BcmLimits limits)
    : budget_(budget), sink_(sink), limits_(limits)
{
}

BcmEngine::~BcmEngine()
{
    clear();
}

void BcmEngine::clear()
{
    for (const auto& [key, job] : jobs_) {
        budget_.give(job.cost);
    }
    jobs_.clear();
    dues_.clear();
    subscriptions_.clear();
}

const char* BcmEngine::command(const BcmCommand& command, std::int64_t now)
{
    using Kind = BcmCommand::Kind;
    const std::uint32_t key = KeyOf(command.frame);
    switch (command.kind) {
    case Kind::Add:
        return add(command.frame, command.intervalMicros * 1000, now);
    case Kind::Update:
        return update(command.frame);
    case Kind::Delete: {
        const auto found = jobs_.find(key);
        if (found == jobs_.end()) {
            return "no job of that identifier";
        }
        budget_.give(found->second.cost);
        jobs_.erase(found); // its entry in dues_ is skipped when it comes up
        return nullptr;
    }
    case Kind::Subscribe:
    case Kind::Filter:
    case Kind::MuxFilter:
        return subscribe(command);
    case Kind::Unsubscribe:
        return subscriptions_.erase(key) == 0 ? "no subscription of that identifier" : nullptr;
    case Kind::Other:
    case Kind::Bad:
        break;
    }
    return "not a BCM command";
}

const char* BcmEngine::add(const Frame& frame, std::int64_t interval, std::int64_t now)
{
    const std::uint32_t key = KeyOf(frame);
    const auto found = jobs_.find(key);
    if (found == jobs_.end() && jobs_.size() >= limits_.maxJobs) {
        return "too many jobs on this connection";
    }
    const std::uint64_t cost = budget_.cost(frame, interval);
    const std::uint64_t old = found == jobs_.end() ? 0 : found->second.cost;
    budget_.give(old);
    if (!budget_.take(cost)) {
        budget_.take(old); // what was given back a moment ago fits again
        return "jobs would take more than their share of the bus";
    }
    Job& job = jobs_[key];
    job.frame = frame;
    job.interval = interval;
    job.cost = cost;
    // The first frame goes at once, the next ones on the schedule from now.
    job.next = now;
    job.generation = ++generations_;
    schedule(key, job);
    return nullptr;
}

const char* BcmEngine::update(const Frame& frame)
{
    const auto found = jobs_.find(KeyOf(frame));
    if (found == jobs_.end()) {
        return "no job of that identifier";
    }
    Job& job = found->second;
    // New data may take more bits on the wire.
    const std::uint64_t cost = budget_.cost(frame, job.interval);
    budget_.give(job.cost);
    if (!budget_.take(cost)) {
        budget_.take(job.cost);
        return "jobs would take more than their share of the bus";
    }
    job.cost = cost;
    job.frame = frame;
    return nullptr;
}

void BcmEngine::schedule(std::uint32_t key, const Job& job)
{
    // Entries of deleted or replaced jobs wait in the heap until their time;
    // past a bound, the heap is made again from the jobs alone.
    if (dues_.size() >= 2 * jobs_.size() + 64) {
        dues_.clear();
        for (const auto& [k, j] : jobs_) {
            dues_.push_back(Due{j.next, k, j.generation});
        }
        std::make_heap(dues_.begin(), dues_.end(), std::greater<>());
        return;
    }
    dues_.push_back(Due{job.next, key, job.generation});
    std::push_heap(dues_.begin(), dues_.end(), std::greater<>());
}

void BcmEngine::runJobs(std::int64_t now)
{
    while (!dues_.empty() && dues_.front().at <= now) {
        std::pop_heap(dues_.begin(), dues_.end(), std::greater<>());
        const Due due = dues_.back();
        dues_.pop_back();
        const auto found = jobs_.find(due.key);
        if (found == jobs_.end() || found->second.generation != due.generation) {
            continue;
        }
        Job& job = found->second;
        sink_.send(job.frame);
        // The next time on the schedule after now: a job held up (a busy
        // daemon) sends once and skips what it missed.
        const std::int64_t behind = now - job.next;
        job.next += (behind / job.interval + 1) * job.interval;
        schedule(due.key, job);
    }
}

const char* BcmEngine::subscribe(const BcmCommand& command)
{
    const std::uint32_t key = KeyOf(command.frame);
    if (subscriptions_.count(key) == 0 && subscriptions_.size() >= limits_.maxSubscriptions) {
        return "too many subscriptions on this connection";
    }
    // A new subscription of an identifier replaces the old one, as a new
    // RX_SETUP does.
    Subscription subscription;
    subscription.everyFrame = command.kind == BcmCommand::Kind::Subscribe;
    subscription.multiplexed = command.kind == BcmCommand::Kind::MuxFilter;
    subscription.throttle = command.intervalMicros * 1000;
    subscription.slots.resize(subscription.everyFrame ? 1 : command.masks);
    for (std::size_t i = 0; i < command.masks; ++i) {
        subscription.slots[i].mask = command.mask[i];
    }
    subscriptions_[key] = std::move(subscription);
    return nullptr;
}

void BcmEngine::receive(const Frame& frame, std::int64_t micros, std::int64_t now)
{
    // Remote frames reach no subscription, as with the kernel's BCM.
    if (frame.remote || subscriptions_.empty()) {
        return;
    }
    const auto found = subscriptions_.find(KeyOf(frame));
    if (found == subscriptions_.end()) {
        return;
    }
    Subscription& subscription = found->second;
    if (subscription.everyFrame) {
        pass(subscription, subscription.slots[0], frame, micros, now);
        return;
    }
    if (!subscription.multiplexed) {
        Slot& slot = subscription.slots[0];
        if (!slot.seen || !SameUnder(slot.mask, frame, slot.last)) {
            pass(subscription, slot, frame, micros, now);
        }
        return;
    }
    const Mask& multiplex = subscription.slots[0].mask;
    for (std::size_t i = 1; i < subscription.slots.size(); ++i) {
        Slot& slot = subscription.slots[i];
        if (MultiplexMatches(multiplex, frame, slot.mask)) {
            if (!slot.seen || !SameUnder(slot.mask, frame, slot.last)) {
                pass(subscription, slot, frame, micros, now);
            }
            return;
        }
    }
}

void BcmEngine::pass(Subscription& subscription, Slot& slot, const Frame& frame,
                     std::int64_t micros, std::int64_t now)
{
    slot.seen = true;
    slot.last = frame;
    slot.lastMicros = micros;
    if (subscription.throttle == 0) {
        sink_.report(frame, micros);
        return;
    }
    if (subscription.throttling) {
        slot.held = true; // the latest goes when the interval ends
        return;
    }
    if (now - subscription.lastReport < subscription.throttle) {
        slot.held = true;
        subscription.throttling = true;
        subscription.throttleEnds = subscription.lastReport + subscription.throttle;
        return;
    }
    sink_.report(frame, micros);
    subscription.lastReport = now;
}

std::size_t BcmEngine::flush(std::int64_t now, std::size_t max)
{
    std::size_t reported = 0;
    for (auto& [key, subscription] : subscriptions_) {
        if (!subscription.throttling || subscription.throttleEnds > now) {
            continue;
        }
        bool any = false;
        for (Slot& slot : subscription.slots) {
            if (!slot.held) {
                continue;
            }
            if (reported == max) {
                return reported; // the rest when there is room
            }
            sink_.report(slot.last, slot.lastMicros);
            slot.held = false;
            ++reported;
            any = true;
        }
        // Another interval is throttled after a report; an interval with
        // nothing to report ends the throttle.
        if (any) {
            subscription.lastReport = subscription.throttleEnds;
            const std::int64_t behind = now - subscription.throttleEnds;
            subscription.throttleEnds +=
                (behind / subscription.throttle + 1) * subscription.throttle;
        } else {
            subscription.throttling = false;
        }
    }
    return reported;
}

std::optional<std::int64_t> BcmEngine::earliestDue() const
{
    std::optional<std::int64_t> earliest;
    if (!dues_.empty()) {
        earliest = dues_.front().at;
    }
    for (const auto& [key, subscription] : subscriptions_) {
        if (subscription.throttling && (!earliest || subscription.throttleEnds < *earliest)) {
            earliest = subscription.throttleEnds;
        }
    }
    return earliest;
}

} // namespace bus
