#include "bus/raw_mode.h"

#include <cstring>

namespace bus {

bool RawMode::handle(const socketcand::ClientMessage& message, std::int64_t nanos)
{
    if (message.kind != socketcand::ClientMessage::Kind::Send) {
        return false;
    }
    bus_.send(node_, message.frame, nanos);
    return true;
}

std::size_t RawMode::give(char* out, std::size_t room)
{
    // Each frame and the overflow report with a newline: python-can's
    // reader drops the character after a message that ends a read. Room
    // for the report first, then for as many frames as fit.
    const std::size_t fits =
        (room - (socketcand::kMaxFormatted + 1)) / (socketcand::kMaxFormattedFrame + 1);
    std::size_t used = 0;
    bus_.drain(
        node_, fits,
        [&](const Record& record) {
            std::memcpy(out + used, record.text.data(), record.textSize);
            used += record.textSize;
        },
        [&] {
            // Told now, so stamped now.
            used += socketcand::FormatErrorFrame(out + used, socketcand::kErrorClassController,
                                                 NowNanos() / 1000);
            out[used++] = '\n';
        });
    return used;
}

} // namespace bus
