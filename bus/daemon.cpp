#include "bus/daemon.h"

#include "bus/log.h"
#include "bus/peer.h"
#include "bus/platform.h"

#include <chrono>
#include <cstring>

namespace bus {
namespace {

constexpr std::size_t kReadSize = 16 * 1024;
constexpr std::size_t kWriteSize = 64 * 1024;
// How long a client that has ended its side of the connection waits for its
// frames to go out on a timed bus, and how often it is looked at meanwhile.
constexpr std::chrono::milliseconds kFinishSending{1000};
constexpr std::chrono::milliseconds kFinishingStep{1};
static_assert(kWriteSize >= Connection::kMinOutput);

Peer PeerOf(const asio::ip::tcp::socket& socket)
{
    std::error_code localError;
    std::error_code remoteError;
    const asio::ip::tcp::endpoint local = socket.local_endpoint(localError);
    const asio::ip::tcp::endpoint remote = socket.remote_endpoint(remoteError);
    if (localError || remoteError) {
        return {}; // gone already: nobody, and not the own host
    }
    return {PeerText(remote), IsOwnHost(local.address(), remote.address())};
}

} // namespace

// A connection on a socket: reads what the client sends, hands it to the
// connection as far as it takes it, and writes what it gives back, one
// write at a time.
class Session : public NodeEvents, public std::enable_shared_from_this<Session> {
public:
    Session(Daemon& daemon, asio::ip::tcp::socket socket)
        : connection_(daemon, *this, daemon.nextNodeNumber(), daemon.limits().maxLine,
                      PeerOf(socket)),
          daemon_(daemon), socket_(std::move(socket))
    {
        out_.resize(kWriteSize);
        socket_.set_option(asio::ip::tcp::no_delay(true));
    }

    void start()
    {
        connection_.greet();
        flush();
        read();
    }

    // Past the connection limit.
    void turnAway()
    {
        connection_.refuse();
        flush();
    }

    const Connection& connection() const { return connection_; }

    void framesWaiting() override { flush(); }
    void roomToSend() override
    {
        asio::post(socket_.get_executor(), [self = shared_from_this()] { self->process(); });
    }

    void close()
    {
        timer_.cancel();
        finishing_.cancel();
        if (!ended_) {
            ended_ = true;
            daemon_.ended(*this);
        }
        connection_.leave();
        std::error_code ignored;
        socket_.close(ignored);
    }

private:
    void read()
    {
        if (reading_ || clientDone_ || connection_.closing()) {
            return;
        }
        reading_ = true;
        socket_.async_read_some(
            asio::buffer(in_), [self = shared_from_this()](std::error_code error, std::size_t n) {
                self->reading_ = false;
                if (error == asio::error::eof) {
                    self->clientDone_ = true;
                    self->finishSending(std::chrono::steady_clock::now() + kFinishSending);
                    return;
                }
                if (error) {
                    self->close();
                    return;
                }
                self->inStart_ = 0;
                self->inEnd_ = n;
                self->process();
            });
    }

    // The client has ended its side of the connection. Frames it sent that
    // still wait for a timed bus go out first, as a SocketCAN controller
    // sends what was queued on a socket since closed; a node whose frames
    // cannot go (nobody acknowledges) ends when `until` has come.
    void finishSending(std::chrono::steady_clock::time_point until)
    {
        if (!socket_.is_open()) {
            return;
        }
        if (!connection_.framesToSend() || std::chrono::steady_clock::now() >= until) {
            close();
            return;
        }
        finishing_.expires_after(kFinishingStep);
        finishing_.async_wait([self = shared_from_this(), until](std::error_code error) {
            if (!error) {
                self->finishSending(until);
            }
        });
    }

    // Handles what has been read, as far as the connection takes it;
    // reads on when all is taken.
    void process()
    {
        if (!socket_.is_open()) {
            return;
        }
        inStart_ += connection_.take(std::string_view(in_.data() + inStart_, inEnd_ - inStart_));
        flush();
        if (inStart_ == inEnd_) {
            read();
        }
    }

    void flush()
    {
        if (writing_ || !socket_.is_open()) {
            return;
        }
        const std::size_t used = connection_.give(out_.data(), out_.size());
        arm();
        if (used == 0) {
            if (connection_.closing()) {
                close();
            }
            return;
        }
        writing_ = true;
        asio::async_write(socket_, asio::buffer(out_.data(), used),
                          [self = shared_from_this()](std::error_code error, std::size_t) {
                              self->writing_ = false;
                              if (error) {
                                  self->close();
                                  return;
                              }
                              if (self->inStart_ != self->inEnd_ && !self->reading_) {
                                  self->process();
                              }
                              self->flush();
                          });
    }

    // Wakes the connection when its own work is due: a BCM job's turn, the
    // end of a throttle, a statistics report, an ISO-TP time-out, the next
    // paced frame.
    void arm()
    {
        const std::optional<std::int64_t> due = connection_.deadline();
        if (due == armedFor_) {
            return;
        }
        armedFor_ = due;
        if (!due) {
            timer_.cancel();
            return;
        }
        timer_.expires_at(std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::nanoseconds(*due))));
        timer_.async_wait([self = shared_from_this()](std::error_code error) {
            if (error || !self->socket_.is_open()) {
                return; // replaced by a later arm(), or closed
            }
            self->armedFor_.reset();
            self->connection_.poll(NowNanos());
            self->flush();
            self->arm();
        });
    }

    Connection connection_;
    Daemon& daemon_;
    asio::ip::tcp::socket socket_;
    asio::system_timer timer_{socket_.get_executor()};
    asio::steady_timer finishing_{socket_.get_executor()};
    std::optional<std::int64_t> armedFor_;
    std::array<char, kReadSize> in_{};
    std::size_t inStart_ = 0;
    std::size_t inEnd_ = 0;
    std::vector<char> out_;
    bool reading_ = false;
    bool clientDone_ = false; // the client has ended its side
    bool writing_ = false;
    bool ended_ = false;
};

Daemon::Daemon(asio::io_context& io, const asio::ip::tcp::endpoint& endpoint, const Limits& limits,
               std::uint32_t defaultBitrate, const FaultPolicy& faults, Log* log)
    : io_(io), acceptor_(io), limits_(limits), defaultBitrate_(defaultBitrate), faults_(faults),
      log_(log)
{
    Listen(acceptor_, endpoint);
    if (limits_.maxLine > socketcand::Splitter::kLargestLimit) {
        limits_.maxLine = socketcand::Splitter::kLargestLimit;
    }
    accept();
}

Daemon::~Daemon() = default;

void Daemon::accept()
{
    acceptor_.async_accept([this](std::error_code error, asio::ip::tcp::socket socket) {
        if (error) {
            if (error != asio::error::operation_aborted) {
                accept();
            }
            return;
        }
        auto session = std::make_shared<Session>(*this, std::move(socket));
        if (sessions_.size() >= limits_.maxConnections) {
            session->turnAway();
        } else {
            sessions_.emplace(session.get(), session);
            numbered_.emplace(session->connection().nodeNumber(), session.get());
            session->start();
        }
        accept();
    });
}

JobBudget& Daemon::jobBudget(Bus& bus)
{
    return buses_.find(bus.name())->second->budget;
}

const char* Daemon::setBitrate(std::string_view name, std::uint32_t bitrate)
{
    Bus* const bus = openBus(name);
    if (bus == nullptr) {
        return "too many buses";
    }
    BusEntry& entry = *buses_.find(name)->second;
    // A bus in use keeps its bitrate: the node is declared at its own when
    // it opens the bus (Connection), as a controller set to another rate
    // would join a real bus.
    if (bus->bitrate() != bitrate && bus->nodeCount() == 0 && entry.budget.used() == 0 &&
        bus->setBitrate(bitrate)) {
        entry.budget = BusJobBudget(bitrate);
    }
    return nullptr;
}

NodeDirectory::Owner Daemon::ownerOf(std::uint32_t number) const
{
    const auto found = numbered_.find(number);
    if (found == numbered_.end()) {
        return {};
    }
    const Connection& connection = found->second->connection();
    return {connection.peer(), connection.mode()};
}

Bus* Daemon::openBus(std::string_view name)
{
    const auto found = buses_.find(name);
    if (found != buses_.end()) {
        return &found->second->bus;
    }
    if (buses_.size() >= limits_.maxBuses) {
        return nullptr;
    }
    auto entry = std::make_unique<BusEntry>(io_, std::string(name), limits_.queue, defaultBitrate_);
    Bus& bus = entry->bus;
    bus.setRestartOnRequest(faults_.restartOnRequest);
    asio::system_timer& timer = entry->timer;
    bus.onDue([this, &bus, &timer](std::int64_t due) {
        timer.expires_at(std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::nanoseconds(due))));
        timer.async_wait([this, &bus](std::error_code error) {
            if (!error) {
                carried(bus);
            }
        });
    });
    if (log_ != nullptr) {
        bus.watch([log = log_, &bus](const Record& record) { log->add(record, bus.name()); });
    }
    buses_.emplace(std::string(name), std::move(entry));
    return &bus;
}

void Daemon::carried(Bus& bus)
{
    // The log is written out after every batch of work that carried frames.
    if (bus.advance(NowNanos()) && log_ != nullptr) {
        log_->flush();
    }
}

void Daemon::carriedSoon(Bus& bus)
{
    asio::post(io_, [this, &bus] { carried(bus); });
}

void Daemon::ended(Session& session)
{
    // The daemon holds each session: one that waits for room on a timed
    // bus has no read or write under way to hold it. Let go of it once the
    // work in hand, which may be the session's own, is done.
    if (const auto found = sessions_.find(&session); found != sessions_.end()) {
        numbered_.erase(session.connection().nodeNumber());
        asio::post(io_, [held = std::move(found->second)] {});
        sessions_.erase(found);
    }
}

void Daemon::stop()
{
    std::error_code ignored;
    acceptor_.close(ignored);
    // Closing a session takes it out of the list.
    std::vector<std::shared_ptr<Session>> open;
    for (const auto& [raw, session] : sessions_) {
        open.push_back(session);
    }
    for (const auto& session : open) {
        session->close();
    }
    for (auto& [name, entry] : buses_) {
        entry->timer.cancel();
    }
}

std::string Daemon::summary() const
{
    std::string text = "morvantis-bus summary\n";
    for (const auto& [name, entry] : buses_) {
        const Bus& bus = entry->bus;
        const std::size_t nodes = bus.nodeCount();
        text += "  bus " + name + ": " + std::to_string(bus.frames()) + " frames, " +
                std::to_string(nodes) + (nodes == 1 ? " node" : " nodes");
        if (bus.dropsOfLeavers() != 0) {
            text += ", " + std::to_string(bus.dropsOfLeavers()) + " dropped by nodes that left";
        }
        if (bus.errorFrames() != 0) {
            text += ", " + std::to_string(bus.errorFrames()) + " error frames";
        }
        if (bus.busOffEvents() != 0) {
            text += ", " + std::to_string(bus.busOffEvents()) + " bus-off events";
        }
        text += "\n";
        bus.forEachNode([&](const NodeStatus& node) {
            if (node.drops != 0) {
                text += "    node " + std::to_string(node.number) + ": " +
                        std::to_string(node.drops) + " frames dropped\n";
            }
        });
    }
    text += "  bad messages: " + std::to_string(badMessages_) + "\n";
    if (log_ != nullptr) {
        if (const std::string trouble = log_->trouble(); !trouble.empty()) {
            text += "  " + trouble + "\n";
        }
    }
    return text;
}

} // namespace bus
