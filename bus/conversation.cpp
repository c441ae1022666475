/*
 * Runs one client's side of the protocol over a Node. take() feeds bytes to the Splitter, which
 * calls handle() for each message and bad() for a malformed one. Answers collect in replies_ until
 * give() copies them out, followed by the frames the bus drains for this node. handle() and bad()
 * return roomToGoOn(), which stops the splitter when the send queue or the reply buffer is full.
 * The bytes not taken are offered again later.
 */
#include "bus/conversation.h"

#include <chrono>
#include <cstdio>
#include <cstring>

namespace bus {

Conversation::Conversation(Host& host, std::uint32_t nodeNumber, std::size_t maxMessage)
    : host_(host), splitter_(maxMessage)
{
    // number belongs to Node and identifies this node on the bus.
    number = nodeNumber;
}

void Conversation::refuse()
{
    replyError("too many connections");
    closing_ = true;
}

std::size_t Conversation::take(std::string_view chunk)
{
    // While closing, nothing is taken, so the socket side reads no further input.
    if (closing_) {
        return 0;
    }
    // Every message in the chunk shares one timestamp.
    now_ = nowNanos();
    carried_ = false;
    const std::size_t taken = splitter_.feed(
        chunk, [this](std::string_view body) { return handle(body); },
        [this](const char* reason) { return bad(reason); });
    // The host is told at most once per chunk, and only when a send was handled.
    if (carried_) {
        host_.carried(*bus_);
    }
    return taken;
}

bool Conversation::bad(const char* reason)
{
    host_.countBad();
    replyError(reason);
    return roomToGoOn();
}

bool Conversation::roomToGoOn()
{
    // A full send queue stops intake. waitingForRoom asks the bus to call resume() when space
    // frees.
    if (sendCount == Node::kSendQueue) {
        waitingForRoom = true; // the bus calls resume()
        return false;
    }
    // Intake goes on only while one more reply of the largest size fits. With 4096 and 96, that
    // means while replySize_ ≤ 4000.
    return !closing_ && replySize_ + kMaxReply <= kReplySize;
}

bool Conversation::handle(std::string_view body)
{
    const ClientMessage message = ParseClientMessage(body);
    using Kind = ClientMessage::Kind;
    if (message.kind == Kind::Bad) {
        // A malformed open with no bus open ends the connection.
        if (bus_ == nullptr && body.substr(0, 4) == "open") {
            closing_ = true; // as the daemon does on a refused open
        }
        return bad(message.error);
    }
    if (bus_ == nullptr) {
        if (message.kind != Kind::Open) {
            return bad("no bus open");
        }
        bus_ = host_.openBus(message.name);
        if (bus_ == nullptr) {
            replyError("too many buses");
            closing_ = true;
            return false;
        }
        bus_->join(*this);
        reply(kOk);
        return roomToGoOn();
    }
    switch (message.kind) {
    case Kind::Open:
        return bad("a bus is already open");
    case Kind::RawMode:
    case Kind::BcmMode:
        // Raw mode switches receiving on, and BCM mode switches it off.
        bus_->setReceiving(*this, message.kind == Kind::RawMode);
        reply(kOk);
        break;
    case Kind::Echo:
        reply(kEcho);
        break;
    case Kind::Send:
        // A timed bus queues the frame with a nanosecond time. An untimed one publishes it at once
        // with microseconds.
        if (bus_->timed()) {
            bus_->offer(*this, message.frame, now_);
        } else {
            bus_->publish(message.frame, *this, now_ / 1000);
        }
        carried_ = true;
        break;
    case Kind::Bad:
        break;
    }
    return roomToGoOn();
}

void Conversation::reply(std::string_view text)
{
    std::memcpy(replies_.data() + replySize_, text.data(), text.size());
    replySize_ += text.size();
}

void Conversation::replyError(const char* reason)
{
    char text[kMaxReply];
    const int n = std::snprintf(text, sizeof text, "< error %s >", reason);
    reply(std::string_view(text, static_cast<std::size_t>(n)));
}

std::size_t Conversation::give(char* out, std::size_t room)
{
    // Pending answers go ahead of any frames.
    std::size_t used = replySize_;
    std::memcpy(out, replies_.data(), replySize_);
    replySize_ = 0;
    if (bus_ != nullptr && !closing_) {
        // Each frame and the overflow report with a newline: python-can's
        // reader drops the character after a message that ends a read.
        // Room for the report first, then for as many frames as fit.
        const std::size_t fits = (room - used - (kMaxFormatted + 1)) / (kMaxFormattedFrame + 1);
        bus_->drain(
            *this, fits,
            [&](const Record& record) {
                std::memcpy(out + used, record.text.data(), record.textSize);
                used += record.textSize;
            },
            [&] {
                // Told now, so stamped now.
                used += FormatErrorFrame(out + used, kErrorClassController, nowNanos() / 1000);
                out[used++] = '\n';
            });
    }
    return used;
}

void Conversation::leave()
{
    // Clearing bus_ makes a second call do nothing.
    if (bus_ != nullptr) {
        bus_->leave(*this);
        bus_ = nullptr;
    }
}

} // namespace bus
