// The real morvantis.dll on the simulated bus: bring-up through the
// imported driver operations, frames of every kind exchanged with a second
// node that uses the simulated VCAND32.DLL directly, and driver statuses
// read as the 16 bits they are.
#include "tests/wine/fixture.h"

#include <gtest/gtest.h>

#include "src/vcand32/vcand32_records.h"

#include "morvantis.h"
#include "sim/peer_port.h"
#include "sim/sim_control.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Event = morvantis::DriverEvent;

// The event tags and the remote flag come from the library's own namespace, so the peer builds and
// checks events with the same values the library uses.
constexpr uint8_t kReceived = morvantis::kEventReceived;
constexpr uint8_t kTransmit = morvantis::kEventTransmit;
constexpr uint8_t kRemote = morvantis::kFlagRemote;
// Extended frames in kFrames carry this flag ORed into their id, and both directions compare ids
// with the flag included: the peer's event id and CanExtMsg::id must both hold the combined value.
constexpr uint32_t kExtended = NCD_EXTENDED_ID;

// The library's default channel, "LAPcan(II) C1 S1", is the bench's third.
constexpr uint32_t kLibraryChannel = 1u << 2;

// A second node on the bus, on "Virtual C2", opened directly on the
// simulated driver. Statuses are read as 16 bits, as the library must (the
// imported operations of sim/peer_port.h return 16 bits too).
class Peer {
public:
    // Every driver operation is looked up before the driver is touched. If any is missing, ready_
    // is false and the constructor opens nothing, so later send and receive calls report false.
    // GetModuleHandleA does not load the DLL, so VCAND32.DLL must already be in the process.
    Peer()
    {
        HMODULE driver = GetModuleHandleA("VCAND32.DLL");
        load(driver, "ncdOpenDriver", openDriver_);
        load(driver, "ncdCloseDriver", closeDriver_);
        load(driver, "ncdGetChannelMask", getChannelMask_);
        load(driver, "ncdClosePort", closePort_);
        load(driver, "ncdReceive1", receive_);
        load(driver, "ncdTransmit", transmit_);
        if (!ready_) {
            return;
        }
        EXPECT_EQ(status(openDriver_()), 0);
        // The mask returned here is used in two places: it opens the peer's port and it is passed
        // with every transmit.
        mask_ = getChannelMask_(1, 0, 1);
        // The peer uses the same bitrate that the bring-up test expects the library to set by
        // default ("SET_BITRATE(0x4, 100000)").
        const sim::PeerPort port = sim::OpenPeerPort(mask_, {.bitrate = 100000});
        handle_ = port.handle;
        EXPECT_TRUE(port) << port.refused << " refused, status " << port.status;
    }

    // Port and driver are closed only when every operation was found; otherwise some of the
    // function pointers are null.
    ~Peer()
    {
        if (ready_) {
            closePort_(handle_);
            closeDriver_();
        }
    }

    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // All eight data bytes are copied whatever the length, so bytes past `length` travel in the
    // event too. The result is true only when the peer is ready and the low 16 bits of the
    // transmit status are 0.
    bool send(uint32_t id, uint8_t flags, uint8_t length, const uint8_t (&data)[8])
    {
        Event event{};
        event.tag = kTransmit;
        event.id = id;
        event.flags = flags;
        event.length = length;
        std::memcpy(event.data, data, sizeof data);
        return ready_ && status(transmit_(handle_, mask_, &event)) == 0;
    }

    // The next event of the peer's queue; false when there is none.
    bool receive(Event& event)
    {
        // The driver hands back a pointer to the event instead of filling a caller's record. The
        // event is copied out so that the caller never keeps that pointer.
        Event* next = nullptr;
        // Any one of these means no event: missing operations, a non-zero low half of the status
        // (for example an empty queue), or a null pointer.
        if (!ready_ || status(receive_(handle_, &next)) != 0 || next == nullptr) {
            return false;
        }
        event = *next;
        return true;
    }

private:
    // Only the low half counts: after simSetResultHighBits(0xABCD), a result of 0xABCD0000 reads
    // as 0, which is success.
    static uint16_t status(uint32_t result) { return static_cast<uint16_t>(result); }

    // A missing export adds a test failure that names it. ready_ stays false from then on, because
    // nothing sets it back to true.
    template <typename F> void load(HMODULE driver, const char* name, F& function)
    {
        function = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(driver, name)));
        if (function == nullptr) {
            ready_ = false;
            ADD_FAILURE() << "VCAND32.DLL lacks " << name;
        }
    }

    uint32_t(WINAPI* openDriver_)() = nullptr;
    uint32_t(WINAPI* closeDriver_)() = nullptr;
    uint32_t(WINAPI* getChannelMask_)(int32_t, int32_t, int32_t) = nullptr;
    uint32_t(WINAPI* closePort_)(int32_t) = nullptr;
    uint32_t(WINAPI* receive_)(int32_t, Event**) = nullptr;
    uint32_t(WINAPI* transmit_)(int32_t, uint32_t, Event*) = nullptr;
    bool ready_ = true;
    int32_t handle_ = -1;
    uint32_t mask_ = 0;
};

// The library's exchange functions, looked up by name.
struct Exchange {
    // Each export is looked up by name once, when the object is built. The members are declared in
    // the same order as their initialisers.
    explicit Exchange(const fixture::Library& library)
        : init(library.get<decltype(&CAN_Init)>("CAN_Init")),
          exit(library.get<decltype(&CAN_Exit)>("CAN_Exit")),
          readMsg(library.get<decltype(&CAN_Read_Msg)>("CAN_Read_Msg")),
          sendMsg(library.get<decltype(&CAN_Send_Msg)>("CAN_Send_Msg")),
          sendRtr(library.get<decltype(&CAN_Send_RTR)>("CAN_Send_RTR")),
          readExtMsg(library.get<decltype(&CAN_Read_extMsg)>("CAN_Read_extMsg")),
          sendExtMsg(library.get<decltype(&CAN_Send_extMsg)>("CAN_Send_extMsg")),
          sendExtRtr(library.get<decltype(&CAN_Send_extRTR)>("CAN_Send_extRTR"))
    {
    }
    decltype(&CAN_Init) init;
    decltype(&CAN_Exit) exit;
    decltype(&CAN_Read_Msg) readMsg;
    decltype(&CAN_Send_Msg) sendMsg;
    decltype(&CAN_Send_RTR) sendRtr;
    decltype(&CAN_Read_extMsg) readExtMsg;
    decltype(&CAN_Send_extMsg) sendExtMsg;
    decltype(&CAN_Send_extRTR) sendExtRtr;
};

// One frame as both sides describe it. `length` is the data length, while `data` always holds
// eight bytes, so the tests can check the bytes past `length` as well.
struct Frame {
    const char* what;
    bool extended;
    bool remote;
    uint32_t id;
    uint8_t length;
    uint8_t data[8];
};

// One frame of each kind, with lengths 3, 2, 8 and 0. The extended remote frame has length 0 but
// non-zero data, so it shows exactly which bytes the library copies.
const Frame kFrames[] = {
    {"standard data", false, false, 0x123, 3, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}},
    {"standard remote", false, true, 0x7FF, 2, {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8}},
    {"extended data",
     true,
     false,
     kExtended | 0x1ABCDEF0u,
     8,
     {0xF0, 0xE1, 0xD2, 0xC3, 0xB4, 0xA5, 0x96, 0x87}},
    {"extended remote", true, true, kExtended | 0x456u, 0, {1, 2, 3, 4, 5, 6, 7, 8}},
};

// Sends the frame through the library; the peer must receive it as it was.
void libraryToPeer(const Exchange& can, Peer& peer, const Frame& frame)
{
    int32_t result = -1;
    if (frame.extended) {
        CanExtMsg msg{frame.id, frame.length, 0, {}};
        std::memcpy(msg.data, frame.data, sizeof msg.data);
        result = frame.remote ? can.sendExtRtr(&msg) : can.sendExtMsg(&msg);
    } else {
        // Standard ids fit in 16 bits; the largest one here is 0x7FF, so the cast drops nothing.
        CanMsg msg{static_cast<uint16_t>(frame.id), frame.length, 0, {}};
        std::memcpy(msg.data, frame.data, sizeof msg.data);
        result = frame.remote ? can.sendRtr(&msg) : can.sendMsg(&msg);
    }
    EXPECT_EQ(result, 0);
    Event event{};
    // Each frame is checked right after it is sent, so the next event in the peer's queue must be
    // this one. If nothing arrives, `event` stays zeroed and the checks below fail too.
    EXPECT_TRUE(peer.receive(event));
    EXPECT_EQ(event.tag, kReceived);
    EXPECT_EQ(event.id, frame.id);
    EXPECT_EQ(event.flags, frame.remote ? kRemote : 0);
    EXPECT_EQ(event.length, frame.length);
    // All eight bytes are compared, even past `length`: for "standard data" (length 3) the peer
    // must still see 0x44 through 0x88.
    EXPECT_TRUE(std::memcmp(event.data, frame.data, sizeof event.data) == 0);
}

// The peer sends the frame; the library must deliver it, writing exactly
// `length` data bytes of a record whose bytes were all 0xEE.
// Reads the next frame into a 0xEE-filled record with `read` and checks it
// against `frame`: only the first `length` data bytes are written.
template <typename Record> void expectRead(int32_t(__stdcall* read)(Record*), const Frame& frame)
{
    uint8_t expected[8];
    std::memset(expected, 0xEE, sizeof expected);
    // For "standard remote" (length 2) the expected bytes are A1 A2 followed by six 0xEE.
    std::memcpy(expected, frame.data, frame.length);
    Record msg;
    // Because the record starts as 0xEE bytes, any byte the library writes past `length` shows up
    // as a difference, and so does an overrun field it leaves unset.
    std::memset(&msg, 0xEE, sizeof msg);
    EXPECT_EQ(read(&msg), 0);
    EXPECT_EQ(msg.id, frame.id);
    EXPECT_EQ(msg.length, frame.length);
    EXPECT_EQ(msg.overrun, 0);
    EXPECT_TRUE(std::memcmp(msg.data, expected, sizeof expected) == 0);
}

// The peer sends with the frame's flags and data. Extended frames are read with CAN_Read_extMsg
// and standard frames with CAN_Read_Msg, and each read must return exactly this frame.
void peerToLibrary(const Exchange& can, Peer& peer, const Frame& frame)
{
    EXPECT_TRUE(peer.send(frame.id, frame.remote ? kRemote : 0, frame.length, frame.data));
    if (frame.extended) {
        expectRead(can.readExtMsg, frame);
    } else {
        expectRead(can.readMsg, frame);
    }
}

// Renders one logged call in the short form that the bring-up test expects. For example, OPEN_PORT
// shows the name, arg[1] and arg[2] in hex, and arg[4] as the queue: "OPEN_PORT(MORVANTIS, 0x4,
// 0x4, queue 1024)".
std::string describe(const SimCall& call)
{
    char text[160];
    switch (call.op) {
    case SIM_OPEN_DRIVER:
    case SIM_CLOSE_DRIVER:
        std::snprintf(text, sizeof text, "%s", sim::OpName(call.op));
        break;
    case SIM_GET_CHANNEL_MASK:
        std::snprintf(text, sizeof text, "%s(%d, %d, %d)", sim::OpName(call.op),
                      static_cast<int>(call.arg[0]), static_cast<int>(call.arg[1]),
                      static_cast<int>(call.arg[2]));
        break;
    case SIM_OPEN_PORT:
        // The %.36s limit reads at most 36 characters of call.name, so the name need not end
        // within that many.
        std::snprintf(text, sizeof text, "%s(%.36s, 0x%X, 0x%X, queue %u)", sim::OpName(call.op),
                      call.name, call.arg[1], call.arg[2], call.arg[4]);
        break;
    case SIM_CLOSE_PORT:
        std::snprintf(text, sizeof text, "%s", sim::OpName(call.op));
        break;
    case SIM_ACTIVATE:
        std::snprintf(text, sizeof text, "%s(0x%X)", sim::OpName(call.op), call.arg[1]);
        break;
    case SIM_SET_ACCEPTANCE:
    case SIM_SET_MODE:
        std::snprintf(text, sizeof text, "%s(0x%X, 0x%X, 0x%X)", sim::OpName(call.op), call.arg[1],
                      call.arg[2], call.arg[3]);
        break;
    // Every operation not listed above is shown as the mask in hex plus a signed value, for
    // example "SET_BITRATE(0x4, 100000)". The 160-byte buffer truncates anything longer.
    default:
        std::snprintf(text, sizeof text, "%s(0x%X, %d)", sim::OpName(call.op), call.arg[1],
                      static_cast<int>(call.arg[2]));
        break;
    }
    return text;
}

// The driver calls since the last simClearCalls(), one per line, and
// whether every call went to the port the driver opened first.
std::string callLines(bool& onePort)
{
    std::string lines;
    onePort = true;
    // Holds arg[0] of the latest OPEN_PORT call, the value that every later per-port call is
    // compared against.
    uint32_t port = 0;
    bool portSeen = false;
    for (const SimCall& call : fixture::driverCalls()) {
        lines += describe(call) + "\n";
        if (call.op == SIM_OPEN_PORT) {
            port = call.arg[0];
            portSeen = true;
        } else if (call.op != SIM_OPEN_DRIVER && call.op != SIM_CLOSE_DRIVER &&
                   call.op != SIM_GET_CHANNEL_MASK) {
            // A per-port call before any OPEN_PORT, or one with a different arg[0], clears
            // onePort. Once cleared, it stays false.
            onePort = onePort && portSeen && call.arg[0] == port;
        }
    }
    return lines;
}

} // namespace

// Expects the full order of bring-up and teardown, with mask 0x4 (kLibraryChannel, bit 2) in every
// port call. After CAN_Exit, no port and no driver may remain open.
TEST(Bus, BringUpAndTeardownThroughTheImportedOperations)
{
    fixture::WorkingDirectory directory;
    simReset();
    fixture::Library library;
    Exchange can(library);
    EXPECT_EQ(can.init(), 0);
    EXPECT_EQ(can.exit(), 0);
    bool onePort = false;
    EXPECT_EQ(callLines(onePort), "OPEN_DRIVER\n"
                                  "GET_CHANNEL_MASK(2, 0, 0)\n"
                                  "OPEN_PORT(MORVANTIS, 0x4, 0x4, queue 1024)\n"
                                  "SET_BITRATE(0x4, 100000)\n"
                                  "SET_OUTPUT(0x4, 1)\n"
                                  "SET_ACCEPTANCE(0x4, 0x0, 0x0)\n"
                                  "SET_ACCEPTANCE(0x4, 0x80000000, 0x80000000)\n"
                                  "SET_MODE(0x4, 0x0, 0x0)\n"
                                  "ACTIVATE(0x4)\n"
                                  "CLOSE_PORT\n"
                                  "CLOSE_DRIVER\n");
    EXPECT_TRUE(onePort);
    EXPECT_EQ(simOpenPortCount(), 0);
    EXPECT_EQ(simDriverOpenCount(), 0);
}

// The library is brought up before the peer opens. Each frame then goes from library to peer and
// back, so neither queue holds more than one frame at a time.
TEST(Bus, FramesOfEveryKindTravelBothWays)
{
    fixture::WorkingDirectory directory;
    simReset();
    fixture::Library library;
    Exchange can(library);
    EXPECT_EQ(can.init(), 0);
    Peer peer;
    for (const Frame& frame : kFrames) {
        SCOPED_TRACE(frame.what);
        libraryToPeer(can, peer, frame);
        peerToLibrary(can, peer, frame);
    }
    CanExtMsg msg{};
    EXPECT_EQ(can.readExtMsg(&msg), -1); // nothing left
    EXPECT_EQ(can.exit(), 0);
}

// Every driver result arrives with 0xABCD in its upper half. The library must still succeed, show
// no box and activate exactly its own channel on the one port it opened.
TEST(Bus, StatusesAreReadAsSixteenBits)
{
    fixture::WorkingDirectory directory;
    simReset();
    simSetResultHighBits(0xABCD); // every status arrives as 0xABCDnnnn
    fixture::Library library;
    EXPECT_TRUE(fixture::captureMessageBoxes(library.module()));
    Exchange can(library);
    EXPECT_EQ(can.init(), 0);
    EXPECT_EQ(fixture::capturedBoxes().size(), 0u);
    const auto ports = fixture::driverCalls(SIM_OPEN_PORT);
    EXPECT_EQ(ports.size(), 1u);
    if (!ports.empty()) {
        EXPECT_EQ(simActiveChannels(static_cast<int32_t>(ports[0].arg[0])), kLibraryChannel);
    }
    Peer peer;
    for (const Frame& frame : kFrames) {
        SCOPED_TRACE(frame.what);
        libraryToPeer(can, peer, frame);
        peerToLibrary(can, peer, frame);
    }
    CanMsg msg{};
    EXPECT_EQ(can.readMsg(&msg), -1); // QUEUE_IS_EMPTY in the low half
    // Transmit is made to fail in the low half, so CAN_Send_Msg must report -1. This shows that
    // failure, too, is judged by those 16 bits.
    simSetStatus(SIM_TRANSMIT, 12);
    EXPECT_EQ(can.sendMsg(&msg), -1);
    EXPECT_EQ(can.exit(), 0);
}
