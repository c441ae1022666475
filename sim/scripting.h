// What tests script into the simulated driver and read back from it: a
// status an operation answers instead of doing its work, the answer of the
// next OPEN_PORTs, a RECEIVE that hands out nothing, and the log of every
// call. Kept apart from the bus so that the bus's code says only what a
// driver does. Not locked: the bus calls it with its own lock held.
#pragma once

#include "sim/sim_control.h"
#include "src/vcand32/vcand32_records.h"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>

namespace sim {

using morvantis::NcdStatus;

class Scripting {
public:
    // The answer every OPEN_PORT gives while it is scripted.
    struct OpenPortAnswer {
        NcdStatus status = NCD_SUCCESS;
        std::int32_t handle = -1;
        std::uint32_t permission = 0;
    };

    // No scripts, logging on, log empty.
    void reset();

    // From the next call on (after `after` more calls as usual), `op`
    // answers `status`; NCD_SUCCESS restores the usual answers.
    void setStatus(std::int32_t op, NcdStatus status, std::int32_t after);
    // What `op` answers now: a scripted status, or NCD_SUCCESS to go on as
    // usual. Each call counts down the calls still to go as usual.
    NcdStatus scripted(SimOp op);

    void scriptOpenPort(const OpenPortAnswer& answer) { openPort_ = answer; }
    void clearOpenPortScript() { openPort_.reset(); }
    const std::optional<OpenPortAnswer>& openPortAnswer() const { return openPort_; }

    void setReceiveNothing(bool on) { receiveNothing_ = on; }
    bool receiveNothing() const { return receiveNothing_; }

    // The call log: the first kMaxLog calls after clearCalls. `log` makes
    // an entry with the call's arguments, or returns null when not
    // logging; `done` records the result in it and returns the result.
    void setLogging(bool on) { logging_ = on; }
    SimCall* log(SimOp op, std::initializer_list<std::uint32_t> args = {});
    static NcdStatus done(SimCall* entry, NcdStatus status);
    std::int32_t callCount() const { return callCount_; }
    bool call(std::int32_t index, SimCall& out) const;
    void clearCalls() { callCount_ = 0; }

private:
    static constexpr int kMaxLog = 4096;

    std::array<NcdStatus, SIM_OP_COUNT> statuses_{};
    std::array<std::int32_t, SIM_OP_COUNT> delays_{}; // calls still to go as usual
    std::optional<OpenPortAnswer> openPort_;
    bool receiveNothing_ = false;
    bool logging_ = true;
    std::array<SimCall, kMaxLog> log_{};
    std::int32_t callCount_ = 0;
};

} // namespace sim
