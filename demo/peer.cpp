/*
 * Opens a port on a second channel straight through the driver's calls, then echoes what that port
 * receives. `open` opens the driver, looks up the channel's mask and opens a port through
 * sim::OpenPeerPort. `serve` reads queued events and transmits each usable frame back under
 * AnswerId's identifier. `close` releases the port and then the driver. `open` records each
 * resource as soon as it holds it, so even after a failed `open`, `close` (and the destructor)
 * releases whatever was acquired.
 */
#include "demo/peer.h"

#include "demo/driver_id.h"
#include "notation/frame.h"
#include "sim/peer_port.h"
#include "src/vcand32/vcand32.h"

#include <cstring>

namespace demo {
namespace {

using morvantis::DriverEvent;
using morvantis::NcdStatus;

// Used both as the port's receive queue size and as the cap on events `serve` takes in one call.
constexpr std::int32_t kQueueSize = 256;
constexpr const char* kPeerName = "MORVANTIS DEMO PEER";

std::string refused(const char* step, NcdStatus status)
{
    return std::string(step) + " refused, status " + std::to_string(status);
}

} // namespace

bool Peer::open(const PeerChannel& channel, std::int32_t bitrate, std::string& error)
{
    NcdStatus status = ncdOpenDriver();
    if (status != NCD_SUCCESS) {
        error = refused("ncdOpenDriver", status);
        return false;
    }
    // Set before any later check can fail, so `close` still closes the driver when `open` returns
    // false.
    driverOpen_ = true;
    mask_ = ncdGetChannelMask(channel.hardwareType, channel.hardwareIndex, channel.hardwareChannel);
    if (mask_ == 0) {
        error = std::string("the driver has no channel ") + channel.name;
        return false;
    }
    const sim::PeerPort port = sim::OpenPeerPort(mask_, {.name = kPeerName,
                                                         .queueSize = kQueueSize,
                                                         .bitrate = bitrate,
                                                         .output = morvantis::kOutputNormal});
    // Kept before the checks below, so a port opened without init access is still closed by
    // `close`.
    port_ = port.handle;
    if (port.handle != morvantis::kNoPort && port.permission != mask_) {
        error = std::string("no init access on ") + channel.name;
        return false;
    }
    if (!port) {
        error = refused(port.refused, port.status);
        return false;
    }
    return true;
}

int Peer::serve()
{
    int answered = 0;
    for (int taken = 0; taken < kQueueSize; ++taken) {
        DriverEvent* event = nullptr;
        // Any status other than success, or no event at all, ends this round.
        if (ncdReceive1(port_, &event) != NCD_SUCCESS || event == nullptr) {
            break;
        }
        // Only received frames without error or overrun flags, whose length fits the data array,
        // are answered; other events are taken off the queue and dropped.
        const bool usable =
            event->tag == morvantis::kEventReceived &&
            (event->flags & (morvantis::kFlagError | morvantis::kFlagOverrun)) == 0 &&
            event->length <= sizeof event->data;
        if (!usable) {
            continue;
        }
        DriverEvent answer{};
        answer.tag = morvantis::kEventTransmit;
        answer.id = AnswerId(event->id);
        // Only the remote flag carries over; a remote answer keeps the length as its data length
        // code but copies no data.
        answer.flags = event->flags & morvantis::kFlagRemote;
        answer.length = event->length;
        if (answer.flags == 0) {
            std::memcpy(answer.data, event->data, event->length);
        }
        // Only transmissions the driver accepts are counted; a refused one is dropped without
        // retry.
        if (ncdTransmit(port_, mask_, &answer) == NCD_SUCCESS) {
            ++answered;
        }
    }
    return answered;
}

void Peer::close()
{
    // Resetting the fields makes `close` repeatable, so the destructor's call after an explicit
    // `close` does nothing.
    if (port_ != morvantis::kNoPort) {
        ncdClosePort(port_);
        port_ = morvantis::kNoPort;
    }
    if (driverOpen_) {
        ncdCloseDriver();
        driverOpen_ = false;
    }
}

} // namespace demo
