#include "bus/control_mode.h"

namespace bus {

using socketcand::ControlCommand;

ControlMode::Outcome ControlMode::handle(std::string_view body, std::int64_t nanos,
                                         const char*& error)
{
    const ControlCommand command = socketcand::ParseControlCommand(body);
    switch (command.kind) {
    case ControlCommand::Kind::Other:
    // Not served by this mode: the client hears what a real socketcand
    // answers them.
    case ControlCommand::Kind::Nodes:
    case ControlCommand::Kind::Fault:
        return Outcome::NotMine;
    case ControlCommand::Kind::Bad:
        error = command.error;
        return Outcome::Refused;
    case ControlCommand::Kind::Statistics:
        break;
    }
    // The first report at once, so that a client has its starting point;
    // the next ones on a schedule from there.
    interval_ = std::int64_t{command.millis} * 1000000;
    next_ = nanos;
    return Outcome::Done;
}

std::optional<std::int64_t> ControlMode::deadline() const
{
    if (interval_ == 0) {
        return std::nullopt;
    }
    return next_;
}

std::size_t ControlMode::give(char* out, std::size_t room, std::int64_t nanos)
{
    if (interval_ == 0 || nanos < next_ || room < kMinRoom) {
        return 0;
    }
    // A report not written for a while (a client that does not read) is
    // one report, not many.
    next_ += ((nanos - next_) / interval_ + 1) * interval_;
    const socketcand::Statistics counters{bus_.dataBytes(), bus_.frames(), bus_.dataBytes(),
                                          bus_.frames()};
    out[0] = '\n';
    return 1 + socketcand::FormatStat(out + 1, counters);
}

} // namespace bus
