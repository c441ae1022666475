/*
 * Reads and writes the text bodies of socketcand broadcast-manager commands. ParseBcmCommand
 * splits a body into words and picks the kind from the first word. ParseWords then reads the
 * interval, the identifier and the tail that kind takes. Any error turns the kind into Bad and
 * keeps the error text. FormatBcmCommand writes a command back in "< name ... >" form, and
 * FormatBcmFrame writes a frame with its time.
 */
#include "socketcand/bcm.h"

#include "notation/can_text.h"

namespace socketcand {
namespace {

// A muxfilter's words: command, seconds, microseconds, identifier, count
// and its masks.
constexpr std::size_t kMaxWords = 5 + kMaxMuxTuples * 8;

using BcmWords = Words<kMaxWords>;

// SECS USECS: microseconds below a second, the whole at most
// kMaxIntervalMicros.
const char* ParseInterval(std::string_view seconds, std::string_view micros, std::int64_t& out)
{
    std::uint32_t s = 0;
    std::uint32_t us = 0;
    // Seconds may take any 32-bit value, and microseconds stay below one second.
    if (!ParseDecimal(seconds, UINT32_MAX, s) || !ParseDecimal(micros, 999999, us)) {
        return "interval is decimal seconds and microseconds below 1000000";
    }
    // The sum is widened to 64 bits because 32-bit seconds times a million overflow 32 bits; "2
    // 500000" gives 2500000.
    out = std::int64_t{s} * 1000000 + us;
    if (out > kMaxIntervalMicros) {
        return "interval beyond 400 days";
    }
    return nullptr;
}

// LEN B0 B1 ... from words[at] to the end.
const char* ParseFrameData(const BcmWords& w, std::size_t at, Frame& frame)
{
    std::uint32_t length = 0;
    // An `at` at or past the word count means the length word itself is missing.
    if (at >= w.count || !ParseDecimal(w.items[at], 8, length)) {
        return "length is not 0 to 8";
    }
    // The words after the length must match it exactly: with at=2 and count=6 there are three data
    // words, so the length must be 3.
    if (w.count - at - 1 != length) {
        return "number of data bytes differs from length";
    }
    frame.length = static_cast<std::uint8_t>(length);
    for (std::size_t i = 0; i < length; ++i) {
        if (!ParseDataByte(w.items[at + 1 + i], frame.data[i])) {
            return "data byte is not 1 or 2 hex digits";
        }
    }
    return nullptr;
}

const char* ParseWords(const BcmWords& w, BcmCommand& c)
{
    using Kind = BcmCommand::Kind;
    // Where the identifier is: after the interval for the commands that
    // take one.
    const bool timed = c.kind == Kind::Add || c.kind == Kind::Subscribe || c.kind == Kind::Filter ||
                       c.kind == Kind::MuxFilter;
    // Timed commands put seconds and microseconds in words 1 and 2, so their identifier is word 3.
    const std::size_t idAt = timed ? 3 : 1;
    if (w.count <= idAt) {
        return timed ? "needs seconds, microseconds and an identifier" : "needs an identifier";
    }
    if (timed) {
        if (const char* error = ParseInterval(w.items[1], w.items[2], c.intervalMicros)) {
            return error;
        }
    }
    if (const char* error = ParseCanId(w.items[idAt], c.frame)) {
        return error;
    }
    switch (c.kind) {
    case Kind::Add:
        // Add is the only kind here that rejects a zero interval.
        if (c.intervalMicros == 0) {
            return "add needs an interval above zero";
        }
        return ParseFrameData(w, idAt + 1, c.frame);
    case Kind::Update:
        return ParseFrameData(w, idAt + 1, c.frame);
    case Kind::Delete:
    case Kind::Subscribe:
    case Kind::Unsubscribe:
        return w.count == idAt + 1 ? nullptr : "unexpected words after the identifier";
    case Kind::Filter: {
        // The mask is read as data bytes, then kept as the mask.
        Frame mask;
        if (const char* error = ParseFrameData(w, idAt + 1, mask)) {
            return error;
        }
        // The mask's length goes into frame.length, which FormatBcmCommand uses to know how many
        // filter bytes to write.
        c.masks = 1;
        c.mask[0] = mask.data;
        c.frame.length = mask.length;
        return nullptr;
    }
    case Kind::MuxFilter: {
        std::uint32_t tuples = 0;
        // The count is at most kMaxMuxTuples, and one mask alone is refused.
        if (w.count <= idAt + 1 || !ParseDecimal(w.items[idAt + 1], kMaxMuxTuples, tuples) ||
            tuples < 2) {
            return "muxfilter takes 2 to 32 masks";
        }
        // With idAt=3 and 2 masks, exactly 3+2+16=21 words are needed.
        if (w.count != idAt + 2 + tuples * 8) {
            return "muxfilter masks are 8 bytes each";
        }
        c.masks = tuples;
        for (std::size_t i = 0; i < tuples * 8; ++i) {
            // Word i fills byte i%8 of mask i/8.
            if (!ParseDataByte(w.items[idAt + 2 + i], c.mask[i / 8][i % 8])) {
                return "mask byte is not 1 or 2 hex digits";
            }
        }
        return nullptr;
    }
    // ParseBcmCommand returns before this for Other, so these kinds add no check.
    case Kind::Other:
    case Kind::Bad:
        break;
    }
    return nullptr;
}

} // namespace

BcmCommand ParseBcmCommand(std::string_view body)
{
    using Kind = BcmCommand::Kind;
    struct Word {
        std::string_view word;
        Kind kind;
    };
    static constexpr Word kWords[] = {{"add", Kind::Add},
                                      {"update", Kind::Update},
                                      {"delete", Kind::Delete},
                                      {"subscribe", Kind::Subscribe},
                                      {"filter", Kind::Filter},
                                      {"muxfilter", Kind::MuxFilter},
                                      {"unsubscribe", Kind::Unsubscribe}};
    BcmCommand command;
    const BcmWords w = SplitWords<kMaxWords>(body);
    command.kind = Kind::Other;
    if (w.count == 0) {
        return command;
    }
    for (const Word& word : kWords) {
        // There is no break, but the names are all distinct, so at most one matches.
        if (w.items[0] == word.word) {
            command.kind = word.kind;
        }
    }
    if (command.kind == Kind::Other) {
        return command;
    }
    // Words beyond kMaxWords were never kept, so the command is refused before any field is read.
    if (w.tooMany()) {
        command.error = "too many words";
    } else {
        command.error = ParseWords(w, command);
    }
    if (command.error != nullptr) {
        // Bad keeps the error text for the caller.
        command.kind = Kind::Bad;
    }
    return command;
}

std::size_t FormatBcmCommand(char* out, const BcmCommand& c)
{
    using Kind = BcmCommand::Kind;
    static constexpr std::string_view kNames[] = {"add",    "update",    "delete",     "subscribe",
                                                  "filter", "muxfilter", "unsubscribe"};
    const auto index = static_cast<std::size_t>(c.kind);
    // A kind whose number lies past the seven names yields 0 and writes nothing.
    if (index >= std::size(kNames)) {
        return 0;
    }
    char* p = WriteText(out, "< ");
    p = WriteText(p, kNames[index]);
    *p++ = ' ';
    const bool timed = c.kind == Kind::Add || c.kind == Kind::Subscribe || c.kind == Kind::Filter ||
                       c.kind == Kind::MuxFilter;
    if (timed) {
        // The interval is split back into its two words: 2500000 becomes "2 500000".
        p = notation::WriteDecimal(p, static_cast<std::uint64_t>(c.intervalMicros / 1000000));
        *p++ = ' ';
        p = notation::WriteDecimal(p, static_cast<std::uint64_t>(c.intervalMicros % 1000000));
        *p++ = ' ';
    }
    p = notation::WriteId(p, c.frame.id, c.frame.extended);
    const auto bytes = [&](const std::uint8_t* data, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            *p++ = ' ';
            p = notation::WriteHex(p, data[i], 2);
        }
    };
    switch (c.kind) {
    case Kind::Add:
    case Kind::Update:
        *p++ = ' ';
        *p++ = static_cast<char>('0' + c.frame.length);
        bytes(c.frame.data.data(), c.frame.length);
        break;
    case Kind::Filter:
        *p++ = ' ';
        *p++ = static_cast<char>('0' + c.frame.length);
        bytes(c.mask[0].data(), c.frame.length);
        break;
    case Kind::MuxFilter:
        *p++ = ' ';
        p = notation::WriteDecimal(p, c.masks);
        for (std::size_t i = 0; i < c.masks; ++i) {
            // Each muxfilter mask is written as a full 8 bytes, whatever the frame length.
            bytes(c.mask[i].data(), 8);
        }
        break;
    default:
        break;
    }
    p = WriteText(p, " >");
    return static_cast<std::size_t>(p - out);
}

std::size_t FormatBcmFrame(char* out, const Frame& frame, std::int64_t micros)
{
    char* p = WriteText(out, "< frame ");
    p = notation::WriteId(p, frame.id, frame.extended);
    *p++ = ' ';
    p = notation::WriteTime(p, micros);
    *p++ = ' ';
    // Each data byte is written as two hex digits followed by a space.
    for (std::size_t i = 0; i < frame.length; ++i) {
        p = notation::WriteHex(p, frame.data[i], 2);
        *p++ = ' ';
    }
    p = WriteText(p, " >");
    // The result is the number of characters written from `out`.
    return static_cast<std::size_t>(p - out);
}

} // namespace socketcand
