/*
 * Connects over TCP to a server that speaks the bracketed message protocol and drives the opening
 * handshake one message at a time. When asked, it declares the node listen-only just before the
 * open. Afterwards send accumulates formatted frames in out_ and writes them in batches. flush
 * must be called to push out a partial batch. readOne frames each server message between '<' and
 * '>'.
 */
#include "bus/tools/client.h"

#include "bus/platform.h"
#include "socketcand/client.h"

#include <stdexcept>

namespace bus::tools {
namespace {

// out_ holds kBatch plus one formatted frame. While used_ is below kBatch, the next frame
// therefore always fits.
constexpr std::size_t kBatch = 64 * 1024;

// Throws on text that is not HOST:PORT and on a failed resolution. Otherwise it takes the first
// address returned.
asio::ip::tcp::endpoint Resolve(asio::io_context& io, const std::string& address)
{
    std::string notAddress;
    const std::optional<socketcand::HostPort> hostPort =
        socketcand::ParseHostPort(address, notAddress);
    if (!hostPort) {
        throw std::runtime_error("--connect takes HOST:PORT, not \"" + address + "\"");
    }
    asio::ip::tcp::resolver resolver(io);
    std::error_code error;
    const auto results = resolver.resolve(hostPort->host, hostPort->port, error);
    if (error || results.empty()) {
        throw std::runtime_error("cannot resolve " + address + ": " + error.message());
    }
    return *results.begin();
}

} // namespace

Client::Client(asio::io_context& io, const std::string& address, const std::string& bus, Mode mode,
               bool listenOnly)
    : socket_(io), out_(kBatch + socketcand::kMaxFormatted)
{
    std::error_code error;
    socket_.connect(Resolve(io, address), error);
    if (error) {
        throw std::runtime_error("cannot connect to " + address + ": " + error.message());
    }
    // Small messages go out at once instead of being held back to coalesce.
    socket_.set_option(asio::ip::tcp::no_delay(true));
    // With the extensions, remote frames come too; a real socketcand has
    // none, and the tools go on without. A listen-only node asks for them
    // first, before the open.
    socketcand::Opening opening(bus, mode, !listenOnly);
    while (!opening.done()) {
        const std::string body = readOne();
        // Any answer the handshake refuses ends the connection, with the step name and the
        // server's text in the error.
        if (!opening.answer(socketcand::ParseServerMessage(body))) {
            throw std::runtime_error(opening.stepName() + ": the server answered \"<" + body +
                                     ">\"");
        }
        // The declaration is made once, as the handshake reaches its open step and before that
        // step's request is written. The flag is cleared so it is not repeated.
        if (listenOnly && opening.step() == socketcand::Opening::Step::Open) {
            listenOnly = false;
            declareListenOnly(bus);
        }
        const std::string_view request = opening.request();
        if (!request.empty()) {
            asio::write(socket_, asio::buffer(request.data(), request.size()));
        }
    }
}

void Client::declareListenOnly(const std::string& bus)
{
    // A real socketcand would apply the declaration to its interface: only
    // a server that takes the extensions, this daemon, is sent it.
    asio::write(socket_, asio::buffer(socketcand::kExtensions));
    const std::string extensions = readOne();
    if (socketcand::ParseServerMessage(extensions).kind != socketcand::ServerMessage::Kind::Ok) {
        throw std::runtime_error("extensions: the server answered \"<" + extensions +
                                 ">\": it is no morvantis-bus daemon, or one without this "
                                 "extension");
    }
    // The controller modes are formatted into a stack buffer, with listen-only set and the other
    // two flags clear.
    char modes[socketcand::kMaxFormattedSettings];
    asio::write(socket_, asio::buffer(modes, socketcand::FormatControllerModes(
                                                 modes, bus, {true, false, false})));
    const std::string answer = readOne();
    if (socketcand::ParseServerMessage(answer).kind != socketcand::ServerMessage::Kind::Ok) {
        throw std::runtime_error("listen-only: the server answered \"<" + answer +
                                 ">\" (only a morvantis-bus daemon takes a node's "
                                 "settings before every open)");
    }
}

void Client::write(std::string_view message)
{
    asio::write(socket_, asio::buffer(message));
}

// Bytes before a '<' are skipped. A '<' inside a message is kept as part of the body. Hitting the
// limit or losing the connection throws.
std::string Client::readOne()
{
    // One byte at a time, so that nothing after the message is taken.
    std::string body;
    bool inside = false;
    char c = 0;
    while (body.size() < socketcand::Splitter::kLargestLimit) {
        std::error_code error;
        if (asio::read(socket_, asio::buffer(&c, 1), error) != 1) {
            throw std::runtime_error("the server closed the connection");
        }
        if (!inside) {
            inside = c == '<';
        } else if (c == '>') {
            return body;
        } else {
            body += c;
        }
    }
    throw std::runtime_error("the server sent an over-long message");
}

void Client::send(const notation::Frame& frame)
{
    // The write relies on the sizing of out_. Crossing kBatch flushes at once, so used_ never
    // stays at or above kBatch.
    used_ += socketcand::FormatSend(out_.data() + used_, frame);
    if (used_ >= kBatch) {
        flush();
    }
}

void Client::flush()
{
    if (used_ != 0) {
        // Writes the whole batch and then empties it. Nothing is written when the batch is empty.
        asio::write(socket_, asio::buffer(out_.data(), used_));
        used_ = 0;
    }
}

bool Client::readable(std::int64_t timeoutNanos)
{
    // An error counts as readable: the read that follows reports it.
    return WaitReadable(socket_, timeoutNanos);
}

void Client::shutdown()
{
    // Errors are ignored, so shutting down an already closed socket does not throw.
    std::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
}

} // namespace bus::tools
