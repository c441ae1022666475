#include "bus/connection.h"

#include <cstdio>
#include <cstring>

namespace bus {

using socketcand::ClientMessage;

Connection::Connection(BusRegistry& registry, NodeEvents& events, std::uint32_t nodeNumber,
                       std::size_t maxLine)
    : registry_(registry), events_(events), nodeNumber_(nodeNumber), splitter_(maxLine)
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
    return !closing_ && replySize_ + kMaxReply <= kReplySize;
}

bool Connection::handle(std::string_view body)
{
    const ClientMessage message = socketcand::parseClientMessage(body);
    using Kind = ClientMessage::Kind;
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
        raw_->enter();
        mode_ = Mode::Raw;
        reply(socketcand::kOk);
        break;
    case Kind::BcmMode:
        raw_->exit();
        mode_ = Mode::Bcm;
        reply(socketcand::kOk);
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
    return used;
}

void Connection::leave()
{
    if (bus_ != nullptr) {
        raw_.reset();
        bus_->leave(node_);
        bus_ = nullptr;
    }
}

} // namespace bus
