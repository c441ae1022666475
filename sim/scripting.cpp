/*
 * Keeps a scripted status per operation, each with a count of calls still answered as usual, plus
 * a fixed log of calls that log opens an entry in and done finishes; reset clears both.
 */
#include "sim/scripting.h"

#include <algorithm>

namespace sim {

void Scripting::reset()
{
    statuses_.fill(NCD_SUCCESS);
    delays_.fill(0);
    openPort_.reset();
    receiveNothing_ = false;
    logging_ = true;
    callCount_ = 0;
}

void Scripting::setStatus(std::int32_t op, NcdStatus status, std::int32_t after)
{
    // An op outside 0 to SIM_OP_COUNT - 1 changes nothing.
    if (op >= 0 && op < SIM_OP_COUNT) {
        statuses_[static_cast<std::size_t>(op)] = status;
        // A negative after counts as zero, so the status applies from the next call.
        delays_[static_cast<std::size_t>(op)] = std::max(after, 0);
    }
}

NcdStatus Scripting::scripted(SimOp op)
{
    std::int32_t& delay = delays_[static_cast<std::size_t>(op)];
    // Example: setStatus(op, s, 2) lets the next two calls go on as usual (delay 2 to 1, then 1 to
    // 0), and the third and later answer s.
    if (delay > 0) {
        --delay;
        return NCD_SUCCESS;
    }
    return statuses_[static_cast<std::size_t>(op)];
}

SimCall* Scripting::log(SimOp op, std::initializer_list<std::uint32_t> args)
{
    // Past kMaxLog entries, calls go unlogged until clearCalls.
    if (!logging_ || callCount_ >= kMaxLog) {
        return nullptr;
    }
    SimCall& entry = log_[static_cast<std::size_t>(callCount_++)];
    entry = SimCall{};
    entry.op = op;
    std::copy_n(args.begin(), std::min(args.size(), std::size(entry.arg)), entry.arg);
    return &entry;
}

NcdStatus Scripting::done(SimCall* entry, NcdStatus status)
{
    if (entry != nullptr) {
        entry->result = status;
    }
    return status;
}

bool Scripting::call(std::int32_t index, SimCall& out) const
{
    if (index < 0 || index >= callCount_) {
        return false;
    }
    out = log_[static_cast<std::size_t>(index)];
    return true;
}

} // namespace sim
