// SocketCAN's error frames as linux/can/error.h lays them out: the class
// bits in the identifier, the details in the data bytes. The daemon makes
// them, raw clients read them in "< error CLASS SECS.USECS [DATA] >", and
// dump -e names them in candump's words.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace socketcand {

// Class bits.
inline constexpr std::uint32_t kErrorClassTxTimeout = 0x001;
inline constexpr std::uint32_t kErrorClassLostArbitration = 0x002; // data[0]: the bit
// data[1]; alone, without data, it is also the daemon's report of a node's
// receive overflow ("< error 004 SECS.USECS >"), sent whether asked or not.
inline constexpr std::uint32_t kErrorClassController = 0x004;
inline constexpr std::uint32_t kErrorClassProtocol = 0x008;    // data[2], data[3]
inline constexpr std::uint32_t kErrorClassTransceiver = 0x010; // data[4]
inline constexpr std::uint32_t kErrorClassAck = 0x020;
inline constexpr std::uint32_t kErrorClassBusOff = 0x040;
inline constexpr std::uint32_t kErrorClassBusError = 0x080;
inline constexpr std::uint32_t kErrorClassRestarted = 0x100;
inline constexpr std::uint32_t kErrorClassCounters = 0x200; // data[6] TEC, data[7] REC
// Every class a mask may name (CAN_ERR_MASK).
inline constexpr std::uint32_t kErrorMaskAll = 0x1FFFFFFF;

// data[1], the controller's problem.
inline constexpr std::uint8_t kControllerRxOverflow = 0x01;
inline constexpr std::uint8_t kControllerTxOverflow = 0x02;
inline constexpr std::uint8_t kControllerRxWarning = 0x04;
inline constexpr std::uint8_t kControllerTxWarning = 0x08;
inline constexpr std::uint8_t kControllerRxPassive = 0x10;
inline constexpr std::uint8_t kControllerTxPassive = 0x20;
inline constexpr std::uint8_t kControllerActive = 0x40;

// data[2], the kind of protocol violation.
inline constexpr std::uint8_t kProtocolBit = 0x01;
inline constexpr std::uint8_t kProtocolForm = 0x02;
inline constexpr std::uint8_t kProtocolStuff = 0x04;
inline constexpr std::uint8_t kProtocolBit0 = 0x08;
inline constexpr std::uint8_t kProtocolBit1 = 0x10;
inline constexpr std::uint8_t kProtocolOverload = 0x20;
inline constexpr std::uint8_t kProtocolActive = 0x40;
inline constexpr std::uint8_t kProtocolTx = 0x80;

// data[3], where in the frame it happened.
inline constexpr std::uint8_t kLocationUnspecified = 0x00;
inline constexpr std::uint8_t kLocationCrcSequence = 0x08;
inline constexpr std::uint8_t kLocationAck = 0x19;
inline constexpr std::uint8_t kLocationAckDelimiter = 0x1B;

// Where data[] holds the error counters.
inline constexpr std::size_t kErrorDataTec = 6;
inline constexpr std::size_t kErrorDataRec = 7;

struct ErrorFrame {
    std::uint32_t errorClass = 0;
    std::array<std::uint8_t, 8> data{};

    bool operator==(const ErrorFrame&) const = default;
};

// The classes of `frame` in candump -e's words, each with its details
// ("protocol-violation{{single-bit-error,error-on-tx}{}}"), `separator`
// between them; counters in data[6..7] are named even when the class lacks
// kErrorClassCounters, as candump does. Bits no class is known for are
// left out.
std::string DescribeErrorFrame(const ErrorFrame& frame, std::string_view separator);

} // namespace socketcand
