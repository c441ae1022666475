/*
 * Serves one client's control-mode commands: handle() parses a message and either refuses it,
 * passes a fault to the bus, builds a nodes listing or starts periodic statistics. interval_ and
 * next_ hold the report schedule, and deadline() reads them so the caller knows when to call
 * again. listing_ and listed_ hold a listing built from the bus in one go and handed out over as
 * many give() calls as the output room needs. give() writes what is left of the listing before any
 * due report, so a report never lands inside a listing.
 */
#include "bus/control_mode.h"

#include <algorithm>
#include <array>

namespace bus {

using socketcand::ControlCommand;
using socketcand::FaultCommand;

namespace {

// Maps the bus's node state onto the protocol's value of the same name.
socketcand::NodeState ReportedState(NodeState state)
{
    switch (state) {
    case NodeState::Active:
        return socketcand::NodeState::Active;
    case NodeState::Warning:
        return socketcand::NodeState::Warning;
    case NodeState::Passive:
        return socketcand::NodeState::Passive;
    case NodeState::BusOff:
        return socketcand::NodeState::BusOff;
    }
    // Reached only by a value outside the four enumerators.
    return socketcand::NodeState::Active;
}

} // namespace

ControlMode::Outcome ControlMode::handle(std::string_view body, std::int64_t nanos,
                                         const char*& error)
{
    const ControlCommand command = socketcand::ParseControlCommand(body);
    switch (command.kind) {
    case ControlCommand::Kind::Other:
        // Not a control-mode command, so the caller is to handle the message another way.
        return Outcome::NotMine;
    case ControlCommand::Kind::Bad:
        error = command.error;
        return Outcome::Refused;
    case ControlCommand::Kind::Nodes:
        // Read-only, so allowed with faults off; but the peers and the
        // bus's health are the own host's business.
        if (!ownHost_) {
            error = kNotOwnHost;
            return Outcome::Refused;
        }
        list();
        return Outcome::Done;
    case ControlCommand::Kind::Fault:
        // Faults being off is reported before the host check; fault() returns nullptr when the bus
        // accepted the change.
        error = !faultsAllowed_ ? kFaultsOff
                : !ownHost_     ? kNotOwnHost
                                : fault(command.fault, nanos);
        return error == nullptr ? Outcome::Changed : Outcome::Refused;
    case ControlCommand::Kind::Statistics:
        break;
    }
    // The first report at once, so that a client has its starting point;
    // the next ones on a schedule from there.
    interval_ = std::int64_t{command.millis} * 1000000;
    // A due time equal to now makes the first report go out on the next give().
    next_ = nanos;
    return Outcome::Done;
}

const char* ControlMode::fault(const FaultCommand& command, std::int64_t nanos)
{
    // A fault with a duration ends at that bus time; without one it lasts
    // until cleared.
    std::optional<std::int64_t> until;
    // A duration of 0 leaves until empty. For example, nanos 1000000000 with 250 ms gives until
    // 1250000000.
    if (command.millis != 0) {
        until = nanos + std::int64_t{command.millis} * 1000000;
    }
    // An empty node means every node, for bus-off and restart. Disconnect takes command.node as it
    // stands.
    const std::optional<std::uint32_t> node =
        command.allNodes ? std::nullopt : std::optional<std::uint32_t>(command.node);
    using Kind = FaultCommand::Kind;
    switch (command.kind) {
    case Kind::Rate:
        return bus_.setErrorRate(command.ppm, nanos, until);
    case Kind::Seed:
        return bus_.setSeed(command.seed);
    case Kind::Short:
        return bus_.shortCircuit(nanos, until);
    case Kind::Disconnect:
        return bus_.disconnect(command.node, nanos, until);
    case Kind::BusOff:
        return bus_.busOff(node, nanos);
    case Kind::Restart:
        return bus_.restart(node, nanos);
    case Kind::ClearRate:
        return bus_.clearErrorRate(nanos);
    case Kind::ClearShort:
        return bus_.clearShort(nanos);
    case Kind::ClearAll:
        return bus_.clearAll(nanos);
    case Kind::ClearDisconnect:
        return bus_.clearDisconnect(command.node, nanos);
    }
    // Reached only by a value outside the enumerators; nullptr counts as accepted in handle().
    return nullptr;
}

void ControlMode::list()
{
    // A listing not fully given yet is dropped, and a new one is taken from the bus as it is now.
    listing_.clear();
    listed_ = 0;
    // One buffer, sized for the longer of the two line kinds, is reused for every line.
    std::array<char, std::max(socketcand::kMaxFormattedBus, socketcand::kMaxFormattedNode)> line{};
    const socketcand::BusReport report{bus_.bitrate(), bus_.frames(), bus_.errorFrames(),
                                       static_cast<std::uint64_t>(bus_.busyNanos() / 1000)};
    listing_.append(line.data(), socketcand::FormatBusReport(line.data(), report));
    bus_.forEachNode([&](const NodeStatus& status) {
        // A node the directory does not know gets peer "-" and mode None.
        const NodeDirectory::Owner owner = nodes_.ownerOf(status.number);
        socketcand::NodeReport node;
        node.number = status.number;
        node.peer = owner.peer;
        node.mode = owner.mode;
        node.bitrate = status.bitrate;
        node.state = ReportedState(status.state);
        node.tec = status.tec;
        node.rec = status.rec;
        node.sent = status.sent;
        node.received = status.received;
        node.drops = status.drops;
        node.listenOnly = status.listenOnly;
        node.disconnected = status.disconnected;
        node.otherBitrate = status.otherBitrate;
        listing_.append(line.data(), socketcand::FormatNodeReport(line.data(), node));
    });
    // The ok line closes the listing, so the client knows where it ends.
    listing_.append(socketcand::kOk);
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
    std::size_t used = 0;
    if (listing()) {
        // What does not fit waits for the next batch; a report due keeps
        // its room.
        used = std::min(room - kMinRoom, listing_.size() - listed_);
        listing_.copy(out, used, listed_);
        listed_ += used;
        // No report is written while the listing is unfinished.
        if (listing()) {
            return used;
        }
        listing_.clear();
        listed_ = 0;
    }
    // No report when reports are off, the next one is not due yet, or too little room is left.
    if (interval_ == 0 || nanos < next_ || room - used < kMinRoom) {
        return used;
    }
    // A report not written for a while (a client that does not read) is
    // one report, not many.
    next_ += ((nanos - next_) / interval_ + 1) * interval_;
    // Receive and transmit get the same bus-wide bytes and frames.
    const socketcand::Statistics counters{bus_.dataBytes(), bus_.frames(), bus_.dataBytes(),
                                          bus_.frames()};
    // A newline goes before the stat line.
    out[used] = '\n';
    return used + 1 + socketcand::FormatStat(out + used + 1, counters);
}

} // namespace bus
