#include "bus/connection.h"

#include <algorithm>
#include <cstring>

namespace bus {

using socketcand::ClientMessage;

Connection::Connection(BusRegistry& registry, NodeEvents& events, std::uint32_t nodeNumber,
                       std::size_t maxLine, Peer peer)
    : registry_(registry), events_(events), nodeNumber_(nodeNumber), maxLine_(maxLine),
      splitter_(maxLine), errorMask_(registry.faultPolicy().errorMask), peer_(std::move(peer))
{
}

Connection::~Connection() = default;

void Connection::refuse()
{
    replyError("too many connections");
    closing_ = true;
}

std::size_t Connection::take(std::string_view chunk)
{
    if (closing_) {
        return 0;
    }
    now_ = NowNanos();
    carried_ = false;
    if (mode_ == Mode::Isotp) {
        isotp_->poll(now_); // frames that waited for room in the send queue
    }
    // Still waiting for room in a timed bus's send queue (the bus calls
    // NodeEvents::roomToSend): the owner may offer the rest sooner, when
    // a write to the client ends, and a send now would find no room.
    if (bus_ != nullptr && !bus_->roomToSend(node_)) {
        return 0;
    }
    const std::size_t taken = splitter_.feed(
        chunk, [this](std::string_view body) { return handle(body); },
        [this](const char* reason) { return bad(reason); });
    if (carried_) {
        registry_.carried(*bus_);
    }
    return taken;
}

bool Connection::bad(const char* reason)
{
    registry_.countBad();
    replyError(reason);
    return roomToGoOn();
}

bool Connection::roomToGoOn()
{
    if (bus_ != nullptr && !bus_->roomToSend(node_)) {
        return false; // the bus calls NodeEvents::roomToSend()
    }
    if (mode_ == Mode::Isotp && !isotp_->hasRoom()) {
        return false; // given on (give) first
    }
    if (mode_ == Mode::Control && control_->listing()) {
        return false; // the listing goes out (give) before any later answer
    }
    // Room for the most one message is answered with: a mode switch that
    // names what leaving ISO-TP mode dropped, and its ok.
    return !closing_ && replySize_ + 2 * kMaxReply <= kReplySize;
}

bool Connection::handle(std::string_view body)
{
    const ClientMessage message = socketcand::ParseClientMessage(body);
    using Kind = ClientMessage::Kind;
    if (message.kind == Kind::Echo) {
        reply(socketcand::kEcho);
        return roomToGoOn();
    }
    if (message.kind == Kind::Extensions) {
        extensions_ = true;
        if (raw_) {
            raw_->withExtensions();
        }
        reply(socketcand::kOk);
        return roomToGoOn();
    }
    if (message.kind == Kind::Errors) {
        // Kept for a bus opened later; the bus keeps error frames only for
        // a node that asked.
        errorMask_ = message.errorMask;
        errorCounters_ = message.errorCounters;
        if (bus_ != nullptr) {
            bus_->setErrorMask(node_, errorMask_, errorCounters_);
            raw_->withCounters(errorCounters_);
        }
        reply(socketcand::kOk);
        return roomToGoOn();
    }
    if (bus_ == nullptr) {
        if (message.kind == Kind::Bad && body.substr(0, 4) == "open") {
            closing_ = true; // as the daemon does on a refused open
        }
        return beforeOpen(message);
    }
    // ISO-TP mode reads its own messages; echo, the extensions, open and
    // the mode switches stay the connection's.
    if (mode_ == Mode::Isotp && message.kind != Kind::Open && message.kind != Kind::RawMode &&
        message.kind != Kind::BcmMode && message.kind != Kind::ControlMode &&
        message.kind != Kind::IsotpMode) {
        isotp_->handle(body, now_);
        return roomToGoOn();
    }
    switch (message.kind) {
    case Kind::Open:
        return bad("a bus is already open");
    case Kind::RawMode:
        switchMode(Mode::Raw);
        break;
    case Kind::BcmMode:
        switchMode(Mode::Bcm);
        break;
    case Kind::ControlMode:
        switchMode(Mode::Control);
        break;
    case Kind::IsotpMode:
        switchMode(Mode::Isotp);
        break;
    case Kind::BitTiming:
    case Kind::ControllerModes:
        return bad("a bus's settings come before it is opened");
    default:
        return inMode(body, message);
    }
    return roomToGoOn();
}

bool Connection::inMode(std::string_view body, const ClientMessage& message)
{
    const char* error = nullptr;
    switch (mode_) {
    case Mode::Raw:
        if (message.kind == ClientMessage::Kind::Send && modes_.listenOnly) {
            return bad(kListenOnly);
        }
        switch (raw_->handle(message, now_)) {
        case RawMode::Outcome::Sent:
            carried_ = true;
            return roomToGoOn();
        case RawMode::Outcome::Refused:
            return bad(kBusOff);
        case RawMode::Outcome::NotMine:
            break;
        }
        break;
    case Mode::Bcm:
        switch (bcm_->handle(body, message, now_, carried_, error)) {
        case BcmMode::Outcome::Done:
            return roomToGoOn();
        case BcmMode::Outcome::Refused:
            return bad(error);
        case BcmMode::Outcome::NotMine:
            break;
        }
        break;
    case Mode::Control:
        switch (control_->handle(body, now_, error)) {
        case ControlMode::Outcome::Done:
            return roomToGoOn();
        case ControlMode::Outcome::Changed:
            // A fault's due times (its end, a recovery) wake the bus's timer.
            carried_ = true;
            reply(socketcand::kOk);
            return roomToGoOn();
        case ControlMode::Outcome::Refused:
            return bad(error);
        case ControlMode::Outcome::NotMine:
            break;
        }
        break;
    case Mode::Isotp:
        break;
    }
    // A message of another mode, or a malformed one.
    return bad(message.kind == ClientMessage::Kind::Bad ? message.error
                                                        : socketcand::kUnknownCommand);
}

void Connection::switchMode(Mode mode)
{
    if (mode != mode_) {
        switch (mode_) {
        case Mode::Raw:
            raw_->exit();
            break;
        case Mode::Bcm:
            bcm_->exit();
            break;
        case Mode::Control:
            control_->exit();
            break;
        case Mode::Isotp:
            if (const char* lost = isotp_->leave()) {
                replyError(lost);
            }
            splitter_.setLimit(maxLine_);
            raw_->exit();
            break;
        }
        switch (mode) {
        case Mode::Raw:
            raw_->enter(modes_.loopback);
            break;
        case Mode::Isotp:
            // ISO-TP mode reads every frame of others, for its channel.
            raw_->enter(false);
            splitter_.setLimit(std::max(maxLine_, kIsotpLine));
            break;
        case Mode::Bcm:
        case Mode::Control:
            break;
        }
        mode_ = mode;
    }
    reply(socketcand::kOk);
}

bool Connection::putFrame(const Frame& frame)
{
    if (!bus_->roomToSend(node_)) {
        return false; // ISO-TP mode polls again once there is room
    }
    // Stamped with the time the channel paced it by. A node that is bus-off
    // loses it (counted in its drops), as a controller does; the message
    // goes on and the peer's time-out tells of it.
    bus_->send(node_, frame, now_);
    carried_ = true;
    return true;
}

void Connection::answerError(const char* reason)
{
    registry_.countBad();
    replyError(reason);
}

bool Connection::beforeOpen(const ClientMessage& message)
{
    using Kind = ClientMessage::Kind;
    switch (message.kind) {
    case Kind::Open:
        return open(message);
    case Kind::BitTiming: {
        const socketcand::BitTiming& t = message.timing;
        // Without a bitrate, the time quanta give it.
        std::uint64_t bitrate = t.bitrate;
        const std::uint64_t quanta = std::uint64_t{1} + t.propSeg + t.phaseSeg1 + t.phaseSeg2;
        if (bitrate == 0 && t.tq != 0) {
            bitrate = 1000000000ULL / (t.tq * quanta);
        }
        if (bitrate > kMaxBitrate || (bitrate == 0 && t.tq != 0)) {
            return bad("bitrate beyond 1 to 10000000 bit/s");
        }
        if (const char* error =
                registry_.setBitrate(message.name, static_cast<std::uint32_t>(bitrate))) {
            return bad(error);
        }
        bitrateBus_ = message.name;
        bitrate_ = static_cast<std::uint32_t>(bitrate);
        reply(socketcand::kOk);
        return roomToGoOn();
    }
    case Kind::ControllerModes:
        modesBus_ = message.name;
        modes_ = message.modes;
        reply(socketcand::kOk);
        return roomToGoOn();
    case Kind::Bad:
        return bad(message.error);
    default:
        return bad("no bus open");
    }
}

bool Connection::open(const ClientMessage& message)
{
    bus_ = registry_.openBus(message.name);
    if (bus_ == nullptr) {
        replyError("too many buses");
        closing_ = true;
        return false;
    }
    if (modesBus_ != message.name) {
        modes_ = {};
    }
    if (bitrateBus_ != message.name) {
        bitrate_ = 0;
    }
    node_ = bus_->join(events_, nodeNumber_);
    bus_->declare(node_, bitrate_, modes_.listenOnly);
    bus_->setErrorMask(node_, errorMask_, errorCounters_);
    raw_.emplace(*bus_, node_);
    raw_->withCounters(errorCounters_);
    isotp_.emplace(static_cast<IsotpMode::Link&>(*this));
    if (extensions_) {
        raw_->withExtensions();
    }
    bcm_.emplace(*bus_, node_, registry_.jobBudget(*bus_), modes_.listenOnly);
    const FaultPolicy& policy = registry_.faultPolicy();
    control_.emplace(*bus_, registry_, policy.enabled, peer_.ownHost);
    mode_ = Mode::Bcm;
    reply(socketcand::kOk);
    return roomToGoOn();
}

std::optional<std::int64_t> Connection::deadline() const
{
    if (bus_ == nullptr || closing_) {
        return std::nullopt;
    }
    switch (mode_) {
    case Mode::Bcm:
        return bcm_->deadline();
    case Mode::Control:
        return control_->deadline();
    case Mode::Isotp:
        return isotp_->deadline();
    case Mode::Raw:
        break;
    }
    return std::nullopt;
}

void Connection::poll(std::int64_t nanos)
{
    if (bus_ == nullptr || closing_) {
        return;
    }
    if (mode_ == Mode::Bcm && bcm_->poll(nanos)) {
        registry_.carried(*bus_);
        return;
    }
    if (mode_ != Mode::Isotp) {
        return;
    }
    carried_ = false;
    now_ = nanos;
    // On a timed bus the channel keeps the bus's clock: what falls due goes
    // at its due time, however late the daemon's thread wakes (the bus
    // starts it no earlier than the wire is free).
    if (const std::optional<std::int64_t> due = isotp_->deadline();
        bus_->timed() && due && *due < nanos) {
        now_ = *due;
    }
    isotp_->poll(now_);
    if (carried_) {
        registry_.carried(*bus_);
    }
}

void Connection::reply(std::string_view text)
{
    std::memcpy(replies_.data() + replySize_, text.data(), text.size());
    replySize_ += text.size();
}

void Connection::replyError(const char* reason)
{
    // A reason too long for the reply is cut, and the message still ends.
    constexpr std::string_view kStart = "< error ";
    constexpr std::string_view kEnd = " >";
    const std::string_view words =
        std::string_view(reason).substr(0, kMaxReply - kStart.size() - kEnd.size());
    reply(kStart);
    reply(words);
    reply(kEnd);
}

std::size_t Connection::give(char* out, std::size_t room)
{
    std::size_t used = replySize_;
    std::memcpy(out, replies_.data(), replySize_);
    replySize_ = 0;
    if (bus_ == nullptr || closing_) {
        return used;
    }
    switch (mode_) {
    case Mode::Raw:
        used += raw_->give(out + used, room - used);
        break;
    case Mode::Bcm:
        used += bcm_->give(out + used, room - used, NowNanos());
        break;
    case Mode::Control:
        used += control_->give(out + used, room - used, NowNanos());
        break;
    case Mode::Isotp:
        break;
    }
    return used + giveIsotp(out + used, room - used);
}

std::size_t Connection::giveIsotp(char* out, std::size_t room)
{
    // What waits from before (also after leaving the mode: its last error).
    std::size_t used = isotp_->give(out, room);
    if (mode_ != Mode::Isotp) {
        return used;
    }
    // The bus's frames go to the channel, one at a time while what they
    // may bring fits; what they bring goes out in this batch.
    const std::int64_t now = NowNanos();
    const bool timed = bus_->timed();
    carried_ = false;
    while (isotp_->hasRoom() && bus_->drain(
                                    node_, 1,
                                    [&](const Record& record) {
                                        // On a timed bus the answer to a frame (a flow control,
                                        // the consecutive frames it lets go) follows it in bus
                                        // time, from the end of that frame.
                                        now_ = timed ? record.micros * 1000 : now;
                                        isotp_->frame(record.frame, record.micros, now_);
                                    },
                                    [&] { isotp_->lostFrames(now / 1000); }) != 0) {
    }
    used += isotp_->give(out + used, room - used);
    if (carried_) {
        // Not now: carrying wakes the nodes, this one among them, whose
        // batch is being filled.
        registry_.carriedSoon(*bus_);
    }
    return used;
}

socketcand::NodeMode Connection::mode() const
{
    if (bus_ == nullptr) {
        return socketcand::NodeMode::None;
    }
    switch (mode_) {
    case Mode::Raw:
        return socketcand::NodeMode::Raw;
    case Mode::Bcm:
        return socketcand::NodeMode::Bcm;
    case Mode::Control:
        return socketcand::NodeMode::Control;
    case Mode::Isotp:
        return socketcand::NodeMode::Isotp;
    }
    return socketcand::NodeMode::None;
}

bool Connection::framesToSend() const
{
    return bus_ != nullptr && bus_->status(node_).waiting != 0;
}

void Connection::leave()
{
    if (bus_ != nullptr) {
        // The client's jobs end with it, and give back their share.
        bcm_.reset();
        control_.reset();
        raw_.reset();
        isotp_.reset();
        bus_->leave(node_);
        bus_ = nullptr;
    }
}

} // namespace bus
