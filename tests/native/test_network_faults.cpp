// The simulated driver's network mode on a bus that fails: each node
// declares its controller when it joins and asks for error frames, which
// reach the port as the driver's events; a node the server reports bus-off
// refuses to send until it is restarted. A scripted server plays the bus,
// so that each report is the test's own choice.
#include "tests/native/bus_daemon.h"
#include "tests/native/fake_socketcand.h"
#include "tests/native/fixture.h"

#include "morvantis.h"
#include "sim/peer_port.h"
#include "src/vcand32/vcand32.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace morvantis::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bodies = std::vector<std::string>;

constexpr std::uint32_t kPeerMask = 0x2; // Virtual C2
// Filters that let no frame through.
constexpr AcceptanceFilter kNoStandard{0x7FF, 0x7FF};
constexpr AcceptanceFilter kNoExtended{NCD_EXTENDED_ID | 0x1FFFFFFF, NCD_EXTENDED_ID | 0x1FFFFFFF};

// A control-mode connection to the daemon on `port`, for its faults.
class BusControl {
public:
    explicit BusControl(int port)
    {
        socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        if (socket_ >= 0 &&
            connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            ready_ = answer().find("< hi >") != std::string::npos &&
                     ask("< open vcan0 >") == "< ok >" && ask("< controlmode >") == "< ok >";
        }
    }
    ~BusControl()
    {
        if (socket_ >= 0) {
            close(socket_);
        }
    }
    BusControl(const BusControl&) = delete;
    BusControl& operator=(const BusControl&) = delete;

    explicit operator bool() const { return ready_; }

    // The answer to `request`: what came until "< ok >" or an error,
    // within two seconds.
    std::string ask(const std::string& request)
    {
        if (send(socket_, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size())) {
            return {};
        }
        return answer();
    }

private:
    std::string answer()
    {
        std::string text;
        const auto end = Clock::now() + 2s;
        while (Clock::now() < end && text.find("< ok >") == std::string::npos &&
               text.find("< error") == std::string::npos &&
               text.find("< hi >") == std::string::npos) {
            pollfd ready{socket_, POLLIN, 0};
            char buffer[1024];
            ssize_t got = 0;
            if (poll(&ready, 1, 100) == 1 && (got = recv(socket_, buffer, sizeof buffer, 0)) > 0) {
                text.append(buffer, static_cast<std::size_t>(got));
            } else if (got < 0) {
                break;
            }
        }
        return text;
    }

    int socket_ = -1;
    bool ready_ = false;
};

class NetworkFaults : public LibraryTest {
protected:
    void TearDown() override
    {
        CAN_Exit();
        if (peer_ >= 0) {
            ncdClosePort(peer_);
            ncdCloseDriver();
        }
        unsetenv("MORVANTIS_BUS");
        LibraryTest::TearDown();
    }

    static void useBus(const FakeSocketcand& server)
    {
        setenv("MORVANTIS_BUS", server.address().c_str(), 1);
    }

    // A port of its own on Virtual C2, on the bus.
    sim::PeerPort openPeer(sim::PeerPortOptions options)
    {
        EXPECT_EQ(ncdOpenDriver(), NCD_SUCCESS);
        const sim::PeerPort port = sim::OpenPeerPort(kPeerMask, options);
        peer_ = port.handle;
        return port;
    }

    // Sends kFrame with the library until the result is `wanted`, for up
    // to two seconds; the last result.
    std::int32_t sendUntil(std::int32_t wanted)
    {
        const auto end = Clock::now() + 2s;
        std::int32_t result = send();
        while (result != wanted && Clock::now() < end) {
            std::this_thread::sleep_for(1ms);
            result = send();
        }
        return result;
    }

    std::int32_t send()
    {
        const std::int32_t result = CAN_Send_Msg(&kFrame);
        accepted_ += result == 0 ? 1 : 0;
        return result;
    }

    // The frames the server got from the library, once it has every one
    // the library accepted (or two seconds have passed).
    std::size_t framesAtTheServer(const FakeSocketcand& server) const
    {
        const auto end = Clock::now() + 2s;
        std::size_t sends = 0;
        do {
            sends = 0;
            for (const Bodies& connection : server.received()) {
                for (const std::string& body : connection) {
                    sends += body == kFrameSent ? 1 : 0;
                }
            }
        } while (sends < accepted_ && Clock::now() < end &&
                 (std::this_thread::sleep_for(1ms), true));
        return sends;
    }

    static constexpr CanMsg kFrame{0x123, 1, 0, {0x55}};
    static constexpr const char* kFrameSent = "send 123 1 55";
    std::size_t accepted_ = 0;

    // The next event at `port`, waiting up to two seconds for it.
    static bool receive(std::int32_t port, DriverEvent& event)
    {
        const auto end = Clock::now() + 2s;
        DriverEvent* taken = nullptr;
        while (Clock::now() < end) {
            if (ncdReceive1(port, &taken) == NCD_SUCCESS) {
                event = *taken;
                return true;
            }
            std::this_thread::sleep_for(100us);
        }
        return false;
    }

    std::int32_t peer_ = -1;
};

// What every node asks after its declarations.
const Bodies kAsks = {"open vcan0", "extensions", "errors 1FFFFFFF counters", "rawmode"};

Bodies ThenAsks(Bodies first)
{
    first.insert(first.end(), kAsks.begin(), kAsks.end());
    return first;
}

struct DeclarationCase {
    const char* name;
    std::int32_t bitrate; // 0: not set
    std::int32_t output;  // -1: not set
    Bodies sent;
};

const DeclarationCase kDeclarations[] = {
    {"bitrate, silent", 500000, 0, ThenAsks({"vcan0 B 500000 0 0 0 0 0 0 0", "vcan0 C 1 0 0"})},
    {"bitrate, normal", 250000, 1, ThenAsks({"vcan0 B 250000 0 0 0 0 0 0 0"})},
    {"silent, no bitrate", 0, 0, ThenAsks({"vcan0 C 1 0 0"})},
    {"nothing set", 0, -1, kAsks},
};

class Declaration : public NetworkFaults, public ::testing::WithParamInterface<DeclarationCase> {};

TEST_P(Declaration, TheNodeDeclaresItsControllerAndAsksForErrors)
{
    FakeSocketcand server;
    useBus(server);
    ASSERT_TRUE(openPeer({.bitrate = GetParam().bitrate, .output = GetParam().output}));
    ASSERT_TRUE(server.waitForRawMode(1));
    EXPECT_EQ(server.received(), std::vector<Bodies>{GetParam().sent});
}

INSTANTIATE_TEST_SUITE_P(NetworkFaults, Declaration, ::testing::ValuesIn(kDeclarations),
                         [](const ::testing::TestParamInfo<DeclarationCase>& row) {
                             return TestName(row.param.name);
                         });

TEST_F(NetworkFaults, TheLibrarysChannelDeclaresTheSettingsBitrate)
{
    FakeSocketcand server;
    useBus(server);
    ASSERT_EQ(CAN_Init(), 0);
    ASSERT_TRUE(server.waitForRawMode(1));
    EXPECT_EQ(server.received(), std::vector<Bodies>{ThenAsks({"vcan0 B 100000 0 0 0 0 0 0 0"})});
}

// A real socketcand answers a setting it cannot apply with an error, and
// closes the connection as well: the node joins all the same, without it.
struct RefusalCase {
    const char* name;
    FakeSocketcand::Settings settings;
    std::vector<Bodies> sent; // one list per connection
};

const RefusalCase kRefusals[] = {
    {"refused", FakeSocketcand::Settings::Refuse, {ThenAsks({"vcan0 B 100000 0 0 0 0 0 0 0"})}},
    {"refused and closed",
     FakeSocketcand::Settings::RefuseAndClose,
     {{"vcan0 B 100000 0 0 0 0 0 0 0"}, kAsks}},
};

class Refusal : public NetworkFaults, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusal, DoesNotKeepTheNodeOffTheBus)
{
    FakeSocketcand server(GetParam().settings);
    useBus(server);
    ASSERT_EQ(CAN_Init(), 0);
    ASSERT_TRUE(server.waitForRawMode(1));
    ASSERT_EQ(send(), 0); // and frames go out
    ASSERT_EQ(framesAtTheServer(server), 1u);
    std::vector<Bodies> expected = GetParam().sent;
    expected.back().push_back(kFrameSent);
    EXPECT_EQ(server.received(), expected);
}

INSTANTIATE_TEST_SUITE_P(NetworkFaults, Refusal, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<RefusalCase>& row) {
                             return TestName(row.param.name);
                         });

// An event as the port should hand it out.
struct Event {
    std::uint8_t tag;
    std::uint32_t id;      // error frame: the classes
    std::uint8_t flags;    // error frame
    std::uint8_t state;    // chip state
    std::uint8_t tec, rec; // chip state
};

constexpr Event ErrorFrame(std::uint32_t classes, std::uint8_t flags = kFlagError)
{
    return Event{kEventReceived, classes, flags, 0, 0, 0};
}

constexpr Event Chip(std::uint8_t state, std::uint8_t tec, std::uint8_t rec)
{
    return Event{kEventChipState, 0, 0, state, tec, rec};
}

struct ErrorFrameCase {
    const char* name;
    const char* line;
    std::vector<Event> events;
};

const ErrorFrameCase kErrorFrames[] = {
    // a frame destroyed under the node's own transmission, or another's
    {"bit error sending", "< error 288 1.000001 0000810000000800 >", {ErrorFrame(0x288)}},
    {"form error receiving", "< error 288 1.000002 0000020000000001 >", {ErrorFrame(0x288)}},
    {"no acknowledgement", "< error 2A0 1.000003 0000001900001000 >", {ErrorFrame(0x2A0)}},
    {"transmit warning",
     "< error 204 1.000004 0008000000006000 >",
     {Chip(kChipStateWarning, 0x60, 0)}},
    {"receive warning",
     "< error 204 1.000005 0004000000000060 >",
     {Chip(kChipStateWarning, 0, 0x60)}},
    {"transmit passive",
     "< error 204 1.000006 0020000000008000 >",
     {Chip(kChipStatePassive, 0x80, 0)}},
    {"receive passive",
     "< error 204 1.000007 0010000000000080 >",
     {Chip(kChipStatePassive, 0, 0x80)}},
    {"a fault and the state it brought",
     "< error 28C 1.000008 0020810000008800 >",
     {ErrorFrame(0x28C), Chip(kChipStatePassive, 0x88, 0)}},
    {"active again", "< error 204 1.000009 0040000000005F00 >", {Chip(kChipStateActive, 0x5F, 0)}},
    // the daemon's report of frames it lost for the node, as ever
    {"overflow report", "< error 004 1.000010 >", {ErrorFrame(0x004, kFlagError | kFlagOverrun)}},
    {"overflow with data",
     "< error 204 1.000011 0001000000000000 >",
     {ErrorFrame(0x204, kFlagError | kFlagOverrun)}},
    {"bus-off", "< error 240 1.000012 00000000000000FF >", {Chip(kChipStateBusOff, 0, 0xFF)}},
    {"restarted", "< error 300 1.000013 0000000000000000 >", {Chip(kChipStateActive, 0, 0)}},
    // a server that sends no data bytes: the state, without counters
    {"bus-off without data", "< error 040 1.000014 >", {Chip(kChipStateBusOff, 0, 0)}},
    {"restarted without data", "< error 100 1.000015 >", {Chip(kChipStateActive, 0, 0)}},
};

// Each error frame as the events it becomes, read at a port whose filters
// let no frame through: what the controller reports is no frame and passes.
class ErrorFrames : public NetworkFaults, public ::testing::WithParamInterface<ErrorFrameCase> {};

TEST_P(ErrorFrames, BecomeErrorAndChipStateEvents)
{
    FakeSocketcand server;
    useBus(server);
    ASSERT_TRUE(openPeer({.standard = kNoStandard, .extended = kNoExtended}));
    ASSERT_TRUE(server.waitForRawMode(1));
    server.sendToAll(GetParam().line);
    server.sendToAll("< frame 123 1.000016 11 >"); // held back by the filters
    for (const Event& want : GetParam().events) {
        DriverEvent got{};
        ASSERT_TRUE(receive(peer_, got));
        ASSERT_EQ(got.tag, want.tag);
        if (want.tag == kEventReceived) {
            EXPECT_EQ(std::uint32_t{got.id}, want.id);
            EXPECT_EQ(got.flags, want.flags);
        } else {
            ChipStateEvent state{};
            std::memcpy(&state, &got, sizeof state);
            EXPECT_EQ(state.state, want.state);
            EXPECT_EQ(state.transmitErrors, want.tec);
            EXPECT_EQ(state.receiveErrors, want.rec);
        }
    }
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(simQueuedEvents(peer_), 0);
}

INSTANTIATE_TEST_SUITE_P(NetworkFaults, ErrorFrames, ::testing::ValuesIn(kErrorFrames),
                         [](const ::testing::TestParamInfo<ErrorFrameCase>& row) {
                             return TestName(row.param.name);
                         });

// The library reads both kinds of event as failed reads, as it does on
// hardware, and goes on reading frames.
TEST_F(NetworkFaults, TheLibraryReadsErrorsAsFailedReadsAndFramesAfterThem)
{
    FakeSocketcand server;
    useBus(server);
    ASSERT_EQ(CAN_Init(), 0);
    ASSERT_TRUE(server.waitForRawMode(1));
    server.sendToAll("< error 2A0 1.000001 0000001900001000 >");
    server.sendToAll("< error 204 1.000002 0020000000008000 >");
    server.sendToAll("< frame 321 1.000003 AB >");
    const auto end = Clock::now() + 2s;
    while (simQueuedEvents(libraryState.connection.portHandle) < 3 && Clock::now() < end) {
        std::this_thread::sleep_for(1ms);
    }
    CanMsg msg{};
    EXPECT_EQ(CAN_Read_Msg(&msg), -1);
    EXPECT_EQ(msg.overrun, 0);
    std::memset(&msg, 0xEE, sizeof msg);
    EXPECT_EQ(CAN_Read_Msg(&msg), -1);
    EXPECT_EQ(msg.overrun, 0xEE); // a chip-state event is not judged as a frame
    EXPECT_EQ(CAN_Read_Msg(&msg), 0);
    EXPECT_EQ(msg.id, 0x321);
    EXPECT_EQ(msg.overrun, 0);
    EXPECT_EQ(msg.data[0], 0xAB);
}

TEST_F(NetworkFaults, ABusOffNodeRefusesToSendUntilItIsRestarted)
{
    FakeSocketcand server;
    useBus(server);
    ASSERT_EQ(CAN_Init(), 0);
    ASSERT_TRUE(server.waitForRawMode(1));
    ASSERT_EQ(sendUntil(0), 0);

    server.sendToAll("< error 240 1.000001 0000000000000000 >");
    ASSERT_EQ(sendUntil(-1), -1);
    simClearCalls();
    EXPECT_EQ(send(), -1);
    const std::vector<SimCall> refused = callsOf(SIM_TRANSMIT);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].result, NCD_TX_NOT_POSSIBLE);
    // A warning or an error frame while off changes nothing.
    server.sendToAll("< error 088 1.000002 >");
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(send(), -1);

    server.sendToAll("< error 300 1.000003 0000000000000000 >");
    ASSERT_EQ(sendUntil(0), 0);

    // A node whose connection is lost and made again is a new controller:
    // not bus-off, whatever the old one was.
    server.sendToAll("< error 240 1.000004 0000000000000000 >");
    ASSERT_EQ(sendUntil(-1), -1);
    ASSERT_EQ(framesAtTheServer(server), accepted_);
    server.dropAll();
    ASSERT_TRUE(server.waitForRawMode(1));
    EXPECT_EQ(sendUntil(0), 0);

    // The server got every frame the node accepted, none it refused.
    EXPECT_EQ(framesAtTheServer(server), accepted_);
}

// On morvantis-bus, a bus-off forced on the library's node: the library's
// sends fail while it is off, and once the daemon restarts the node frames
// flow both ways again, with nothing asked of the application.
TEST_F(NetworkFaults, TheLibraryRidesOutABusOffOfItsNode)
{
    BusDaemon daemon(0, {"--restart", "request"});
    ASSERT_TRUE(daemon.running());
    setenv("MORVANTIS_BUS", daemon.address().c_str(), 1);
    ASSERT_EQ(CAN_Init(), 0);  // node 1
    ASSERT_TRUE(openPeer({})); // node 2, which acknowledges
    BusControl control(daemon.port());
    ASSERT_TRUE(control);
    // The bus takes the library's bitrate, which its node declared.
    EXPECT_EQ(control.ask("< nodes >").rfind("< bus 100000 ", 0), 0u);

    ASSERT_EQ(send(), 0);
    DriverEvent event{};
    ASSERT_TRUE(receive(peer_, event));
    EXPECT_EQ(std::uint32_t{event.id}, 0x123u);

    ASSERT_EQ(control.ask("< fault busoff 1 >"), "< ok >");
    ASSERT_EQ(sendUntil(-1), -1);
    simClearCalls();
    EXPECT_EQ(send(), -1);
    ASSERT_EQ(callsOf(SIM_TRANSMIT).size(), 1u);
    EXPECT_EQ(callsOf(SIM_TRANSMIT)[0].result, NCD_TX_NOT_POSSIBLE);

    ASSERT_EQ(control.ask("< fault restart 1 >"), "< ok >");
    ASSERT_EQ(sendUntil(0), 0);
    ASSERT_TRUE(receive(peer_, event));
    EXPECT_EQ(std::uint32_t{event.id}, 0x123u);
    DriverEvent answer{};
    answer.tag = kEventTransmit;
    answer.id = 0x124;
    answer.length = 1;
    ASSERT_EQ(ncdTransmit(peer_, kPeerMask, &answer), NCD_SUCCESS);
    const auto end = Clock::now() + 2s;
    CanMsg msg{};
    std::int32_t read = -1;
    while ((read = CAN_Read_Msg(&msg)) != 0 && Clock::now() < end) {
        std::this_thread::sleep_for(1ms); // the restart's event first
    }
    ASSERT_EQ(read, 0);
    EXPECT_EQ(msg.id, 0x124);
}

} // namespace
} // namespace morvantis::testing
