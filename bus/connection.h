// One client's side of the daemon, without the socket: takes the bytes the
// client sent, answers its messages and gives back the bytes to write to it
// (answers, then what its protocol mode delivers). The daemon wraps it
// around an Asio socket; the fuzz target drives it directly.
//
// The way of a frame: client bytes -> Connection (split, parsed) -> its
// mode -> Bus (ring) -> each node's batch (give) -> socket.
#pragma once

#include "bus/bcm_mode.h"
#include "bus/bus.h"
#include "bus/control_mode.h"
#include "bus/isotp_mode.h"
#include "bus/raw_mode.h"
#include "socketcand/protocol.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bus {

// Who the client is: the nodes listing shows its address; only a client on
// the daemon's own host may inject faults and list the nodes.
struct Peer {
    std::string address = "-";
    bool ownHost = false;
};

// What `serve` decides for every connection.
struct FaultPolicy {
    std::uint32_t errorMask = 0;   // the error frames each connection starts with
    bool enabled = true;           // false: every fault refused (--no-faults)
    bool restartOnRequest = false; // a bus-off node waits for a restart (--restart request)
};

// The buses a connection may open, and what it reports back.
class BusRegistry : public NodeDirectory {
public:
    virtual ~BusRegistry() = default;
    // The bus of that name, made on first use; nullptr past the limit.
    virtual Bus* openBus(std::string_view name) = 0;
    // After frames went on the bus or into their senders' queues.
    virtual void carried(Bus& bus) = 0;
    // The same, once the work in hand is done: for frames sent while the
    // bus hands out frames, which carrying them would start again.
    virtual void carriedSoon(Bus& bus) = 0;
    // The share of the bus its cyclic jobs may take.
    virtual JobBudget& jobBudget(Bus& bus) = 0;
    // "< BUS B ... >": the bus of that name, made if need be, carries
    // frames at `bitrate` (0: as fast as they come) if nobody uses it yet;
    // otherwise the client's node is declared at that bitrate when it opens
    // the bus. Null, or why not.
    virtual const char* setBitrate(std::string_view name, std::uint32_t bitrate) = 0;
    virtual void countBad() = 0;
    virtual const FaultPolicy& faultPolicy() const = 0;
};

// The highest bitrate a bus takes, as `serve --bitrate`.
inline constexpr std::uint64_t kMaxBitrate = 10000000;

class Connection : private IsotpMode::Link {
public:
    // Room give() needs at the least.
    static constexpr std::size_t kMinOutput = 16 * 1024;

    // `events` hears from the bus once one is open; `nodeNumber` names the
    // node there.
    Connection(BusRegistry& registry, NodeEvents& events, std::uint32_t nodeNumber,
               std::size_t maxLine, Peer peer);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The greeting.
    void greet() { reply(socketcand::kHi); }
    // Refuses the client (past the connection limit): one error, then
    // closing.
    void refuse();

    // Handles bytes the client sent; returns how many it took. It takes
    // fewer when the answers wait to be written (give) or, on a timed bus,
    // the client's send queue is full (NodeEvents::roomToSend); the rest is
    // offered again then.
    std::size_t take(std::string_view chunk);

    // Writes the answers, then what the mode delivers (a pending overflow
    // report, the waiting frames), to `out` (at least kMinOutput bytes);
    // returns the number of bytes written.
    std::size_t give(char* out, std::size_t room);

    // When the connection next has work of its own (a BCM job, a throttle,
    // a statistics report, ISO-TP mode's time-outs and paced frames): the
    // owner calls poll() then and give() after.
    std::optional<std::int64_t> deadline() const;
    void poll(std::int64_t nanos);

    // The client is to be disconnected once give() returns nothing.
    bool closing() const { return closing_; }
    // Leaves the bus, if on one.
    void leave();
    // Frames the client sent that still wait for a timed bus.
    bool framesToSend() const;

    // For the nodes listing.
    std::uint32_t nodeNumber() const { return nodeNumber_; }
    const std::string& peer() const { return peer_.address; }
    socketcand::NodeMode mode() const;

private:
    // socketcand's modes. A bus opens in BCM mode.
    enum class Mode { Bcm, Raw, Control, Isotp };

    bool handle(std::string_view body);
    bool beforeOpen(const socketcand::ClientMessage& message);
    void switchMode(Mode mode);
    // The current mode's handling of a message no mode shares.
    bool inMode(std::string_view body, const socketcand::ClientMessage& message);
    bool putFrame(const Frame& frame) override;
    void answerError(const char* reason) override;
    std::size_t giveIsotp(char* out, std::size_t room);
    bool open(const socketcand::ClientMessage& message);
    bool bad(const char* reason);
    bool roomToGoOn();
    void reply(std::string_view text);
    void replyError(const char* reason);

    static constexpr std::size_t kReplySize = 4 * 1024;
    static constexpr std::size_t kMaxReply = 96;
    static_assert(kMinOutput >= kReplySize + RawMode::kMinRoom);
    static_assert(kMinOutput >= kReplySize + socketcand::kMaxIsotpMessage);
    static_assert(kMinOutput >= kReplySize + BcmMode::kMinRoom);
    static_assert(kMinOutput >= kReplySize + ControlMode::kMinRoom);
    static_assert(kMaxReply >= IsotpMode::kMaxError + 10);
    // ISO-TP mode's longest message, "< sendpdu >" with 4095 bytes in hex,
    // as socketcand's command buffer takes it.
    static constexpr std::size_t kIsotpLine = 8300;
    static_assert(kIsotpLine <= socketcand::Splitter::kLargestLimit);

    BusRegistry& registry_;
    NodeEvents& events_;
    std::uint32_t nodeNumber_;
    std::size_t maxLine_;
    socketcand::Splitter splitter_;
    Bus* bus_ = nullptr;
    Bus::NodeId node_ = 0;
    Mode mode_ = Mode::Bcm;
    std::optional<RawMode> raw_;
    std::optional<IsotpMode> isotp_;
    std::optional<BcmMode> bcm_;
    std::optional<ControlMode> control_;
    bool extensions_ = false;
    // "< BUS C ... >": the controller modes for the next open of that bus.
    std::string modesBus_;
    socketcand::ControllerModes modes_;
    // "< BUS B ... >": the bitrate the node declares when it opens that bus.
    std::string bitrateBus_;
    std::uint32_t bitrate_ = 0;
    // "< errors ... >", or the daemon's --error-mask until then.
    std::uint32_t errorMask_;
    bool errorCounters_ = false;
    Peer peer_;
    std::array<char, kReplySize> replies_{};
    std::size_t replySize_ = 0;
    bool closing_ = false;
    bool carried_ = false;
    std::int64_t now_ = 0;
};

} // namespace bus
