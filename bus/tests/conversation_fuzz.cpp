// Fuzzes the daemon's handling of one client's byte stream: the real
// connection (splitter, messages, modes, bus) without the socket, fed in chunks
// of varying size while its answers are taken in pieces of varying room.
//
// Input: byte 0 chooses the bus (bit 0: timed), how often a second,
// passive node on the client's bus reads (bits 1-3), whether the daemon
// takes faults (bit 4) and whether the client is on its own host (bit 5);
// byte 1 seeds the chunk and room sizes; the rest is what the client sends.
// The target checks that
// - the connection always makes progress: it takes bytes, gives bytes or
//   ends;
// - it writes only within the room it is given;
// - every bad message is answered by exactly one "< error ... >", and only
//   bad messages are;
// - the client, the only sender, gets its own frames back, and an overflow
//   report of them, only where it asked for them (a BCM subscription, a
//   controller in loopback mode), and error frames only where it asked for
//   them ("< errors >"): otherwise they are never its losses;
// - the passive node gets or is told of every frame: what it read plus what
//   it lost is what the bus carried (unless a fault took it off the wire or
//   the bus, when it hears less), and a loss is reported before the next
//   frame;
// - a timed bus carries everything due by the time it is given, whatever
//   the faults;
// - the answers are the same whether the stream comes in one piece or in
//   chunks (leaving out frames, error frames, overflow reports, statistics,
//   the counters of a nodes listing and what a node's being bus-off
//   refuses, which depend on the time the run takes and how often the
//   client reads: cyclic jobs, throttles, reports every millisecond, a
//   recovery from bus-off).
// Memory is bounded by construction (fixed buffers, a small queue); the
// replay runs under -rss_limit_mb.
#include "bus/connection.h"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace bus;
using socketcand::ServerMessage;
using socketcand::Splitter;

void Check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "property violated: %s\n", what);
        std::abort();
    }
}

constexpr std::size_t kQueue = 8;

// Reads the bus now and then.
struct Passive : NodeEvents {
    void framesWaiting() override {}
    void roomToSend() override {}

    void read(Bus& bus, std::size_t max)
    {
        const std::uint64_t before = bus.reportedDropsOf(id);
        bool told = false;
        bus.drain(
            id, max, [&](const Record&) { ++received; },
            [&] {
                Check(!told, "one overflow report at a time");
                told = true;
            });
        Check(told == (bus.reportedDropsOf(id) != before),
              "a loss is reported before the next frame");
    }

    Bus::NodeId id = 0;
    std::uint64_t received = 0;
};

struct Quiet : NodeEvents {
    void framesWaiting() override {}
    void roomToSend() override {}
};

struct FuzzRegistry : BusRegistry {
    FuzzRegistry(bool timedBus, bool faults) : timed(timedBus) { policy.enabled = faults; }

    // Buses are made by an open or a bit timing; the passive node is on
    // the one the client opens.
    Bus& make(std::string_view name)
    {
        auto& made = buses[std::string(name)];
        if (!made.bus) {
            made.bus = std::make_unique<Bus>(std::string(name), kQueue, timed ? 500000 : 0);
            made.budget = std::make_unique<JobBudget>(BusJobBudget(made.bus->bitrate()));
        }
        return *made.bus;
    }
    Bus* openBus(std::string_view name) override
    {
        Check(bus == nullptr, "one client opens one bus");
        bus = &make(name);
        passive.id = bus->join(passive, 1000);
        bus->setReceiving(passive.id, true);
        return bus;
    }
    void carried(Bus& carrier) override
    {
        // Time runs fast here: a second of bus time at each call, which
        // carries all a sender's queue holds; a node that retries for ever
        // (nobody acknowledges) is bounded by it.
        const std::int64_t until = NowNanos() + 1000000000;
        std::optional<std::int64_t> due;
        carrier.onDue([&](std::int64_t at) { due = at; });
        carrier.advance(until);
        Check(!due || *due > until, "a timed bus carries all that is due");
    }
    void carriedSoon(Bus& carrier) override { carried(carrier); }
    void countBad() override { ++bad; }
    JobBudget& jobBudget(Bus& of) override { return *buses[of.name()].budget; }
    const FaultPolicy& faultPolicy() const override { return policy; }
    Owner ownerOf(std::uint32_t number) const override
    {
        return number == 1 ? Owner{"127.0.0.1:1", socketcand::NodeMode::Raw} : Owner{};
    }
    const char* setBitrate(std::string_view name, std::uint32_t bitrate) override
    {
        Bus& made = make(name);
        JobBudget& budget = *buses[std::string(name)].budget;
        if (made.bitrate() == bitrate) {
            return nullptr;
        }
        if (made.nodeCount() == 0 && budget.used() == 0 && made.setBitrate(bitrate)) {
            budget = BusJobBudget(bitrate);
        }
        return nullptr;
    }

    bool timed;
    FaultPolicy policy;
    struct Made {
        std::unique_ptr<Bus> bus;
        std::unique_ptr<JobBudget> budget;
    };
    std::map<std::string, Made> buses;
    Bus* bus = nullptr; // the client's
    Passive passive;
    std::size_t bad = 0;
};

// Small deterministic sizes from the seed byte.
struct Sizes {
    std::uint32_t state;
    std::size_t next(std::size_t low, std::size_t high)
    {
        state = state * 1103515245u + 12345u;
        return low + (state >> 8) % (high - low + 1);
    }
};

struct Outcome {
    std::string answers; // everything given to the client
    std::string replies; // the answers but frames and statistics
};

Outcome Converse(std::string_view stream, std::uint8_t choice, std::uint8_t seed, bool oneChunk)
{
    const bool timed = (choice & 1) != 0;
    const unsigned pace = (choice >> 1) & 7;
    FuzzRegistry registry(timed, (choice & 0x10) != 0);
    Quiet events;
    Connection client(registry, events, 1, 256, Peer{"127.0.0.1:1", (choice & 0x20) != 0});
    Sizes sizes{seed};
    Outcome outcome;
    std::vector<char> out;
    const auto give = [&] {
        const std::size_t room =
            oneChunk ? std::size_t{1} << 20 : Connection::kMinOutput + sizes.next(0, 4096);
        out.assign(room, '\0');
        const std::size_t n = client.give(out.data(), out.size());
        Check(n <= room, "writes within its room");
        outcome.answers.append(out.data(), n);
        return n;
    };
    client.greet();
    std::size_t at = 0;
    for (unsigned turn = 0; at < stream.size() && !client.closing(); ++turn) {
        const std::size_t size = oneChunk ? stream.size() - at : sizes.next(1, 300);
        client.poll(NowNanos());
        const std::size_t taken = client.take(stream.substr(at, size));
        at += taken;
        const std::size_t given = give();
        Check(taken != 0 || given != 0 || client.closing(), "makes progress");
        if (registry.bus && pace != 0 && turn % pace == 0) {
            registry.passive.read(*registry.bus, sizes.next(1, 2 * kQueue));
        }
    }
    while (give() != 0) {
    }
    if (registry.bus) {
        registry.passive.read(*registry.bus, std::numeric_limits<std::size_t>::max());
        const std::uint64_t heard =
            registry.passive.received + registry.bus->reportedDropsOf(registry.passive.id);
        // A node disconnected or bus-off hears nothing meanwhile.
        const bool deafened = stream.find("disconnect") != std::string_view::npos ||
                              stream.find("busoff") != std::string_view::npos;
        Check(deafened ? heard <= registry.bus->frames() : heard == registry.bus->frames(),
              "the passive node gets or is told of every frame");
    }

    // The answers: greeting, then ok, echo or error, one per message.
    std::size_t errors = 0;
    bool greeted = false;
    Splitter splitter(Splitter::kLargestLimit);
    const bool asked = stream.find("subscribe") != std::string_view::npos ||
                       stream.find("filter") != std::string_view::npos ||
                       stream.find(" C ") != std::string_view::npos ||
                       stream.find("errors") != std::string_view::npos;
    splitter.feed(
        outcome.answers,
        [&](std::string_view body) {
            const ServerMessage message = socketcand::ParseServerMessage(body);
            using Kind = ServerMessage::Kind;
            Check((message.kind != Kind::Frame && message.kind != Kind::ErrorFrame) || asked,
                  "the only sender gets its own frames, and an overflow report of them, only "
                  "where it asked for them");
            // Whether a node is bus-off at a given message depends on the
            // bus time between the chunks, and so do the counters of a
            // nodes listing: of those only their place is compared.
            // A restart is answered either way.
            const bool listed = body.substr(0, 5) == " bus " || body.substr(0, 6) == " node ";
            if (listed) {
                outcome.replies.append(body.substr(0, 5)).push_back('|');
            } else if (body.find(Bus::kNotBusOff) != std::string_view::npos) {
                outcome.replies.append(" ok |");
            } else if (message.kind != Kind::Frame && message.kind != Kind::ErrorFrame &&
                       body.substr(0, 6) != " stat " &&
                       body.find("bus-off") == std::string_view::npos) {
                outcome.replies.append(body).push_back('|');
            }
            Check(greeted == (message.kind != Kind::Hi), "the greeting comes first, once");
            greeted = true;
            // Besides answering bad messages, ISO-TP mode names the
            // messages it drops when the client leaves it.
            errors += message.kind == Kind::Error &&
                              body.find("dropped on leaving ISO-TP mode") == std::string_view::npos
                          ? 1
                          : 0;
            return true;
        },
        [](const char*) {
            Check(false, "the answers are well formed");
            return true;
        });
    Check(errors == registry.bad, "every bad message, and only a bad one, gets an error");
    client.leave();
    return outcome;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2) {
        return 0;
    }
    const std::string_view stream(reinterpret_cast<const char*>(data + 2), size - 2);
    const Outcome chunked = Converse(stream, data[0], data[1], false);
    const Outcome whole = Converse(stream, data[0], data[1], true);
    Check(chunked.replies == whole.replies, "the same answers, in chunks or in one piece");
    return 0;
}
