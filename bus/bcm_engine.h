// What the kernel's broadcast manager does for one socketcand connection in
// BCM mode, without sockets or timers of its own: cyclic send jobs on an
// absolute schedule, and subscriptions to identifiers (every frame, or
// only changes of the bits under a mask, or a multiplexed set of masks),
// each optionally throttled to one report per interval. Time comes in as
// arguments (nanoseconds); frames go out through a BcmSink. The daemon's
// BCM mode (bcm_mode.*) wires it to a bus and a timer; the tests drive it
// with a clock of their own.
#pragma once

#include "socketcand/bcm.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

namespace bus {

using socketcand::Frame;

// The share of a bus that cyclic jobs may take, counted over every
// connection's jobs: a job that would take more is refused, so jobs never
// starve the bus's other senders.
class JobBudget {
public:
    // `perSecond` units a second in all; `units` says what one frame costs
    // (its bits on a timed bus, 1 on an untimed one).
    JobBudget(std::uint64_t perSecond, std::function<unsigned(const Frame&)> units)
        : limit_(perSecond * kScale), units_(std::move(units))
    {
    }

    // What a frame every `intervalNanos` costs.
    std::uint64_t cost(const Frame& frame, std::int64_t intervalNanos) const;
    bool take(std::uint64_t cost);
    void give(std::uint64_t cost) { used_ -= cost; }
    std::uint64_t used() const { return used_; }

private:
    // Costs are units per 1,000 s, so that slow jobs still cost something.
    static constexpr std::uint64_t kScale = 1000;
    std::uint64_t limit_;
    std::uint64_t used_ = 0;
    std::function<unsigned(const Frame&)> units_;
};

class BcmSink {
public:
    virtual ~BcmSink() = default;
    // A job's frame, for the bus.
    virtual void send(const Frame& frame) = 0;
    // A frame for the client, stamped with the bus's time of it.
    virtual void report(const Frame& frame, std::int64_t micros) = 0;
};

struct BcmLimits {
    std::size_t maxJobs = 1024;
    std::size_t maxSubscriptions = 1024;
};

class BcmEngine {
public:
    BcmEngine(JobBudget& budget, BcmSink& sink, BcmLimits limits = {});
    // Gives the jobs' share of the bus back.
    ~BcmEngine();
    BcmEngine(const BcmEngine&) = delete;
    BcmEngine& operator=(const BcmEngine&) = delete;

    // A command of socketcand's BCM mode at `now`: null, or what is wrong
    // (nothing changed then).
    const char* command(const socketcand::BcmCommand& command, std::int64_t now);
    // Every job and subscription ends.
    void clear();

    bool subscribed() const { return !subscriptions_.empty(); }
    std::size_t jobs() const { return jobs_.size(); }

    // Sends the frames of the jobs due by `now`, each at most once: a job
    // that fell behind skips what it missed and keeps its schedule.
    void runJobs(std::int64_t now);
    // A frame the bus carried, stamped `micros`, arriving at `now`: reported
    // at once, held back by a throttle, or not at all.
    void receive(const Frame& frame, std::int64_t micros, std::int64_t now);
    // Reports the frames held back by throttles whose interval ended by
    // `now`, at most `max` of them (the rest stay held; earliestDue says
    // when to come back).
    std::size_t flush(std::int64_t now, std::size_t max);
    // The earliest time runJobs or flush has work, if any.
    std::optional<std::int64_t> earliestDue() const;

private:
    struct Job {
        Frame frame;
        std::int64_t interval = 0;
        std::int64_t next = 0;
        std::uint64_t cost = 0;
        std::uint64_t generation = 0;
    };
    struct Due {
        std::int64_t at;
        std::uint32_t key;
        std::uint64_t generation;
        bool operator>(const Due& other) const { return at > other.at; }
    };
    // One mask's state: the last frame that passed it, and whether it is
    // held back by the throttle.
    struct Slot {
        socketcand::Mask mask{};
        bool seen = false;
        bool held = false;
        Frame last;
        std::int64_t lastMicros = 0;
    };
    static constexpr std::int64_t kLongAgo = INT64_MIN / 2;
    struct Subscription {
        bool everyFrame = false; // subscribe: no content check
        bool multiplexed = false;
        std::int64_t throttle = 0;
        std::int64_t lastReport = kLongAgo;
        bool throttling = false;
        std::int64_t throttleEnds = 0;
        std::vector<Slot> slots; // multiplexed: [0] is the multiplex mask
    };

    const char* add(const Frame& frame, std::int64_t interval, std::int64_t now);
    const char* update(const Frame& frame);
    const char* subscribe(const socketcand::BcmCommand& command);
    void pass(Subscription& subscription, Slot& slot, const Frame& frame, std::int64_t micros,
              std::int64_t now);
    void schedule(std::uint32_t key, const Job& job);

    JobBudget& budget_;
    BcmSink& sink_;
    BcmLimits limits_;
    std::unordered_map<std::uint32_t, Job> jobs_;
    std::vector<Due> dues_; // a min-heap; entries of replaced jobs linger
    std::uint64_t generations_ = 0;
    std::unordered_map<std::uint32_t, Subscription> subscriptions_;
};

} // namespace bus
