// The client's side of socketcand, free of any socket library: where the
// server is (HOST:PORT), and the opening of a bus in raw mode. The tools,
// the benchmark's receiver and the simulated driver's network link each
// carry the bytes their own way.
#pragma once

#include "socketcand/protocol.h"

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

// The opening of a bus: the server greets ("< hi >"), the client opens the
// bus ("< open BUS >", answered "< ok >"), asks for this daemon's
// extensions if it wants them ("< extensions >": "< ok >" here, "< error
// unknown command >" from a real socketcand, which has none) and switches
// to its mode ("< rawmode >" or "< controlmode >", answered "< ok >"; BCM
// mode is where a bus opens).
class Opening {
public:
    enum class Step { Greeting, Open, Extensions, Mode, Done };
    enum class Mode { Raw, Bcm, Control };

    explicit Opening(std::string_view bus, Mode mode = Mode::Raw, bool extensions = false);

    // Back to the start, for a new connection.
    void restart() { step_ = Step::Greeting; }

    Step step() const { return step_; }
    bool done() const { return step_ == Step::Done; }

    // The step waited for, as messages name it: "greeting", "open BUS",
    // "extensions", "rawmode", "controlmode".
    std::string stepName() const;

    // Takes the server's answer to the step under way. False when it is not
    // the one expected: the opening has failed and stays at that step.
    // Once done, every message is the caller's own and taken as it is.
    bool answer(const ServerMessage& message);

    // What the client sends now: the request of the step under way, empty
    // while the greeting is awaited and once done. Valid while the opening
    // lives and is not restarted.
    std::string_view request() const;

private:
    // The step after `step`, leaving out those this opening does not take.
    Step after(Step step) const;

    std::string open_; // "< open BUS >"
    std::string bus_;
    Mode mode_;
    bool extensions_;
    Step step_ = Step::Greeting;
};

} // namespace socketcand
