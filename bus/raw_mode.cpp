#include "bus/raw_mode.h"

#include <cstring>

// The longest error frame: a newline, "< error ", a class of up to 8
// digits, a space, a time of up to 20 characters, a space, 16 data digits,
// " >". It fits where a frame does, so a batch holds as many items either
// way.
static_assert(bus::RawMode::kMaxItem >= 1 + 8 + 8 + 1 + 20 + 1 + 16 + 2);

namespace bus {

RawMode::Outcome RawMode::handle(const socketcand::ClientMessage& message, std::int64_t nanos)
{
    if (message.kind != socketcand::ClientMessage::Kind::Send) {
        return Outcome::NotMine;
    }
    // sendrtr is an extension: a client that uses it knows them all.
    extensions_ = extensions_ || message.frame.remote;
    return bus_.send(node_, message.frame, nanos) ? Outcome::Sent : Outcome::Refused;
}

std::size_t RawMode::give(char* out, std::size_t room)
{
    // Each frame and the overflow report with a newline before it:
    // python-can's reader drops the character after the last message of a
    // read, and takes one after it as bad data. Room for the report first,
    // then for as many frames as fit.
    const std::size_t fits = (room - (socketcand::kMaxFormatted + 1)) / kMaxItem;
    std::size_t used = 0;
    bus_.drain(
        node_, fits,
        [&](const Record& record) {
            if (record.frame.remote && !extensions_) {
                return;
            }
            std::memcpy(out + used, record.text.data(), record.textSize);
            used += record.textSize;
        },
        [&] {
            // Told now, so stamped now.
            out[used++] = '\n';
            used += socketcand::FormatErrorFrame(out + used, socketcand::kErrorClassController,
                                                 NowNanos() / 1000);
        },
        [&](const ErrorRecord& record) {
            // The bus keeps them only for a client that asked.
            out[used++] = '\n';
            used += counters_
                        ? socketcand::FormatErrorFrame(out + used, record.frame, record.micros)
                        : socketcand::FormatErrorFrame(out + used, record.frame.errorClass,
                                                       record.micros);
        });
    return used;
}

} // namespace bus
