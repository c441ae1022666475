// The daemon: an Asio acceptor, one session per client and the buses they
// open, all on one thread. Sessions read client messages, put frames on
// their bus and write the bus's frames back in batches, one write per batch.
#pragma once

#include "bus/bus.h"
#include "bus/connection.h"

#include <asio.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

namespace bus {

struct Limits {
    std::size_t maxLine = 256;        // bytes of a client message, brackets included
    std::size_t maxConnections = 256; // beyond: answered with an error, closed
    std::size_t queue = 65536;        // frames per node
    std::size_t maxBuses = 64;        // distinct bus names
};

class Log;
class Session;

class Daemon : public BusRegistry {
public:
    // `defaultBitrate`: a new bus's until it is set for the bus
    // (Bus::setBitrate), 0 for no timing.
    Daemon(asio::io_context& io, const asio::ip::tcp::endpoint& endpoint, const Limits& limits,
           std::uint32_t defaultBitrate, const FaultPolicy& faults, Log* log);
    ~Daemon() override;

    asio::ip::tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }
    // Frames and nodes per bus, drops per node, bad messages: the closing summary.
    std::string summary() const;
    void stop();

    // For sessions.
    Bus* openBus(std::string_view name) override;
    void carried(Bus& bus) override;
    void carriedSoon(Bus& bus) override;
    JobBudget& jobBudget(Bus& bus) override;
    const char* setBitrate(std::string_view name, std::uint32_t bitrate) override;
    void countBad() override { ++badMessages_; }
    const FaultPolicy& faultPolicy() const override { return faults_; }
    Owner ownerOf(std::uint32_t number) const override;
    void ended(Session& session);
    const Limits& limits() const { return limits_; }
    std::uint32_t nextNodeNumber() { return ++nodeNumbers_; }

private:
    // A bus and the timer that calls it when its next frame is due (timed
    // buses).
    struct BusEntry {
        Bus bus;
        asio::system_timer timer;
        JobBudget budget;
        BusEntry(asio::io_context& io, std::string name, std::size_t queue, std::uint32_t bitrate)
            : bus(std::move(name), queue, bitrate), timer(io), budget(BusJobBudget(bitrate))
        {
        }
    };
    void accept();

    asio::io_context& io_;
    asio::ip::tcp::acceptor acceptor_;
    Limits limits_;
    std::uint32_t defaultBitrate_;
    FaultPolicy faults_;
    Log* log_;
    std::map<std::string, std::unique_ptr<BusEntry>, std::less<>> buses_;
    std::map<Session*, std::shared_ptr<Session>> sessions_;
    // The same by node number, for the nodes listing.
    std::unordered_map<std::uint32_t, Session*> numbered_;
    std::uint64_t badMessages_ = 0;
    std::uint32_t nodeNumbers_ = 0;
};

} // namespace bus
