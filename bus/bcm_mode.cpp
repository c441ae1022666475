#include "bus/bcm_mode.h"

namespace bus {

using socketcand::BcmCommand;

JobBudget BusJobBudget(std::uint32_t bitrate)
{
    constexpr std::uint64_t kUntimedFrames = 200000;
    if (bitrate == 0) {
        return JobBudget(kUntimedFrames, [](const Frame&) { return 1u; });
    }
    return JobBudget(bitrate / 2, FrameBits);
}

BcmMode::BcmMode(Bus& bus, Bus::NodeId node, JobBudget& budget, bool listenOnly, BcmLimits limits)
    : bus_(bus), node_(node), engine_(budget, *this, limits), listenOnly_(listenOnly)
{
}

void BcmMode::exit()
{
    engine_.clear();
    receiveWhileSubscribed();
}

void BcmMode::receiveWhileSubscribed()
{
    // The ring is read only while something may be reported; a client's
    // own frames count, as they reach its own subscriptions.
    bus_.setReceiving(node_, engine_.subscribed(), true);
}

BcmMode::Outcome BcmMode::handle(std::string_view body, const socketcand::ClientMessage& message,
                                 std::int64_t nanos, bool& carried, const char*& error)
{
    const BcmCommand command = socketcand::ParseBcmCommand(body);
    if (command.kind == BcmCommand::Kind::Bad) {
        error = command.error;
        return Outcome::Refused;
    }
    if (command.kind == BcmCommand::Kind::Other) {
        if (message.kind != socketcand::ClientMessage::Kind::Send) {
            return Outcome::NotMine;
        }
        if (listenOnly_) {
            error = kListenOnly;
            return Outcome::Refused;
        }
        bus_.send(node_, message.frame, nanos);
        carried = true;
        return Outcome::Done;
    }
    if (listenOnly_ &&
        (command.kind == BcmCommand::Kind::Add || command.kind == BcmCommand::Kind::Update)) {
        error = kListenOnly;
        return Outcome::Refused;
    }
    error = engine_.command(command, nanos);
    if (error != nullptr) {
        return Outcome::Refused;
    }
    receiveWhileSubscribed();
    if (command.kind == BcmCommand::Kind::Add) {
        // An add sends its first frame at once.
        carried = poll(nanos) || carried;
    }
    return Outcome::Done;
}

bool BcmMode::poll(std::int64_t nanos)
{
    now_ = nanos;
    sent_ = false;
    engine_.runJobs(nanos);
    return sent_;
}

void BcmMode::send(const Frame& frame)
{
    // A timed bus takes what the node's queue holds; a job that finds it
    // full skips this frame and keeps its schedule, as a controller whose
    // transmit buffers are full drops it.
    if (bus_.timed() && !bus_.roomToSend(node_)) {
        ++skipped_;
        return;
    }
    bus_.send(node_, frame, now_);
    sent_ = true;
}

void BcmMode::report(const Frame& frame, std::int64_t micros)
{
    // A newline before each frame: python-can's reader drops the
    // character after the last message of a read.
    out_[used_++] = '\n';
    used_ += socketcand::FormatBcmFrame(out_ + used_, frame, micros);
}

std::size_t BcmMode::give(char* out, std::size_t room, std::int64_t nanos)
{
    out_ = out;
    used_ = 0;
    // Each ring position and each throttled frame makes at most one report.
    std::size_t fits =
        (room - (socketcand::kMaxFormatted + 1)) / (socketcand::kMaxFormattedBcmFrame + 1);
    fits -= engine_.flush(nanos, fits);
    bus_.drain(
        node_, fits,
        [&](const Record& record) { engine_.receive(record.frame, record.micros, nanos); },
        [&] {
            out_[used_++] = '\n';
            used_ += socketcand::FormatErrorFrame(out_ + used_, socketcand::kErrorClassController,
                                                  nanos / 1000);
        });
    out_ = nullptr;
    return used_;
}

} // namespace bus
