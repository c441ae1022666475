/*
 * Reads and writes socketcand's text messages in both directions. ParseClientMessage sorts a
 * client's body into send, open, mode switches, errors and bus settings, and ParseServerMessage
 * sorts the daemon's hi, ok, echo, frame, rtr and error messages. The Format functions write the
 * same messages into caller buffers and return the character count without a terminator.
 * Everything starts from SplitWords, whose words are views into the caller's body, so names and
 * words taken from a message live only as long as that text. The public helpers (SplitWords,
 * ParseDataByte, ParseDecimal, WriteText, IsWord) are also used by the ISO-TP messages.
 */
#include "socketcand/protocol.h"

#include <array>
#include <charconv>
#include <climits>
#include <cstdint>

namespace socketcand {
namespace {

// "send" with eight data bytes is 11 words and bit timing is 10, so 12 holds every accepted client
// message.
constexpr std::size_t kMaxTokens = 12;

using Tokens = Words<kMaxTokens>;

// Tabs and line ends separate words as spaces do, so a body that still carries "\r\n" splits the
// same way.
bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// ID: exactly 8 digits is an extended identifier, fewer a standard one.
const char* ParseId(std::string_view text, Frame& frame)
{
    // At most eight digits, so "0" and "1FFFFFFF" both parse. The kind is chosen by digit count:
    // "7FF" is standard and "000007FF" is extended.
    std::uint32_t value = 0;
    if (!notation::ParseHex(text, notation::kExtendedIdDigits, value)) {
        return "identifier is not 1 to 8 hex digits";
    }
    frame.extended = text.size() == notation::kExtendedIdDigits;
    if (!notation::FitsId(value, frame.extended)) {
        return frame.extended ? "extended identifier beyond 1FFFFFFF"
                              : "standard identifier beyond 7FF";
    }
    frame.id = value;
    return nullptr;
}

// `t.items[0]` is "send" or "sendrtr"; the caller has already picked `remote` from it.
const char* ParseSend(const Tokens& t, bool remote, Frame& frame)
{
    if (t.count < 3) {
        return "send needs an identifier and a length";
    }
    if (const char* error = ParseId(t.items[1], frame)) {
        return error;
    }
    const std::string_view length = t.items[2];
    // One digit only, so "08" and "9" are refused.
    if (length.size() != 1 || length[0] < '0' || length[0] > '8') {
        return "length is not 0 to 8";
    }
    frame.remote = remote;
    frame.length = static_cast<std::uint8_t>(length[0] - '0');
    // A remote frame states a length but carries no bytes. "send 123 2 11 22" is 5 words, which is
    // 3 + 2, and "sendrtr 123 2" is 3 words.
    const std::size_t bytes = remote ? 0 : frame.length;
    if (t.count != 3 + bytes) {
        return remote ? "sendrtr takes no data bytes" : "number of data bytes differs from length";
    }
    for (std::size_t i = 0; i < bytes; ++i) {
        std::uint32_t value = 0;
        // Each byte is its own word of 1 or 2 digits: "A" gives 0x0A.
        if (!notation::ParseHex(t.items[3 + i], 2, value)) {
            return "data byte is not 1 or 2 hex digits";
        }
        frame.data[i] = static_cast<std::uint8_t>(value);
    }
    return nullptr;
}

char* WriteByte(char* p, std::uint8_t byte)
{
    return notation::WriteHex(p, byte, 2);
}

// As printf's "%0*X": at least `minimum` digits, more when the value needs
// them.
char* WriteHexNumber(char* p, std::uint32_t value, int minimum)
{
    // Value 0x1234 with minimum 3: shifting by 12 bits still leaves 1, so digits becomes 4, and
    // shifting by 16 leaves 0, giving "1234". Value 5 gives "005". The cap of 8 digits keeps the
    // shift below 32 bits.
    int digits = minimum;
    while (digits < 8 && (value >> (4 * digits)) != 0) {
        ++digits;
    }
    return notation::WriteHex(p, value, digits);
}

char* WriteFrameId(char* p, const Frame& frame)
{
    return notation::WriteId(p, frame.id, frame.extended);
}

// "< BUS B ... >" and "< BUS C ... >": the words after the bus name.
const char* ParseBusSettings(const Tokens& t, ClientMessage& message)
{
    // The caller has checked that there are at least two words and that `items[1]` is "B" or "C",
    // so anything that is not "B" is the C form.
    message.name = t.items[0];
    if (t.items[1] == "B") {
        BitTiming& timing = message.timing;
        // The wire order of the eight numbers, the same order FormatBitTiming writes.
        std::uint32_t* const fields[] = {&timing.bitrate, &timing.samplePoint, &timing.tq,
                                         &timing.propSeg, &timing.phaseSeg1,   &timing.phaseSeg2,
                                         &timing.sjw,     &timing.brp};
        if (t.count != 2 + std::size(fields)) {
            return "bit timing takes 8 numbers";
        }
        for (std::size_t i = 0; i < std::size(fields); ++i) {
            if (!ParseDecimal(t.items[2 + i], UINT32_MAX, *fields[i])) {
                return "bit timing numbers are decimal";
            }
        }
        message.kind = ClientMessage::Kind::BitTiming;
        return nullptr;
    }
    ControllerModes& modes = message.modes;
    bool* const fields[] = {&modes.listenOnly, &modes.loopback, &modes.threeSamples};
    if (t.count != 2 + std::size(fields)) {
        return "controller modes take 3 flags";
    }
    for (std::size_t i = 0; i < std::size(fields); ++i) {
        std::uint32_t value = 0;
        // A maximum of 1 refuses "2"; "01" still reads as 1.
        if (!ParseDecimal(t.items[2 + i], 1, value)) {
            return "controller mode flags are 0 or 1";
        }
        *fields[i] = value == 1;
    }
    message.kind = ClientMessage::Kind::ControllerModes;
    return nullptr;
}

// "< errors MASK [counters] >".
const char* ParseErrors(const Tokens& t, ClientMessage& message)
{
    // Accepts "errors MASK" or "errors MASK counters", and nothing else.
    if (t.count < 2 || t.count > 3 || (t.count == 3 && t.items[2] != "counters")) {
        return "errors takes a mask and, optionally, counters";
    }
    // Up to eight hex digits, then limited to kErrorMaskAll.
    if (!notation::ParseHex(t.items[1], 8, message.errorMask) ||
        message.errorMask > kErrorMaskAll) {
        return "error mask is hex, 0 to 1FFFFFFF";
    }
    message.errorCounters = t.count == 3;
    message.kind = ClientMessage::Kind::Errors;
    return nullptr;
}

// An error frame's data: one word of 16 hex digits.
bool ParseErrorData(std::string_view hex, std::array<std::uint8_t, 8>& data)
{
    // Exactly 16 digits. Each pair is parsed on its own, so one bad digit fails the whole word,
    // possibly after earlier bytes were stored.
    if (hex.size() != 2 * data.size()) {
        return false;
    }
    for (std::size_t i = 0; i < data.size(); ++i) {
        std::uint32_t value = 0;
        if (!notation::ParseHex(hex.substr(2 * i, 2), 2, value)) {
            return false;
        }
        data[i] = static_cast<std::uint8_t>(value);
    }
    return true;
}

} // namespace

// Printable ASCII from '!' to '~', without the angle brackets that open and close a message. Empty
// text is refused.
bool IsWord(std::string_view text, std::size_t max)
{
    if (text.empty() || text.size() > max) {
        return false;
    }
    for (const char c : text) {
        if (c <= ' ' || c > '~' || c == '<' || c == '>') {
            return false;
        }
    }
    return true;
}

bool IsBusName(std::string_view name)
{
    return IsWord(name, kMaxBusName);
}

ClientMessage ParseClientMessage(std::string_view body)
{
    ClientMessage message;
    const Tokens t = SplitWords<kMaxTokens>(body);
    // Checked before the command is known, so even a valid command with extra words reports "too
    // many words".
    if (t.tooMany()) {
        message.error = "too many words";
        return message;
    }
    if (t.count == 0) {
        message.error = "empty message";
        return message;
    }
    const std::string_view command = t.items[0];
    if (command == "send" || command == "sendrtr") {
        message.error = ParseSend(t, command == "sendrtr", message.frame);
        if (message.error == nullptr) {
            message.kind = ClientMessage::Kind::Send;
        }
        return message;
    }
    if (command == "open") {
        if (t.count != 2 || !IsBusName(t.items[1])) {
            message.error = "bus name is 1 to 16 printable characters";
            return message;
        }
        message.kind = ClientMessage::Kind::Open;
        message.name = t.items[1];
        return message;
    }
    struct Plain {
        std::string_view word;
        ClientMessage::Kind kind;
    };
    // Commands that take no words after them.
    static constexpr Plain kPlain[] = {{"rawmode", ClientMessage::Kind::RawMode},
                                       {"bcmmode", ClientMessage::Kind::BcmMode},
                                       {"controlmode", ClientMessage::Kind::ControlMode},
                                       {"isotpmode", ClientMessage::Kind::IsotpMode},
                                       {"extensions", ClientMessage::Kind::Extensions},
                                       {"echo", ClientMessage::Kind::Echo}};
    for (const Plain& plain : kPlain) {
        if (command == plain.word) {
            if (t.count != 1) {
                message.error = "unexpected words after the command";
                return message;
            }
            message.kind = plain.kind;
            return message;
        }
    }
    if (command == "errors") {
        message.error = ParseErrors(t, message);
        return message;
    }
    // Bus settings are recognised by a second word of "B" or "C". Because this check comes after
    // the keywords, a bus named like a command never reaches it.
    if (t.count >= 2 && (t.items[1] == "B" || t.items[1] == "C") && IsBusName(command)) {
        message.error = ParseBusSettings(t, message);
        return message;
    }
    message.error = kUnknownCommand;
    return message;
}

ServerMessage ParseServerMessage(std::string_view body)
{
    ServerMessage message;
    const Tokens t = SplitWords<kMaxTokens>(body);
    // An empty body returns the message with the kind it started with.
    if (t.count == 0) {
        return message;
    }
    const std::string_view word = t.items[0];
    // Too many words to parse exactly; only the first word decides between Error and Other.
    if (t.tooMany()) {
        // A refusal may give its reason in many words.
        message.kind = word == "error" ? ServerMessage::Kind::Error : ServerMessage::Kind::Other;
        return message;
    }
    // These count only as a single word: "ok 1" falls through and is not Ok.
    if (t.count == 1 && (word == "hi" || word == "ok" || word == "echo")) {
        message.kind = word == "hi"   ? ServerMessage::Kind::Hi
                       : word == "ok" ? ServerMessage::Kind::Ok
                                      : ServerMessage::Kind::Echo;
        return message;
    }
    if (word == "frame" && t.count >= 3) {
        // The daemon writes the data as one word; the written protocol
        // separates the bytes. Both are read.
        Frame& frame = message.frame;
        if (ParseId(t.items[1], frame) != nullptr ||
            !notation::ParseTime(t.items[2], notation::Fraction::Six, message.micros)) {
            return message;
        }
        for (std::size_t i = 3; i < t.count; ++i) {
            const std::string_view hex = t.items[i];
            // Bytes add up across words, so "11 22 33" and "112233" both give three bytes. More
            // than eight in total, or an odd-length word, refuses the frame.
            if (hex.size() % 2 != 0 || frame.length + hex.size() / 2 > 8) {
                return message;
            }
            for (std::size_t k = 0; k < hex.size(); k += 2) {
                std::uint32_t value = 0;
                if (!notation::ParseHex(hex.substr(k, 2), 2, value)) {
                    return message;
                }
                frame.data[frame.length++] = static_cast<std::uint8_t>(value);
            }
        }
        message.kind = ServerMessage::Kind::Frame;
        return message;
    }
    // "rtr ID TIME LENGTH": four words, with no data.
    if (word == "rtr" && t.count == 4) {
        Frame& frame = message.frame;
        const std::string_view length = t.items[3];
        if (ParseId(t.items[1], frame) != nullptr ||
            !notation::ParseTime(t.items[2], notation::Fraction::Six, message.micros) ||
            length.size() != 1 || length[0] < '0' || length[0] > '8') {
            return message;
        }
        frame.remote = true;
        frame.length = static_cast<std::uint8_t>(length[0] - '0');
        message.kind = ServerMessage::Kind::Frame;
        return message;
    }
    if (word == "error") {
        // Class is up to eight hex digits, then the time, then an optional 16-digit data word. Any
        // other shape is read as a refusal.
        if ((t.count == 3 || t.count == 4) &&
            notation::ParseHex(t.items[1], 8, message.errorClass) &&
            notation::ParseTime(t.items[2], notation::Fraction::Six, message.micros) &&
            (t.count == 3 || ParseErrorData(t.items[3], message.errorData))) {
            message.errorDataGiven = t.count == 4;
            message.kind = ServerMessage::Kind::ErrorFrame;
            return message;
        }
        // A refusal in words; what an error frame's words may have left
        // behind goes with it.
        message.errorClass = 0;
        message.micros = 0;
        message.errorData = {};
        message.kind = ServerMessage::Kind::Error;
    }
    return message;
}

std::size_t FormatFrame(char* out, const Frame& frame, std::int64_t micros)
{
    char* p = out;
    // An rtr message puts the length after the time; a data frame joins its bytes into one word,
    // for example "< frame 123 TIME 1122 >".
    if (frame.remote) {
        p = WriteText(p, "< rtr ");
        p = WriteFrameId(p, frame);
        *p++ = ' ';
        p = notation::WriteTime(p, micros);
        *p++ = ' ';
        *p++ = static_cast<char>('0' + frame.length);
        p = WriteText(p, " >");
        return static_cast<std::size_t>(p - out);
    }
    p = WriteText(p, "< frame ");
    p = WriteFrameId(p, frame);
    *p++ = ' ';
    p = notation::WriteTime(p, micros);
    *p++ = ' ';
    // A zero-length frame leaves two spaces before ">", which SplitWords reads as no data word.
    for (std::size_t i = 0; i < frame.length; ++i) {
        p = WriteByte(p, frame.data[i]);
    }
    p = WriteText(p, " >");
    return static_cast<std::size_t>(p - out);
}

std::size_t FormatErrorFrame(char* out, std::uint32_t errorClass, std::int64_t micros)
{
    char* p = WriteText(out, "< error ");
    // At least three digits: class 4 becomes "004" and 0x20000 becomes "20000".
    p = WriteHexNumber(p, errorClass, 3);
    *p++ = ' ';
    p = notation::WriteTime(p, micros);
    p = WriteText(p, " >");
    return static_cast<std::size_t>(p - out);
}

std::size_t FormatErrorFrame(char* out, const ErrorFrame& frame, std::int64_t micros)
{
    // In place of the plain message's " >".
    char* p = out + FormatErrorFrame(out, frame.errorClass, micros) - 1;
    // The plain form ends with " >". Stepping back one character overwrites the '>', so the space
    // stays as the separator before the 16 data digits.
    for (const std::uint8_t byte : frame.data) {
        p = WriteByte(p, byte);
    }
    p = WriteText(p, " >");
    return static_cast<std::size_t>(p - out);
}

std::size_t FormatErrors(char* out, std::uint32_t mask, bool counters)
{
    char* p = WriteText(out, "< errors ");
    // Minimum 1 digit: mask 0 becomes "0" and 0x1FFFFFFF becomes "1FFFFFFF".
    p = WriteHexNumber(p, mask, 1);
    p = WriteText(p, counters ? " counters >" : " >");
    return static_cast<std::size_t>(p - out);
}

std::size_t FormatSend(char* out, const Frame& frame)
{
    char* p = WriteText(out, frame.remote ? "< sendrtr " : "< send ");
    p = WriteFrameId(p, frame);
    *p++ = ' ';
    *p++ = static_cast<char>('0' + frame.length);
    // Unlike FormatFrame, each byte gets its own word ("< send 123 2 11 22 >"), matching how
    // ParseSend reads them.
    if (!frame.remote) {
        for (std::size_t i = 0; i < frame.length; ++i) {
            *p++ = ' ';
            p = WriteByte(p, frame.data[i]);
        }
    }
    p = WriteText(p, " >");
    return static_cast<std::size_t>(p - out);
}

std::size_t FormatBitTiming(char* out, std::string_view bus, const BitTiming& timing)
{
    const std::uint32_t fields[] = {timing.bitrate, timing.samplePoint, timing.tq,
                                    timing.propSeg, timing.phaseSeg1,   timing.phaseSeg2,
                                    timing.sjw,     timing.brp};
    char* p = WriteText(out, "< ");
    p = WriteText(p, bus);
    p = WriteText(p, " B");
    for (const std::uint32_t field : fields) {
        *p++ = ' ';
        // A uint32 has at most 10 decimal digits, so 10 characters of room always fit.
        p = std::to_chars(p, p + 10, field).ptr;
    }
    p = WriteText(p, " >");
    return static_cast<std::size_t>(p - out);
}

std::size_t FormatControllerModes(char* out, std::string_view bus, const ControllerModes& modes)
{
    char* p = WriteText(out, "< ");
    p = WriteText(p, bus);
    p = WriteText(p, " C");
    // The same order ParseBusSettings reads them in.
    for (const bool flag : {modes.listenOnly, modes.loopback, modes.threeSamples}) {
        *p++ = ' ';
        *p++ = flag ? '1' : '0';
    }
    p = WriteText(p, " >");
    return static_cast<std::size_t>(p - out);
}

std::size_t SplitWords(std::string_view body, std::string_view* words, std::size_t max)
{
    std::size_t count = 0;
    const char* p = body.data();
    const char* const end = p + body.size();
    for (;;) {
        while (p != end && IsSpace(*p)) {
            ++p;
        }
        if (p == end) {
            return count;
        }
        const char* const start = p;
        while (p != end && !IsSpace(*p)) {
            ++p;
        }
        // Words past `max` are counted but not stored, so the returned count can exceed `max`, and
        // callers use that to detect too many words.
        if (count < max) {
            words[count] = std::string_view(start, static_cast<std::size_t>(p - start));
        }
        ++count;
    }
}

const char* ParseCanId(std::string_view text, Frame& frame)
{
    return ParseId(text, frame);
}

// Two digits at most, so the value always fits in a byte.
bool ParseDataByte(std::string_view text, std::uint8_t& value)
{
    std::uint32_t wide = 0;
    if (!notation::ParseHex(text, 2, wide)) {
        return false;
    }
    value = static_cast<std::uint8_t>(wide);
    return true;
}

bool ParseDecimal(std::string_view text, std::uint32_t max, std::uint32_t& value)
{
    // At most ten digits: from_chars alone would also take a sign.
    if (text.empty() || text.size() > 10 || text[0] < '0' || text[0] > '9') {
        return false;
    }
    std::uint64_t wide = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), wide);
    // The end check refuses trailing non-digits, as in "12a".
    if (error != std::errc() || end != text.data() + text.size() || wide > max) {
        return false;
    }
    value = static_cast<std::uint32_t>(wide);
    return true;
}

bool ParseDecimal(std::string_view text, std::uint64_t& value)
{
    // from_chars alone would also take a sign.
    if (text.empty() || text[0] < '0' || text[0] > '9') {
        return false;
    }
    // With no length cap, a value past 64 bits makes from_chars report out of range, and the call
    // returns false.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

// Writes no terminator and returns the position just past the text, so calls can be chained.
char* WriteText(char* p, std::string_view text)
{
    for (const char c : text) {
        *p++ = c;
    }
    return p;
}

} // namespace socketcand
