// ISO-TP mode's messages: "< isotpconf TX RX FLAGS BS STMIN ... >" and
// "< sendpdu HEX >" from the client, "< pdu SECS.USECS HEX >" to it. The
// words are written as socketcand reads them: identifiers, flags, STmin,
// pad bytes and addresses in hex, block size and WFTmax in decimal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace socketcand {

// The longest message ISO-TP carries: the first frame's 12-bit length.
inline constexpr std::size_t kMaxPdu = 4095;

// The flags of "< isotpconf >", with Linux's values.
inline constexpr std::uint32_t kIsotpListenMode = 0x001;
inline constexpr std::uint32_t kIsotpExtendAddr = 0x002;
inline constexpr std::uint32_t kIsotpTxPadding = 0x004;
inline constexpr std::uint32_t kIsotpRxPadding = 0x008;
inline constexpr std::uint32_t kIsotpChkPadLen = 0x010;
inline constexpr std::uint32_t kIsotpChkPadData = 0x020;
inline constexpr std::uint32_t kIsotpHalfDuplex = 0x040;
inline constexpr std::uint32_t kIsotpForceTxStmin = 0x080;
inline constexpr std::uint32_t kIsotpForceRxStmin = 0x100;
inline constexpr std::uint32_t kIsotpRxExtAddr = 0x200;
inline constexpr std::uint32_t kIsotpAllFlags = 0x3FF;

struct IsotpConfig {
    std::uint32_t txId = 0; // the identifier this node sends with
    bool txExtended = false;
    std::uint32_t rxId = 0; // the identifier it listens to
    bool rxExtended = false;
    std::uint32_t flags = 0;
    std::uint8_t blockSize = 0; // in the flow control this node sends
    std::uint8_t stmin = 0;     // likewise, as the byte goes on the wire
    std::uint8_t wftmax = 0;
    std::uint8_t txPad = 0;
    std::uint8_t rxPad = 0;
    std::uint8_t extAddr = 0;   // the address byte of this node's frames
    std::uint8_t rxExtAddr = 0; // that of the peer's, with kIsotpRxExtAddr

    bool operator==(const IsotpConfig&) const = default;
};

// Reads the body of "< isotpconf ... >" (the text between the brackets).
// Fields after STMIN are optional, but a flag's field needs every field
// before it (TX_PADDING its TXPAD, the 7th). Returns nullptr, or what is
// wrong.
const char* ParseIsotpConf(std::string_view body, IsotpConfig& config);

// Reads the body of "< sendpdu HEX >": 1 to kMaxPdu bytes as one word of
// hex digit pairs, either case, into `data` (room for kMaxPdu). Returns
// nullptr, or what is wrong.
const char* ParseSendPdu(std::string_view body, std::uint8_t* data, std::size_t& length);

// The longest message FormatPdu writes.
inline constexpr std::size_t kMaxIsotpMessage = 32 + 2 * kMaxPdu;

// "< pdu SECS.USECS HEX >", HEX in upper case without spaces. Returns the
// number of characters written to `out` (room for kMaxIsotpMessage).
std::size_t FormatPdu(char* out, std::int64_t micros, const std::uint8_t* data, std::size_t length);

} // namespace socketcand
