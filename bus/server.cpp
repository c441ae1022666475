/*
 * Serves socketcand clients over TCP: the acceptor hands each new socket to a Session, which feeds
 * the bytes it reads to its Conversation and writes back what the conversation gives. The server
 * holds every admitted session in sessions_ until ended() is called, and each pending read, write
 * or post also holds its session through shared_from_this. Buses are Lines kept by name in lines_.
 * A frame a bus carries wakes its readers and flushes the log, and a timed line is stepped again
 * on its own timer. stop() closes the acceptor, every session and every timer.
 */
#include "bus/server.h"

#include "bus/log.h"
#include "bus/wire.h"

#include <chrono>
#include <cstring>

namespace bus {
namespace {

constexpr std::size_t kReadSize = 16 * 1024;
constexpr std::size_t kWriteSize = 64 * 1024;
// Every flush offers give() the whole of out_, so out_ must meet the conversation's least room.
static_assert(kWriteSize >= Conversation::kMinOutput);

} // namespace

// A conversation on a socket: reads what the client sends, hands it to the
// conversation as far as it takes it, and writes what it gives back, one
// write at a time.
class Session : public Conversation, public std::enable_shared_from_this<Session> {
public:
    Session(Server& server, asio::ip::tcp::socket socket)
        : Conversation(server, server.nextNodeNumber(), server.limits().maxMessage),
          server_(server), socket_(std::move(socket))
    {
        // Sized once; give() never writes past it.
        out_.resize(kWriteSize);
        socket_.set_option(asio::ip::tcp::no_delay(true));
    }

    void start()
    {
        // The greeting goes out before any reading starts.
        greet();
        flush();
        read();
    }

    // Past the connection limit.
    void turnAway()
    {
        // No read is started. Once the refusal is written, flush finds nothing left to give and
        // closes. The session is not in sessions_, so only the write handler holds it.
        refuse();
        flush();
    }

    void wake() override { flush(); }
    void resume() override
    {
        // Runs process later on the socket's executor rather than inside the caller; the posted
        // handler keeps the session alive.
        asio::post(socket_.get_executor(), [self = shared_from_this()] { self->process(); });
    }

    void close()
    {
        // close() can be reached from both a read error and a write error, but the server must
        // hear of the end only once.
        if (!ended_) {
            ended_ = true;
            server_.ended(*this);
        }
        leave();
        std::error_code ignored;
        socket_.close(ignored);
    }

private:
    void read()
    {
        // At most one read is outstanding, and none starts once the conversation is closing.
        if (reading_ || closing()) {
            return;
        }
        reading_ = true;
        socket_.async_read_some(asio::buffer(in_),
                                [self = shared_from_this()](std::error_code error, std::size_t n) {
                                    self->reading_ = false;
                                    if (error) {
                                        self->close();
                                        return;
                                    }
                                    // A read starts only when all earlier input was taken, so the
                                    // buffer always refills from index 0.
                                    self->inStart_ = 0;
                                    self->inEnd_ = n;
                                    self->process();
                                });
    }

    // Handles what has been read, as far as the conversation takes it;
    // reads on when all is taken.
    void process()
    {
        if (!socket_.is_open()) {
            return;
        }
        // take() returns how many bytes it accepted, and the rest waits here. For example, with
        // 100 bytes read and 60 taken, inStart_ becomes 60 and no read starts until a later
        // process() takes the remaining 40.
        inStart_ += take(std::string_view(in_.data() + inStart_, inEnd_ - inStart_));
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
        const std::size_t used = give(out_.data(), out_.size());
        if (used == 0) {
            // Nothing left to send and the conversation is ending: the socket can close now.
            if (closing()) {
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
                              // A finished write may let the conversation take input it refused
                              // earlier.
                              if (self->inStart_ != self->inEnd_ && !self->reading_) {
                                  self->process();
                              }
                              self->flush();
                          });
    }

    Server& server_;
    asio::ip::tcp::socket socket_;
    std::array<char, kReadSize> in_{};
    std::size_t inStart_ = 0;
    std::size_t inEnd_ = 0;
    std::vector<char> out_;
    bool reading_ = false;
    bool writing_ = false;
    bool ended_ = false;
};

Server::Server(asio::io_context& io, const asio::ip::tcp::endpoint& endpoint, const Limits& limits,
               std::uint32_t bitrate, Log* log)
    : io_(io), acceptor_(io, endpoint), limits_(limits), bitrate_(bitrate), log_(log)
{
    // A larger limit is cut to the most the splitter can handle.
    if (limits_.maxMessage > Splitter::kLargestLimit) {
        limits_.maxMessage = Splitter::kLargestLimit;
    }
    accept();
}

Server::~Server() = default;

void Server::accept()
{
    acceptor_.async_accept([this](std::error_code error, asio::ip::tcp::socket socket) {
        if (error) {
            // operation_aborted comes from stop() closing the acceptor, which ends the loop; any
            // other error accepts again.
            if (error != asio::error::operation_aborted) {
                accept();
            }
            return;
        }
        auto session = std::make_shared<Session>(*this, std::move(socket));
        // A session is still created past the limit, so that it can tell the client it is refused.
        if (sessions_.size() >= limits_.maxConnections) {
            session->turnAway();
        } else {
            sessions_.emplace(session.get(), session);
            session->start();
        }
        accept();
    });
}

Bus* Server::openBus(std::string_view name)
{
    const auto found = lines_.find(name);
    if (found != lines_.end()) {
        return found->second.get();
    }
    if (lines_.size() >= limits_.maxBuses) {
        return nullptr;
    }
    auto line = std::make_unique<Line>(io_, std::string(name), limits_.queue, bitrate_);
    if (log_ != nullptr) {
        Bus& bus = *line;
        // The captured reference to the bus stays valid because lines_ owns each Line through a
        // unique_ptr.
        bus.watch([log = log_, &bus](const Record& record) { log->add(record, bus.name()); });
    }
    return lines_.emplace(std::string(name), std::move(line)).first->second.get();
}

void Server::carried(Bus& bus)
{
    // A timed bus carries its frames as step() advances its time, not at once.
    if (bus.timed()) {
        step(static_cast<Line&>(bus)); // every bus here is a line
        return;
    }
    bus.wakeReaders();
    if (log_ != nullptr) {
        log_->flush();
    }
}

void Server::step(Line& line)
{
    const std::uint64_t before = line.frames();
    const std::optional<std::int64_t> due = line.step(nowNanos());
    // Readers are woken and the log flushed only when the step actually carried frames.
    if (line.frames() != before) {
        line.wakeReaders();
        if (log_ != nullptr) {
            log_->flush();
        }
    }
    if (due) {
        // due is read as nanoseconds from the system clock's epoch.
        line.timer.expires_at(std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::nanoseconds(*due))));
        // stop() cancels the timer, so this handler sees an error and stops stepping.
        line.timer.async_wait([this, &line](std::error_code error) {
            if (!error) {
                step(line);
            }
        });
    }
}

void Server::ended(Session& session)
{
    if (Bus* bus = session.bus(); bus != nullptr) {
        // Keeps this session's drops so the summary still counts them after the node has gone.
        static_cast<Line*>(bus)->pastDrops += bus->dropsOf(session);
    }
    // The server holds each session: one that waits for room on a timed
    // bus has no read or write under way to hold it. Let go of it once the
    // work in hand, which may be the session's own, is done.
    if (const auto found = sessions_.find(&session); found != sessions_.end()) {
        // The empty posted handler owns the last reference, so the session is destroyed only after
        // the current handler, possibly its own, returns.
        asio::post(io_, [held = std::move(found->second)] {});
        sessions_.erase(found);
    }
}

void Server::stop()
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
    for (auto& [name, line] : lines_) {
        line->timer.cancel();
    }
}

std::string Server::summary() const
{
    std::string text = "morvantis-bus summary\n";
    for (const auto& [name, line] : lines_) {
        const std::size_t nodes = line->nodes().size();
        text += "  bus " + name + ": " + std::to_string(line->frames()) + " frames, " +
                std::to_string(nodes) + (nodes == 1 ? " node" : " nodes");
        // Drops of nodes that left are shown only when there are any, and so is each live node's
        // count.
        if (line->pastDrops != 0) {
            text += ", " + std::to_string(line->pastDrops) + " dropped by nodes that left";
        }
        text += "\n";
        for (const Node* node : line->nodes()) {
            if (const std::uint64_t drops = line->dropsOf(*node); drops != 0) {
                text += "    node " + std::to_string(node->number) + ": " + std::to_string(drops) +
                        " frames dropped\n";
            }
        }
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
