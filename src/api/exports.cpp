// The fourteen exported functions. Each checks what it is handed and passes
// the call on to the part of the library that does the work; the read and
// send functions are defined inline, so that each export is one short
// function around its driver call.
#include "morvantis.h"

#include "src/driver/bringup.h"
#include "src/info/info.h"
#include "src/messages/exchange.h"
#include "src/setup/setup_dialog.h"
#include "src/state/library_state.h"
#include "src/state/result.h"

using morvantis::kFailure;
using morvantis::kSuccess;

namespace {

// The application's calls show their status boxes without an owner.
constexpr void* kNoBoxOwner = nullptr;

// CAN_Bitrate and CAN_Init_One_ID change the bitrate of the settings in
// memory, not in the settings file: CAN_Status reports it, every later
// bring-up (CAN_Reset, CAN_Init after CAN_Exit) uses it, and the setup
// dialog shows it and saves it with the rest at its next successful OK.
// Applications see all of this, so the write-back stays; this is the one
// place outside loading the file and the dialog's OK that writes the
// settings.
void AdoptBitrate(std::int32_t kbit)
{
    morvantis::libraryState.settings.bitrate = kbit;
}

} // namespace

extern "C" {

MORVANTIS_API int32_t MORVANTIS_CALL CAN_Init(void)
{
    return morvantis::InitChannel(morvantis::libraryState.settings, morvantis::kSettingsFilters,
                                  kNoBoxOwner);
}

MORVANTIS_API int32_t MORVANTIS_CALL CAN_Exit(void)
{
    return morvantis::ExitChannel();
}

MORVANTIS_API int32_t MORVANTIS_CALL CAN_Reset(void)
{
    return morvantis::ResetChannel(morvantis::libraryState.settings, kNoBoxOwner);
}

MORVANTIS_API int32_t MORVANTIS_CALL CAN_Bitrate(int32_t kbit)
{
    AdoptBitrate(kbit);
    return morvantis::ResetChannel(morvantis::libraryState.settings, kNoBoxOwner);
}

MORVANTIS_API int32_t MORVANTIS_CALL CAN_Read_Msg(CanMsg* msg)
{
    return msg != nullptr ? morvantis::ReceiveMessage(*msg) : kFailure;
}

MORVANTIS_API int32_t MORVANTIS_CALL CAN_Send_Msg(const CanMsg* msg)
{
    return msg != nullptr ? morvantis::TransmitMessage(*msg, false) : kFailure;
}

MORVANTIS_API int32_t MORVANTIS_CALL CAN_Send_RTR(const CanMsg* msg)
{
    return msg != nullptr ? morvantis::TransmitMessage(*msg, true) : kFailure;
}

MORVANTIS_API int32_t MORVANTIS_CALL CAN_Read_extMsg(CanExtMsg* msg)
{
    return msg != nullptr ? morvantis::ReceiveMessage(*msg) : kFailure;
}

MORVANTIS_API int32_t MORVANTIS_CALL CAN_Send_extMsg(const CanExtMsg* msg)
{
    return msg != nullptr ? morvantis::TransmitMessage(*msg, false) : kFailure;
}

MORVANTIS_API int32_t MORVANTIS_CALL CAN_Send_extRTR(const CanExtMsg* msg)
{
    return msg != nullptr ? morvantis::TransmitMessage(*msg, true) : kFailure;
}

MORVANTIS_API int32_t MORVANTIS_CALL CAN_InterfaceSetup(void* owner)
{
    return morvantis::RunSetupDialog(owner);
}

MORVANTIS_API int32_t MORVANTIS_CALL CAN_DLL_Info(CanDllInfo* info)
{
    if (info == nullptr) {
        return kFailure;
    }
    morvantis::FillDllInfo(*info);
    return kSuccess;
}

MORVANTIS_API int32_t MORVANTIS_CALL CAN_Status(CanStatusRecord* status)
{
    if (status == nullptr) {
        return kFailure;
    }
    morvantis::FillStatus(*status);
    return kSuccess;
}

MORVANTIS_API int32_t MORVANTIS_CALL CAN_Init_One_ID(int32_t kbit, uint32_t filterId)
{
    // A bitrate other than 0 takes the channel off the bus first, so that
    // it applies; with 0, a channel that is up stays as it is, its filters
    // included.
    if (kbit != 0) {
        AdoptBitrate(kbit);
        morvantis::ExitChannel();
    }
    return morvantis::InitChannel(morvantis::libraryState.settings, filterId, kNoBoxOwner);
}

} // extern "C"
