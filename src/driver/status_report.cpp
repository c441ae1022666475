/*
 * Formats a driver status and the refused step's text into one message and shows it in a modal
 * box. The status is cut to its low 16 bits, read as signed and looked up in a table built from
 * the NCD_STATUSES list; status 0 gives the text alone.
 */
#include "src/driver/status_report.h"

#include "src/platform/platform.h"
#include "src/vcand32/ncd_status.h"

#include <cstdio>

namespace morvantis {
namespace {

struct StatusName {
    std::int16_t status;
    const char* reason;
};

constexpr StatusName kStatusNames[] = {
#define STATUS_NAME(name, value, reason) {value, reason},
    NCD_STATUSES(STATUS_NAME)
#undef STATUS_NAME
};

const char* ReasonFor(std::int16_t status)
{
    for (const StatusName& name : kStatusNames) {
        if (name.status == status) {
            return name.reason;
        }
    }
    return "unknown";
}

void FormatDriverStatus(std::uint32_t status, const char* text, char* buffer, std::size_t size)
{
    // Both 0xFFFFFFFF and 0x0000FFFF become -1.
    const auto status16 = static_cast<std::int16_t>(static_cast<std::uint16_t>(status));
    if (status16 == 0) {
        std::snprintf(buffer, size, "%s\n !", text);
    } else {
        std::snprintf(buffer, size, "%s\n Reason: %s (code %d) !", text, ReasonFor(status16),
                      static_cast<int>(status16));
    }
}

} // namespace

void ReportDriverStatus(void* owner, std::uint32_t status, const char* text)
{
    // A longer message is cut by snprintf to 499 characters and a NUL.
    char message[500];
    FormatDriverStatus(status, text, message, sizeof message);
    platform::ShowMessageBox(owner, message, kBoxCaption);
}

} // namespace morvantis
