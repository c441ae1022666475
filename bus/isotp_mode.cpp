/*
 * Runs a connection's ISO-TP mode. handle() reads the client's command word, creates the
 * IsotpChannel on the first valid isotpconf, and passes sendpdu payloads to it. frame(), poll()
 * and deadline() forward bus frames and timing to the channel once it exists. The channel calls
 * back through the private IsotpSink side (sendFrame, deliver, report). deliver, report and
 * lostFrames append whole "< ... >" messages to text_, which give() drains in whole messages,
 * tracking the handed-out prefix in given_. leave() drops the channel and reports how many
 * messages it still held.
 */
#include "bus/isotp_mode.h"

#include "socketcand/protocol.h"

#include <array>
#include <cstdio>
#include <cstring>

namespace bus {
namespace {

// Returns the first run of non-whitespace in body, or an empty view when body is all whitespace;
// e.g. "  sendpdu 0102" gives "sendpdu". A word with no whitespace after it runs to the end of
// body.
std::string_view FirstWord(std::string_view body)
{
    const std::size_t start = body.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) {
        return {};
    }
    const std::size_t end = body.find_first_of(" \t\r\n", start);
    return body.substr(start, end == std::string_view::npos ? body.size() - start : end - start);
}

} // namespace

void IsotpMode::handle(std::string_view body, std::int64_t now)
{
    const std::string_view command = FirstWord(body);
    // isotpconf is only taken while no channel exists; once configured, a second one falls through
    // to the unknown-command answer at the end.
    if (command == "isotpconf" && !channel_) {
        socketcand::IsotpConfig config;
        // ParseIsotpConf returns null on success, otherwise an error text sent straight to the
        // client; no channel is made then, so the client may try again.
        if (const char* error = socketcand::ParseIsotpConf(body, config)) {
            link_.answerError(error);
            return;
        }
        // As the real daemon: a configuration that takes is not answered.
        IsotpSink& sink = *this;
        // The channel reports back through this object's private IsotpSink base; the reference is
        // bound inside the class, where that private base is accessible.
        channel_ = std::make_unique<IsotpChannel>(config, sink);
        return;
    }
    // sendpdu before configuration is answered with an error rather than ignored, unlike the other
    // commands below.
    if (command == "sendpdu") {
        if (!channel_) {
            link_.answerError("sendpdu before isotpconf, message dropped");
            return;
        }
        sendPdu(body, now);
        return;
    }
    // The real daemon answers nothing until it is configured, and turns a
    // second configuration away as it does any unknown command.
    if (channel_) {
        link_.answerError("unknown command");
    }
}

// Parse errors and channel send errors share one path: the first to occur is answered with
// answerError, and the channel is only called when parsing succeeded.
void IsotpMode::sendPdu(std::string_view body, std::int64_t now)
{
    std::array<std::uint8_t, socketcand::kMaxPdu> data;
    std::size_t length = 0;
    const char* error = socketcand::ParseSendPdu(body, data.data(), length);
    if (error == nullptr) {
        error = channel_->send(data.data(), length, now);
    }
    if (error != nullptr) {
        link_.answerError(error);
    }
}

void IsotpMode::frame(const Frame& frame, std::int64_t micros, std::int64_t now)
{
    if (channel_) {
        channel_->receive(frame, micros, now);
    }
}

void IsotpMode::poll(std::int64_t now)
{
    if (channel_) {
        channel_->poll(now);
    }
}

std::optional<std::int64_t> IsotpMode::deadline() const
{
    return channel_ ? channel_->deadline() : std::nullopt;
}

void IsotpMode::deliver(const std::uint8_t* data, std::size_t length, std::int64_t micros)
{
    // Sized for the longest ISO-TP message; FormatPdu returns the length to append.
    char text[socketcand::kMaxIsotpMessage];
    text_.append(text, socketcand::FormatPdu(text, micros, data, length));
}

void IsotpMode::report(const char* error)
{
    // The 16 bytes beyond kMaxError hold "< error ", " >" and the terminator.
    char text[kMaxError + 16];
    const int n = std::snprintf(text, sizeof text, "< error %s >", error);
    text_.append(text, static_cast<std::size_t>(n));
}

void IsotpMode::lostFrames(std::int64_t micros)
{
    char text[socketcand::kMaxFormatted];
    text_.append(text,
                 socketcand::FormatErrorFrame(text, socketcand::kErrorClassController, micros));
}

// Hands out whole messages only, cutting after the last '>' within the first room bytes; e.g.
// waiting "< a >< b >" with room 7 gives "< a >" (5 bytes) and keeps the rest. When not even the
// first message fits, it returns 0 and nothing moves.
std::size_t IsotpMode::give(char* out, std::size_t room)
{
    const std::string_view waiting = std::string_view(text_).substr(given_);
    // Every message ends with the only '>' in it.
    const std::size_t end = waiting.substr(0, room).rfind('>');
    if (end == std::string_view::npos) {
        return 0;
    }
    std::memcpy(out, waiting.data(), end + 1);
    given_ += end + 1;
    // Once all is given, the text is emptied. Otherwise, after more than half of kMaxOutput has
    // been handed out, the consumed prefix is erased so text_ cannot grow without bound. Erasing
    // only then avoids shifting the text on every call.
    if (given_ == text_.size()) {
        text_.clear();
        given_ = 0;
    } else if (given_ > kMaxOutput / 2) {
        text_.erase(0, given_);
        given_ = 0;
    }
    return end + 1;
}

const char* IsotpMode::leave()
{
    // The count is read before reset() destroys the channel. lost_ is a member, so the returned
    // text stays valid after this returns.
    const std::size_t unsent = channel_ ? channel_->unsent() : 0;
    channel_.reset();
    if (unsent == 0) {
        return nullptr;
    }
    std::snprintf(lost_, sizeof lost_,
                  "%zu ISO-TP message%s not sent, dropped on leaving ISO-TP mode", unsent,
                  unsent == 1 ? "" : "s");
    return lost_;
}

} // namespace bus
