/*
 * Brings up the library and a peer port on the simulated driver for the benchmarks, finding the
 * library's port and mask in the simulator's call log, and builds and drains the frames they
 * exchange.
 */
#include "bench/bench_ports.h"

#include "morvantis.h"
#include "sim/peer_port.h"
#include "sim/sim_control.h"
#include "src/vcand32/vcand32.h"

#include <array>
#include <cstdio>

namespace bench {

bool OpenPorts(Connection& library, Connection& peer, std::int32_t peerQueue)
{
    simReset();
    if (CAN_Init() != 0) {
        std::fprintf(stderr, "CAN_Init failed\n");
        return false;
    }
    SimCall call{};
    // The call log is read before logging is switched off; if several ports were opened, the last
    // one's port and mask are kept.
    for (std::int32_t i = 0; i < simCallCount() && simGetCall(i, &call); ++i) {
        if (call.op == SIM_OPEN_PORT) {
            library.port = static_cast<std::int32_t>(call.arg[0]);
            library.mask = call.arg[1];
        }
    }
    simSetLogging(0);

    peer.mask = ncdGetChannelMask(1, 0, 1);
    // The peer needs a channel other than the library's, so the other mask is taken when they
    // match.
    if (peer.mask == library.mask) {
        peer.mask = ncdGetChannelMask(1, 0, 0);
    }
    if (library.port < 0 || ncdOpenDriver() != 0) {
        std::fprintf(stderr, "no port of the library's or no driver\n");
        return false;
    }
    const sim::PeerPort port = sim::OpenPeerPort(
        peer.mask, {.name = "MORVANTIS BENCH PEER", .queueSize = peerQueue, .bitrate = 100000});
    peer.port = port.handle;
    if (!port) {
        std::fprintf(stderr, "the peer port could not be opened: %s refused, status %u\n",
                     port.refused, static_cast<unsigned>(port.status));
    }
    return static_cast<bool>(port);
}

morvantis::DriverEvent FrameEvent(std::uint8_t tag, std::uint32_t id)
{
    morvantis::DriverEvent event{};
    event.tag = tag;
    event.id = id;
    event.length = 8;
    for (std::uint8_t i = 0; i < 8; ++i) {
        // Gives the bytes 0x11, 0x22 up to 0x88, the same data as the benchmarks' CanMsg records.
        event.data[i] = static_cast<std::uint8_t>(0x11 * (i + 1));
    }
    return event;
}

void Drain(std::int32_t port)
{
    morvantis::DriverEvent* event = nullptr;
    // Ends at the first call that does not return NCD_SUCCESS, whether the queue is empty or the
    // call failed.
    while (ncdReceive1(port, &event) == NCD_SUCCESS) {
    }
}

} // namespace bench
