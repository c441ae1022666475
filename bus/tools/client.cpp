#include "bus/tools/client.h"

#include "socketcand/client.h"

#include <stdexcept>

namespace bus::tools {
namespace {

constexpr std::size_t kBatch = 64 * 1024;

asio::ip::tcp::endpoint resolve(asio::io_context& io, const std::string& hostPort)
{
    std::string notAddress;
    const std::optional<socketcand::HostPort> address =
        socketcand::ParseHostPort(hostPort, notAddress);
    if (!address) {
        throw std::runtime_error("--connect takes HOST:PORT, not \"" + hostPort + "\"");
    }
    asio::ip::tcp::resolver resolver(io);
    std::error_code error;
    const auto results = resolver.resolve(address->host, address->port, error);
    if (error || results.empty()) {
        throw std::runtime_error("cannot resolve " + hostPort + ": " + error.message());
    }
    return *results.begin();
}

} // namespace

Client::Client(asio::io_context& io, const std::string& hostPort, const std::string& bus)
    : socket_(io), out_(kBatch + kMaxFormatted)
{
    std::error_code error;
    socket_.connect(resolve(io, hostPort), error);
    if (error) {
        throw std::runtime_error("cannot connect to " + hostPort + ": " + error.message());
    }
    socket_.set_option(asio::ip::tcp::no_delay(true));
    socketcand::Opening opening(bus);
    while (!opening.done()) {
        const std::string body = readOne();
        if (!opening.answer(ParseServerMessage(body))) {
            throw std::runtime_error(opening.stepName() + ": the server answered \"< " + body +
                                     " >\"");
        }
        const std::string_view request = opening.request();
        if (!request.empty()) {
            asio::write(socket_, asio::buffer(request.data(), request.size()));
        }
    }
}

std::string Client::readOne()
{
    // One byte at a time, so that nothing after the message is taken.
    std::string body;
    bool inside = false;
    char c = 0;
    while (body.size() < Splitter::kLargestLimit) {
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

void Client::send(const Frame& frame)
{
    used_ += FormatSend(out_.data() + used_, frame);
    if (used_ >= kBatch) {
        flush();
    }
}

void Client::flush()
{
    if (used_ != 0) {
        asio::write(socket_, asio::buffer(out_.data(), used_));
        used_ = 0;
    }
}

void Client::shutdown()
{
    std::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
}

} // namespace bus::tools
