// CAN frames in can-utils' notation, shared by the demo and the bus tools:
// cansend's ID#DATA in, candump's line form and candump -L log lines out
// and back in.
#pragma once

#include "notation/can_text.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace notation {

struct Frame {
    std::uint32_t id = 0; // 11 or 29 bits
    bool extended = false;
    bool remote = false;
    std::uint8_t length = 0; // data length code, 0 to 8
    std::array<std::uint8_t, 8> data{};

    bool operator==(const Frame&) const = default;
};

// Reads one frame in cansend's notation:
//   123#11.22.33    standard identifier (3 hex digits, at most 7FF), data as
//                   hex byte pairs, '.' allowed between them, at most 8 bytes
//   12345678#       extended identifier (8 hex digits, at most 1FFFFFFF)
//   123#R  123#R3   remote frame, optionally with its data length code
// Without a frame, `error` says what is wrong with the text.
std::optional<Frame> ParseFrame(std::string_view text, std::string& error);

// The frame in cansend's notation, as ParseFrame reads it.
std::string CansendText(const Frame& frame);

// The frame's identifier in the driver's form (bit 31 for an extended one)
// and back; SetDriverId is false for an identifier wider than its kind,
// which it keeps as it came.
std::uint32_t DriverId(const Frame& frame);
bool SetDriverId(Frame& frame, std::uint32_t driverId);

// One line in candump's form: "  <channel>  <direction>  123   [3]  11 22 33",
// remote frames with "remote request" in place of the data. An empty
// direction leaves its column out, as candump prints received frames.
std::string CandumpLine(std::string_view channel, std::string_view direction, const Frame& frame);

// The longest candump line for a channel and a direction of these lengths.
constexpr std::size_t MaxCandumpLine(std::size_t channelLength, std::size_t directionLength)
{
    return 2 + channelLength + 2 + directionLength + 2 + 8 + 4 + 3 + 1 + 1 + 3 * 8;
}

// The same line written to `out`, which has room for MaxCandumpLine()
// characters, without a newline; returns the number written.
std::size_t CandumpLine(char* out, std::string_view channel, std::string_view direction,
                        const Frame& frame);

// One line of a candump -L log: "(1702300000.123456) vcan0 123#DEADBEEF".
struct LogLine {
    std::int64_t micros = 0;  // the time, in microseconds
    std::string_view channel; // points into the text read
    Frame frame;
};

// The longest log line WriteLogLine writes, with its newline, for a
// channel name of `channelLength` characters.
constexpr std::size_t MaxLogLine(std::size_t channelLength)
{
    return 2 + 20 + 1 + 6 + 2 + channelLength + 1 + 8 + 1 + 16 + 1;
}

// Writes the log line and a newline to `out`, which has room for
// MaxLogLine(channel.size()) characters; returns the number written.
std::size_t WriteLogLine(char* out, std::int64_t micros, std::string_view channel,
                         const Frame& frame);

// Reads one log line (without its newline). Without a frame, `error` says
// what is wrong with the line.
std::optional<LogLine> ParseLogLine(std::string_view line, std::string& error);

// SocketCAN's error flag (CAN_ERR_FLAG): candump shows an error frame as an
// extended identifier made of this flag and the error class, without data.
inline constexpr std::uint32_t kErrorFrameFlag = 0x20000000u;

// candump's line for an error frame, "  vcan0  20000004   [0]   ERRORFRAME",
// without a newline, in at most MaxCandumpLine(channel.size(), 0)
// characters; returns the number written.
std::size_t CandumpErrorLine(char* out, std::string_view channel, std::uint32_t errorClass);

// The same with the error frame's data, as candump shows a SocketCAN error
// frame: "  vcan0  20000088   [8]  00 00 81 00 00 00 08 00   ERRORFRAME",
// in at most MaxCandumpErrorLine(channel.size()) characters.
constexpr std::size_t MaxCandumpErrorLine(std::size_t channelLength)
{
    return MaxCandumpLine(channelLength, 0) + 13;
}
std::size_t CandumpErrorLine(char* out, std::string_view channel, std::uint32_t errorClass,
                             const std::array<std::uint8_t, 8>& data);

// The log line of an error frame, "(1.000000) vcan0 20000004#", and a
// newline, in at most MaxLogLine(channel.size()) characters; returns the
// number written. ParseLogLine turns such a line away: it is no frame to
// send.
std::size_t WriteLogErrorLine(char* out, std::int64_t micros, std::string_view channel,
                              std::uint32_t errorClass);
// The same with its data: "(1.000000) vcan0 20000088#0000810000000800".
std::size_t WriteLogErrorLine(char* out, std::int64_t micros, std::string_view channel,
                              std::uint32_t errorClass, const std::array<std::uint8_t, 8>& data);

} // namespace notation
