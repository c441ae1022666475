/*
 * Reads the client's "isotpconf" and "sendpdu" bodies and writes "pdu" messages back.
 * ParseIsotpConf splits the body into words and checks the fields in order, stopping at the first
 * bad one. It fills a local IsotpConfig and copies it to the caller only when every check passes,
 * so a refused body leaves the caller's config as it was. ParseSendPdu turns one word of hex pairs
 * into the caller's buffer, and FormatPdu writes bytes back in the same hex form after a
 * timestamp. Each parser returns nullptr on success, or a fixed text naming the problem.
 */
#include "socketcand/isotp.h"

#include "notation/can_text.h"
#include "socketcand/protocol.h"

#include <array>

namespace socketcand {
namespace {

// The command word plus ten fields is eleven words, so a twelfth word can still be split out and
// counted, and the "fields > 10" check refuses it.
constexpr std::size_t kMaxWords = 12;

// Decimal digits, as socketcand reads BLOCKSIZE and WFTMAX: 0 to 255.
bool ParseDecimalByte(std::string_view text, std::uint8_t& value)
{
    // A cap of three digits keeps `result` small, and leading zeros still count: "007" gives 7,
    // while "0007" is refused.
    if (text.empty() || text.size() > 3) {
        return false;
    }
    unsigned result = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        result = result * 10 + static_cast<unsigned>(c - '0');
    }
    // "256" passes the digit loop but is refused here.
    if (result > 0xFF) {
        return false;
    }
    value = static_cast<std::uint8_t>(result);
    return true;
}

// As socketcand reads an identifier: eight digits make it extended.
bool ParseId(std::string_view text, std::uint32_t& id, bool& extended)
{
    std::uint32_t value = 0;
    // The kind comes from the digit count alone: "123" is standard and "00000123" is extended,
    // with the same value. `extended` is written even when the parse then fails.
    extended = text.size() == notation::kExtendedIdDigits;
    if (!notation::ParseHex(text, notation::kExtendedIdDigits, value) ||
        !notation::FitsId(value, extended)) {
        return false;
    }
    id = value;
    return true;
}

// What the flow control's STmin byte may hold: milliseconds up to 7F, or
// F1 to F9 for 100 to 900 microseconds.
bool IsStmin(std::uint8_t value)
{
    // Values from 80 to F0 and from FA to FF are refused: 0x80 fails and 0xF5 passes.
    return value <= 0x7F || (value >= 0xF1 && value <= 0xF9);
}

const char* ParseHexData(std::string_view hex, std::uint8_t* data, std::size_t& length)
{
    // An even count means `hex[i + 1]` always exists inside the loop.
    if (hex.size() % 2 != 0) {
        return "odd number of hex digits";
    }
    // Checked before any byte is written, so `data` (room for kMaxPdu) is never overrun: 8190
    // digits pass, 8192 are refused.
    if (hex.size() / 2 > kMaxPdu) {
        return "message longer than 4095 bytes";
    }
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = notation::HexValue(hex[i]);
        const int low = notation::HexValue(hex[i + 1]);
        if (high < 0 || low < 0) {
            return "message is not hex digits";
        }
        // "A5" gives 0xA5. A bad pair found later leaves earlier bytes already written, but
        // `length` is set only on success.
        data[i / 2] = static_cast<std::uint8_t>(high << 4 | low);
    }
    length = hex.size() / 2;
    return nullptr;
}

// Two digits per byte, so 4095 bytes take 8190 characters, which fits within kMaxIsotpMessage's 32
// + 8190.
char* WriteHexData(char* p, const std::uint8_t* data, std::size_t length)
{
    for (std::size_t i = 0; i < length; ++i) {
        p = notation::WriteHex(p, data[i], 2);
    }
    return p;
}

} // namespace

const char* ParseIsotpConf(std::string_view body, IsotpConfig& config)
{
    const auto w = SplitWords<kMaxWords>(body);
    if (w.count == 0 || w.items[0] != "isotpconf") {
        return "not an isotpconf";
    }
    // `items[0]` is the command, so field N sits at `items[N]`.
    const std::size_t fields = w.count - 1;
    if (fields < 5) {
        return "isotpconf needs TX_ID RX_ID FLAGS BLOCKSIZE STMIN";
    }
    if (w.tooMany() || fields > 10) {
        return "isotpconf takes at most 10 fields";
    }
    IsotpConfig c;
    if (!ParseId(w.items[1], c.txId, c.txExtended)) {
        return "TX_ID is not a CAN identifier in hex";
    }
    if (!ParseId(w.items[2], c.rxId, c.rxExtended)) {
        return "RX_ID is not a CAN identifier in hex";
    }
    // The same number in different kinds is allowed: "123" with "00000123" passes.
    if (c.txId == c.rxId && c.txExtended == c.rxExtended) {
        return "TX_ID and RX_ID are the same";
    }
    // At most three hex digits, then capped by the known flag bits.
    if (!notation::ParseHex(w.items[3], 3, c.flags) || c.flags > kIsotpAllFlags) {
        return "FLAGS is not hex within 3FF";
    }
    if (!ParseDecimalByte(w.items[4], c.blockSize)) {
        return "BLOCKSIZE is not decimal 0 to 255";
    }
    // ParseDataByte takes 1 or 2 hex digits; IsStmin then narrows the value.
    if (!ParseDataByte(w.items[5], c.stmin) || !IsStmin(c.stmin)) {
        return "STMIN is not hex 0 to 7F or F1 to F9";
    }
    if (fields >= 6 && !ParseDecimalByte(w.items[6], c.wftmax)) {
        return "WFTMAX is not decimal 0 to 255";
    }
    struct Optional {
        std::size_t field; // its place, counting TX_ID as 1
        std::uint8_t* value;
        const char* bad;
    };
    // Optional bytes keep their zero defaults when their field is absent.
    const Optional optional[] = {
        {7, &c.txPad, "TXPAD is not a hex byte"},
        {8, &c.rxPad, "RXPAD is not a hex byte"},
        {9, &c.extAddr, "EXT_ADDR is not a hex byte"},
        {10, &c.rxExtAddr, "RX_EXT_ADDR is not a hex byte"},
    };
    for (const Optional& o : optional) {
        if (o.field <= fields && !ParseDataByte(w.items[o.field], *o.value)) {
            return o.bad;
        }
    }
    struct Needs {
        std::uint32_t flag;
        std::size_t fields;
        const char* missing;
    };
    // Fields are positional, so a flag's byte needs every field before it. Flags 008 with seven
    // fields are refused because RXPAD, the eighth, is missing.
    static constexpr Needs kNeeds[] = {
        {kIsotpTxPadding, 7, "TX_PADDING needs TXPAD (the 7th field)"},
        {kIsotpRxPadding, 8, "RX_PADDING needs RXPAD (the 8th field)"},
        {kIsotpExtendAddr, 9, "EXTEND_ADDR needs EXT_ADDR (the 9th field)"},
        {kIsotpRxExtAddr, 10, "RX_EXT_ADDR needs RX_EXT_ADDR (the 10th field)"},
    };
    for (const Needs& n : kNeeds) {
        if ((c.flags & n.flag) != 0 && fields < n.fields) {
            return n.missing;
        }
    }
    // The peer's address byte only means something when this node's frames carry one too.
    if ((c.flags & kIsotpRxExtAddr) != 0 && (c.flags & kIsotpExtendAddr) == 0) {
        return "RX_EXT_ADDR needs EXTEND_ADDR";
    }
    if ((c.flags & kIsotpChkPadData) != 0 && (c.flags & kIsotpRxPadding) == 0) {
        return "CHK_PAD_DATA needs RX_PADDING";
    }
    // Only here is the caller's config written.
    config = c;
    return nullptr;
}

const char* ParseSendPdu(std::string_view body, std::uint8_t* data, std::size_t& length)
{
    const auto w = SplitWords<kMaxWords>(body);
    if (w.count == 0 || w.items[0] != "sendpdu") {
        return "not a sendpdu";
    }
    if (w.count == 1) {
        return "sendpdu needs the message in hex";
    }
    // Spaced bytes such as "sendpdu 01 02" are refused; the message must be a single word.
    if (w.count > 2) {
        return "sendpdu takes the message as one word of hex digits";
    }
    return ParseHexData(w.items[1], data, length);
}

// With bytes 01 02 03 this writes "< pdu ", the time, " 010203 >". `out` needs room for
// kMaxIsotpMessage, and nothing terminates the text.
std::size_t FormatPdu(char* out, std::int64_t micros, const std::uint8_t* data, std::size_t length)
{
    char* p = WriteText(out, "< pdu ");
    p = notation::WriteTime(p, micros);
    *p++ = ' ';
    p = WriteHexData(p, data, length);
    p = WriteText(p, " >");
    return static_cast<std::size_t>(p - out);
}

} // namespace socketcand
