#include "bus/connection.h"

#include <cstdio>
#include <cstring>

namespace bus {

using socketcand::ClientMessage;

Connection::Connection(BusRegistry& registry, NodeEvents& events, std::uint32_t nodeNumber,
                       std::size_t maxLine)
    : registry_(registry), events_(events), nodeNumber_(nodeNumber), maxLine_(maxLine),
      splitter_(maxLine)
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
    // Room for the most one message is answered with: a mode switch that
    // names what leaving ISO-TP mode dropped, and its ok.
    return !closing_ && replySize_ + 2 * kMaxReply <= kReplySize;
}

bool Connection::handle(std::string_view body)
{
    const ClientMessage message = socketcand::ParseClientMessage(body);
    using Kind = ClientMessage::Kind;
    // ISO-TP mode reads its own messages; echo and the mode switches stay
    // the connection's.
    if (mode_ == Mode::Isotp && message.kind != Kind::Open && message.kind != Kind::RawMode &&
        message.kind != Kind::BcmMode && message.kind != Kind::IsotpMode &&
        message.kind != Kind::Echo) {
        isotp_->handle(body, now_);
        return roomToGoOn();
    }
    if (message.kind == Kind::Bad) {
        if (bus_ == nullptr && body.substr(0, 4) == "open") {
            closing_ = true; // as the daemon does on a refused open
        }
        return bad(message.error);
    }
    if (bus_ == nullptr) {
        return open(message);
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
    case Kind::IsotpMode:
        switchMode(Mode::Isotp);
        break;
    case Kind::Echo:
        reply(socketcand::kEcho);
        break;
    default:
        // Every mode served so far takes the rest as raw mode does.
        if (raw_->handle(message, now_)) {
            carried_ = true;
        }
        break;
    }
    return roomToGoOn();
}

void Connection::switchMode(Mode mode)
{
    if (mode_ == Mode::Isotp && mode != Mode::Isotp) {
        if (const char* lost = isotp_->leave()) {
            replyError(lost);
        }
        splitter_.setLimit(maxLine_);
    }
    if (mode == Mode::Bcm) {
        raw_->exit();
    } else {
        // ISO-TP mode reads every frame too, for its channel.
        raw_->enter();
    }
    if (mode == Mode::Isotp && mode_ != Mode::Isotp) {
        splitter_.setLimit(std::max(maxLine_, kIsotpLine));
    }
    mode_ = mode;
    reply(socketcand::kOk);
}

bool Connection::putFrame(const Frame& frame)
{
    if (!bus_->roomToSend(node_)) {
        return false; // ISO-TP mode polls again once there is room
    }
    // Stamped with the time the channel paced it by.
    bus_->send(node_, frame, now_);
    carried_ = true;
    return true;
}

void Connection::answerError(const char* reason)
{
    registry_.countBad();
    replyError(reason);
}

std::optional<std::int64_t> Connection::deadline() const
{
    return mode_ == Mode::Isotp ? isotp_->deadline() : std::nullopt;
}

void Connection::poll(std::int64_t nanos)
{
    if (mode_ != Mode::Isotp || closing_) {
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

bool Connection::open(const ClientMessage& message)
{
    if (message.kind != ClientMessage::Kind::Open) {
        return bad("no bus open");
    }
    bus_ = registry_.openBus(message.name);
    if (bus_ == nullptr) {
        replyError("too many buses");
        closing_ = true;
        return false;
    }
    node_ = bus_->join(events_, nodeNumber_);
    raw_.emplace(*bus_, node_);
    isotp_.emplace(static_cast<IsotpMode::Link&>(*this));
    mode_ = Mode::Bcm;
    reply(socketcand::kOk);
    return roomToGoOn();
}

void Connection::reply(std::string_view text)
{
    std::memcpy(replies_.data() + replySize_, text.data(), text.size());
    replySize_ += text.size();
}

void Connection::replyError(const char* reason)
{
    char text[kMaxReply];
    const int n = std::snprintf(text, sizeof text, "< error %s >", reason);
    reply(std::string_view(text, static_cast<std::size_t>(n)));
}

std::size_t Connection::give(char* out, std::size_t room)
{
    std::size_t used = replySize_;
    std::memcpy(out, replies_.data(), replySize_);
    replySize_ = 0;
    if (bus_ != nullptr && !closing_ && mode_ == Mode::Raw) {
        used += raw_->give(out + used, room - used);
    }
    if (bus_ != nullptr && !closing_) {
        used += giveIsotp(out + used, room - used);
    }
    return used;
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

void Connection::leave()
{
    if (bus_ != nullptr) {
        raw_.reset();
        isotp_.reset();
        bus_->leave(node_);
        bus_ = nullptr;
    }
}

} // namespace bus
