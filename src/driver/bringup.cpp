#include "src/driver/bringup.h"

#include "src/driver/channel_catalogue.h"
#include "src/driver/status_report.h"
#include "src/state/result.h"
#include "src/vcand32/vcand32.h"

#include <array>

namespace morvantis {
namespace {

// The name with which the library opens its port, in a zero-filled array
// of the size the driver expects.
constexpr std::array<char, 36> kApplicationName = {'M', 'O', 'R', 'V', 'A', 'N', 'T', 'I', 'S'};

constexpr std::int32_t kMaxKbit = INT32_MAX / 1000; // the bit/s value fits

// Closes the port (an unknown handle included, as the driver takes it) and
// forgets it.
void ClosePort()
{
    DriverConnection& connection = libraryState.connection;
    ncdClosePort(connection.portHandle);
    connection.portHandle = kNoPort;
    connection.portWithoutInitAccess = false;
}

// A refused step after the port is open: tell the user, close the port.
// The driver stays open, as after every refusal past ncdOpenDriver:
// ExitChannel closes it without knowing whether it is open, so each
// attempt's one open pairs with the application's CAN_Exit; closing it here
// as well would close it twice.
std::int32_t AbandonPort(void* boxOwner, NcdStatus status, const char* text)
{
    ReportDriverStatus(boxOwner, status, text);
    ClosePort();
    return kFailure;
}

NcdStatus SetBitrate(std::int32_t kbit)
{
    if (kbit > kMaxKbit || kbit < -kMaxKbit) {
        return NCD_WRONG_PARAMETER; // not expressible in bit/s
    }
    const DriverConnection& connection = libraryState.connection;
    return ncdSetChannelBitrate(connection.portHandle, connection.permissionMask, kbit * 1000);
}

NcdStatus SetAcceptance(std::uint32_t code, std::uint32_t mask)
{
    AcceptanceFilter filter{code, mask};
    const DriverConnection& connection = libraryState.connection;
    return ncdSetChannelAcceptance(connection.portHandle, connection.channelMask, &filter);
}

// The acceptance step: the settings' two filters, or one identifier.
NcdStatus ApplyFilters(const CanSettings& settings, std::uint32_t filterId)
{
    if (filterId == kSettingsFilters) {
        const NcdStatus status = SetAcceptance(static_cast<std::uint32_t>(settings.globalCodeStd),
                                               static_cast<std::uint32_t>(settings.globalMaskStd));
        if (status != NCD_SUCCESS) {
            return status;
        }
        return SetAcceptance(static_cast<std::uint32_t>(settings.globalCodeXtd) | NCD_EXTENDED_ID,
                             static_cast<std::uint32_t>(settings.globalMaskXtd) | NCD_EXTENDED_ID);
    }
    const bool extended = (filterId & NCD_EXTENDED_ID) != 0;
    return SetAcceptance(filterId, extended ? NCD_MATCH_EXTENDED_ID : NCD_MATCH_STANDARD_ID);
}

} // namespace

std::int32_t InitChannel(const CanSettings& settings, std::uint32_t filterId, void* boxOwner)
{
    DriverConnection& connection = libraryState.connection;
    if (connection.initialised) {
        return kSuccess;
    }
    // No box for a driver that cannot be opened, unlike every later step:
    // -1 alone is what applications get when no driver is installed.
    if (ncdOpenDriver() != NCD_SUCCESS) {
        return kFailure;
    }

    // From here on a refusal leaves the driver open (see AbandonPort).
    const ChannelEntry& channel = LookupChannel(settings.channelIndex);
    connection.channelMask =
        ncdGetChannelMask(channel.hardwareType, channel.hardwareIndex, channel.hardwareChannel);
    if (connection.channelMask == 0) {
        // The driver gives no status here; the box says so with status 0,
        // which shows the step without a reason.
        ReportDriverStatus(boxOwner, 0, "Could not GetChannelMask");
        return kFailure;
    }

    if (connection.portWithoutInitAccess) {
        ClosePort();
    }
    const NcdStatus openStatus =
        ncdOpenPort(&connection.portHandle, kApplicationName.data(), connection.channelMask,
                    connection.channelMask, &connection.permissionMask, kReceiveQueueSize);
    // Only "not opened" or no handle is a refusal: another status with a
    // handle is the driver's warning, and the port is usable. A refusal
    // keeps whatever handle the driver wrote, so CAN_Exit closes a port the
    // driver opened in spite of its status.
    if (openStatus == NCD_PORT_NOT_OPENED || connection.portHandle == kNoPort) {
        ReportDriverStatus(boxOwner, openStatus, "Could not OpenPort");
        return kFailure;
    }
    if (connection.permissionMask == 0) {
        // Another application holds init access to the channel, so its
        // bitrate and filters are not ours to set. CAN_Init reports
        // success, as it always has, with the port open and the channel not
        // marked up, so that the next CAN_Init tries again (closing this
        // port first) and CAN_Exit closes it.
        connection.portWithoutInitAccess = true;
        return kSuccess;
    }

    NcdStatus status = SetBitrate(settings.bitrate);
    if (status != NCD_SUCCESS) {
        return AbandonPort(boxOwner, status, "Could not SetChannelBitrate");
    }
    status = ncdSetChannelOutput(connection.portHandle, connection.permissionMask, kOutputNormal);
    if (status != NCD_SUCCESS) {
        return AbandonPort(boxOwner, status, "Could not SetChannelOutput");
    }
    status = ApplyFilters(settings, filterId);
    if (status != NCD_SUCCESS) {
        return AbandonPort(boxOwner, status, "Could not SetChannelAcceptance");
    }
    status = ncdSetChannelMode(connection.portHandle, connection.channelMask, 0, 0);
    if (status != NCD_SUCCESS) {
        return AbandonPort(boxOwner, status, "Could not SetChannelMode");
    }
    status = ncdActivateChannel(connection.portHandle, connection.channelMask);
    if (status != NCD_SUCCESS) {
        return AbandonPort(boxOwner, status, "Could not ActivateChannel");
    }
    connection.initialised = true;
    return kSuccess;
}

std::int32_t ExitChannel()
{
    // Unconditional, whatever came before: the port may be one a refused or
    // unfinished bring-up left open, and the driver is open after every
    // bring-up that got past ncdOpenDriver. Closing port -1 is refused by
    // the driver, harmlessly.
    ClosePort();
    ncdCloseDriver();
    libraryState.connection.initialised = false;
    return kSuccess;
}

std::int32_t ResetChannel(const CanSettings& settings, void* boxOwner)
{
    ExitChannel();
    return InitChannel(settings, kSettingsFilters, boxOwner);
}

} // namespace morvantis
