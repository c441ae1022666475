// The client's side of socketcand, free of any socket library: where the
// server is (HOST:PORT), and the opening of a bus in raw mode. The tools,
// the benchmark's receiver and the simulated driver's network link each
// carry the bytes their own way.
#pragma once

#include "socketcand/protocol.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace socketcand {

struct HostPort {
    std::string host; // a name, an IPv4 address, or an IPv6 address without brackets
    std::string port; // decimal, 1 to 65535
};

// Reads "HOST:PORT"; an IPv6 host in brackets ("[::1]:29536"), or bare
// when the last colon ends it. Without an address, `error` says what is
// wrong; `form` is the form its "no port" message expects.
std::optional<HostPort> ParseHostPort(std::string_view text, std::string& error,
                                      std::string_view form = "HOST:PORT");

// The opening of a bus: the server greets ("< hi >"), the client may
// declare its node ("< BUS B ... >" with its bitrate, "< BUS C 1 0 0 >"
// when it only listens), opens the bus ("< open BUS >", answered "< ok >"),
// asks for this daemon's extensions if it wants them ("< extensions >":
// "< ok >" here, "< error unknown command >" from a real socketcand, which
// has none), may ask for error frames ("< errors MASK [counters] >") and
// switches to its mode ("< rawmode >" or "< controlmode >", answered
// "< ok >"; BCM mode is where a bus opens).
class Opening {
public:
    enum class Step { Greeting, Bitrate, Modes, Open, Extensions, Errors, Mode, Done };
    enum class Mode { Raw, Bcm, Control };

    explicit Opening(std::string_view bus, Mode mode = Mode::Raw, bool extensions = false);

    // The node's bitrate (0: none declared) and whether it only listens,
    // declared before the open. A real socketcand answers a declaration it
    // cannot apply with an error and closes the connection; an error answer
    // is taken (refused() says so) and the opening goes on.
    void declare(std::uint32_t bitrate, bool listenOnly);
    // The error classes to ask for after the extensions (0: not asked),
    // with their data bytes (counters) or without. A server without them
    // answers with an error, and the opening goes on.
    void askErrors(std::uint32_t mask, bool counters);

    // Back to the start, for a new connection.
    void restart()
    {
        step_ = Step::Greeting;
        refused_ = false;
    }

    Step step() const { return step_; }
    bool done() const { return step_ == Step::Done; }
    // A declaration was answered with an error on this connection.
    bool refused() const { return refused_; }

    // The step waited for, as messages name it: "greeting", "bitrate",
    // "controller modes", "open BUS", "extensions", "errors", "rawmode",
    // "controlmode".
    std::string stepName() const;

    // Takes the server's answer to the step under way. False when it is not
    // the one expected: the opening has failed and stays at that step.
    // Once done, every message is the caller's own and taken as it is.
    bool answer(const ServerMessage& message);

    // What the client sends now: the request of the step under way, empty
    // while the greeting is awaited and once done. Valid while the opening
    // lives and is neither restarted nor changed.
    std::string_view request() const;

private:
    // The step after `step`, leaving out those this opening does not take.
    Step after(Step step) const;

    std::string open_; // "< open BUS >"
    std::string bus_;
    std::string bitrate_; // "< BUS B ... >", empty when not declared
    std::string modes_;   // "< BUS C 1 0 0 >", empty when not declared
    std::string errors_;  // "< errors MASK ... >", empty when not asked
    Mode mode_;
    bool extensions_;
    Step step_ = Step::Greeting;
    bool refused_ = false;
};

} // namespace socketcand
