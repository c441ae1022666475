// A plain socketcand client for the tools: connects, opens a bus in raw
// mode, sends frames and reads the server's messages.
#pragma once

#include "notation/frame.h"
#include "socketcand/client.h"
#include "socketcand/protocol.h"

#include <asio.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace bus::tools {

class Client {
public:
    // The socketcand mode the client works in.
    using Mode = socketcand::Opening::Mode;

    // Connects to `address`, HOST:PORT, and opens `bus` in `mode`; throws
    // std::runtime_error naming what failed. With `listenOnly` its node is
    // declared listen-only first ("< BUS C 1 0 0 >"), so that a tool that
    // only looks (nodes, fault) does not acknowledge frames while it is on
    // the bus: a lone sender stays alone. Only this daemon takes that
    // before every open, and a real socketcand would reconfigure its
    // interface: the declaration goes only to a server that took the
    // extensions ("< extensions >", asked first), and any other fails.
    Client(asio::io_context& io, const std::string& address, const std::string& bus,
           Mode mode = Mode::Raw, bool listenOnly = false);

    // Queues a frame; sent with the next flush or when the batch is full.
    void send(const notation::Frame& frame);
    void flush();
    // Writes a message at once.
    void write(std::string_view message);
    // Shuts the connection down; a read under way returns false.
    void shutdown();

    // Calls onMessage(ServerMessage) for each message of the next read;
    // false at the end of the stream.
    template <class OnMessage> bool read(OnMessage&& onMessage);
    // Waits up to `timeoutNanos` (negative: without end) for the server to
    // have something to read; false when the time passed first.
    bool readable(std::int64_t timeoutNanos);
    // The same with each message's body, as it is between the brackets.
    template <class OnBody> bool readBodies(OnBody&& onBody);

private:
    std::string readOne(); // one message body, during the opening
    // "< extensions >", then "< BUS C 1 0 0 >", each to be answered "< ok >".
    void declareListenOnly(const std::string& bus);

    asio::ip::tcp::socket socket_;
    socketcand::Splitter splitter_{socketcand::Splitter::kLargestLimit};
    std::vector<char> out_;
    std::size_t used_ = 0;
    std::array<char, 64 * 1024> in_{};
};

template <class OnBody> bool Client::readBodies(OnBody&& onBody)
{
    std::error_code error;
    const std::size_t n = socket_.read_some(asio::buffer(in_), error);
    if (error) {
        return false;
    }
    splitter_.feed(
        std::string_view(in_.data(), n),
        [&](std::string_view body) {
            onBody(body);
            return true;
        },
        [](const char*) { return true; });
    return true;
}

template <class OnMessage> bool Client::read(OnMessage&& onMessage)
{
    return readBodies(
        [&](std::string_view body) { onMessage(socketcand::ParseServerMessage(body)); });
}

} // namespace bus::tools
