/*
 * Reads a server's HOST:PORT and runs the client's side of opening a bus as a step machine.
 * Opening builds each request text ahead of time, and an empty text makes after skip that step.
 * The caller sends request() for the current step, hands the server's reply to answer(), which
 * checks it against step_ and advances, and repeats until done(). declare and askErrors belong
 * before the first request, since they replace the strings that request() returns views of.
 */
#include "socketcand/client.h"

#include "notation/can_text.h"

#include <algorithm>

namespace socketcand {
namespace {

constexpr std::string_view kRawMode = "< rawmode >";
constexpr std::string_view kControlMode = "< controlmode >";
constexpr std::size_t kMaxPortDigits = 5;
constexpr unsigned long kMaxPort = 65535;

// Printable ASCII other than space and the angle brackets that frame protocol messages; any other
// character in a host is refused.
bool IsHostChar(char c)
{
    return c > ' ' && c < 0x7F && c != '<' && c != '>';
}

bool IsDecimal(char c)
{
    return c >= '0' && c <= '9';
}

} // namespace

std::optional<HostPort> ParseHostPort(std::string_view text, std::string& error,
                                      std::string_view form)
{
    std::string_view host;
    std::string_view port;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        // Rejects a missing closing bracket and anything but a colon right after it: "[::1]:29536"
        // gives close 4, host "::1" and port "29536", while "[::1]" and "[::1]x80" fail here.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            error = "bad address \"" + std::string(text) + "\": expected [IPV6]:PORT";
            return std::nullopt;
        }
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        // The last colon splits, so a bare IPv6 address works as long as the port comes last:
        // "::1:80" gives host "::1" and port "80".
        const std::size_t colon = text.rfind(':');
        if (colon == std::string_view::npos) {
            error = "no port: expected " + std::string(form);
            return std::nullopt;
        }
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    if (host.empty() || !std::all_of(host.begin(), host.end(), IsHostChar)) {
        error = "bad host \"" + std::string(host) + "\"";
        return std::nullopt;
    }
    unsigned long value = 0;
    // Five digits at most keep the accumulated value small. A port with leading zeros such as
    // "00080" passes and is returned as typed, not normalised.
    const bool digits = !port.empty() && port.size() <= kMaxPortDigits &&
                        std::all_of(port.begin(), port.end(), IsDecimal);
    if (digits) {
        for (const char c : port) {
            value = value * 10 + static_cast<unsigned long>(c - '0');
        }
    }
    if (!digits || value == 0 || value > kMaxPort) {
        error = "bad port \"" + std::string(port) + "\": expected 1 to 65535";
        return std::nullopt;
    }
    return HostPort{std::string(host), std::string(port)};
}

Opening::Opening(std::string_view bus, Mode mode, bool extensions)
    : open_("< open " + std::string(bus) + " >"), bus_(bus), mode_(mode), extensions_(extensions)
{
}

void Opening::declare(std::uint32_t bitrate, bool listenOnly)
{
    // One buffer serves both formats in turn, and each result is copied into its string before the
    // buffer is reused.
    char text[kMaxFormattedSettings];
    // Both texts are cleared first, so a later call with 0 and false withdraws an earlier
    // declaration, and after then skips its steps.
    bitrate_.clear();
    modes_.clear();
    if (bitrate != 0) {
        BitTiming timing;
        timing.bitrate = bitrate;
        bitrate_.assign(text, FormatBitTiming(text, bus_, timing));
    }
    if (listenOnly) {
        modes_.assign(text, FormatControllerModes(text, bus_, {true, false, false}));
    }
}

void Opening::askErrors(std::uint32_t mask, bool counters)
{
    errors_.clear();
    // A zero mask leaves errors_ empty, which makes after skip the Errors step.
    if (mask != 0) {
        char hex[8];
        errors_ = "< errors " + std::string(hex, notation::WriteHex(hex, mask, 8)) +
                  (counters ? " counters >" : " >");
    }
}

Opening::Step Opening::after(Step step) const
{
    // Recurses past each step that is not taken. With nothing declared, no extensions, no errors
    // and raw mode, Greeting leads to Open, Open to Mode and Mode to Done. A BCM opening ends
    // after Errors with no mode switch, and Open is never skipped.
    switch (step) {
    case Step::Greeting:
        return !bitrate_.empty() ? Step::Bitrate : after(Step::Bitrate);
    case Step::Bitrate:
        return !modes_.empty() ? Step::Modes : after(Step::Modes);
    case Step::Modes:
        return Step::Open;
    case Step::Open:
        return extensions_ ? Step::Extensions : after(Step::Extensions);
    case Step::Extensions:
        return !errors_.empty() ? Step::Errors : after(Step::Errors);
    case Step::Errors:
        return mode_ == Mode::Bcm ? Step::Done : Step::Mode;
    case Step::Mode:
    case Step::Done:
        break;
    }
    return Step::Done;
}

std::string Opening::stepName() const
{
    switch (step_) {
    case Step::Greeting:
        return "greeting";
    case Step::Bitrate:
        return "bitrate";
    case Step::Modes:
        return "controller modes";
    case Step::Open:
        return "open " + bus_;
    case Step::Extensions:
        return "extensions";
    case Step::Errors:
        return "errors";
    case Step::Mode:
        return mode_ == Mode::Control ? "controlmode" : "rawmode";
    case Step::Done:
        break;
    }
    return "done";
}

bool Opening::answer(const ServerMessage& message)
{
    bool expected = true;
    switch (step_) {
    case Step::Greeting:
        expected = message.kind == ServerMessage::Kind::Hi;
        break;
    case Step::Open:
    case Step::Mode:
        expected = message.kind == ServerMessage::Kind::Ok;
        break;
    case Step::Extensions:
    case Step::Errors:
        // A real socketcand does not know them: the client goes on without.
        expected =
            message.kind == ServerMessage::Kind::Ok || message.kind == ServerMessage::Kind::Error;
        break;
    case Step::Bitrate:
    case Step::Modes:
        expected =
            message.kind == ServerMessage::Kind::Ok || message.kind == ServerMessage::Kind::Error;
        // Once a declaration is refused, refused_ stays true until restart, even if a later
        // declaration is accepted.
        refused_ = refused_ || message.kind == ServerMessage::Kind::Error;
        break;
    case Step::Done:
        return true;
    }
    // An unexpected reply leaves step_ where it was, so stepName still names the step that failed.
    if (expected) {
        step_ = after(step_);
    }
    return expected;
}

std::string_view Opening::request() const
{
    switch (step_) {
    case Step::Open:
        return open_;
    case Step::Bitrate:
        return bitrate_;
    case Step::Modes:
        return modes_;
    case Step::Extensions:
        return kExtensions;
    case Step::Errors:
        return errors_;
    case Step::Mode:
        return mode_ == Mode::Control ? kControlMode : kRawMode;
    case Step::Greeting:
    case Step::Done:
        break;
    }
    return {};
}

} // namespace socketcand
