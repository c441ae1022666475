// The socketcand protocol's messages: "< open vcan0 >", "< send 123 2 11 22 >",
// "< frame 123 23.424242 1122 >" and their kin. Splitter finds messages in a
// byte stream, holding at most one bounded partial message; the parse
// functions read one message's body, the format functions write one.
#pragma once

#include "notation/frame.h"
#include "socketcand/error_frame.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace socketcand {

using notation::Frame;

inline constexpr std::size_t kMaxBusName = 16;

// One word of a message: 1 to `max` printable characters, no spaces and no
// angle brackets.
bool IsWord(std::string_view text, std::size_t max);
// A bus name as "< open NAME >" carries it: a word of at most kMaxBusName.
bool IsBusName(std::string_view name);
// Room for the longest message a format function below writes.
inline constexpr std::size_t kMaxFormatted = 80;
// The longest message FormatFrame writes: "< frame ", an 8-digit
// identifier, a time of at most 13 + 1 + 6 characters, 16 data digits, the
// spaces and " >".
inline constexpr std::size_t kMaxFormattedFrame = 56;

// Finds "< ... >" messages in a stream fed in pieces of any size. A message
// longer than the limit, a message cut short by a new '<', and bytes
// outside messages are each reported once, as one bad message.
class Splitter {
public:
    explicit Splitter(std::size_t maxMessage) { setLimit(maxMessage); }

    // The longest message from now on, brackets included, at most
    // kLargestLimit.
    void setLimit(std::size_t maxMessage) { max_ = maxMessage < 2 ? 0 : maxMessage - 2; }

    // Calls onMessage(body) for each complete message (the text between the
    // brackets; valid during the call) and onBad(reason) for each bad one.
    // Either returns false to stop there; feed returns the number of bytes
    // it took, the whole chunk unless stopped.
    template <class OnMessage, class OnBad>
    std::size_t feed(std::string_view chunk, OnMessage&& onMessage, OnBad&& onBad);

private:
    enum class State { Outside, Garbage, Inside, Overlong };
    bool keep(std::string_view piece);

    std::size_t max_ = 0;
    State state_ = State::Outside;
    // Room for the longest message of ISO-TP mode, a "< sendpdu >" of 4095
    // bytes in hex.
    char partial_[8 * 1024 + 128];
    std::size_t partialSize_ = 0;

public:
    static constexpr std::size_t kLargestLimit = sizeof(partial_) + 2;
};

// "< BUS B bitrate sample_point tq prop_seg phase_seg1 phase_seg2 sjw brp >",
// decimal, as SocketCAN's can_bittiming names them (sample point in tenths
// of a percent, tq in nanoseconds).
struct BitTiming {
    std::uint32_t bitrate = 0;
    std::uint32_t samplePoint = 0;
    std::uint32_t tq = 0;
    std::uint32_t propSeg = 0;
    std::uint32_t phaseSeg1 = 0;
    std::uint32_t phaseSeg2 = 0;
    std::uint32_t sjw = 0;
    std::uint32_t brp = 0;

    bool operator==(const BitTiming&) const = default;
};

// "< BUS C listen_only loopback three_samples >", each 0 or 1.
struct ControllerModes {
    bool listenOnly = false;
    bool loopback = false;
    bool threeSamples = false;

    bool operator==(const ControllerModes&) const = default;
};

struct ClientMessage {
    enum class Kind {
        Open,
        RawMode,
        BcmMode,
        ControlMode,
        IsotpMode,
        Extensions,
        Send,
        Echo,
        BitTiming,
        ControllerModes,
        Errors,
        Bad
    };
    Kind kind = Kind::Bad;
    Frame frame;                 // Send
    std::string_view name;       // Open, BitTiming, ControllerModes: the bus
    BitTiming timing;            // BitTiming
    ControllerModes modes;       // ControllerModes
    std::uint32_t errorMask = 0; // Errors: the classes asked for, 0 for none
    bool errorCounters = false;  // Errors: with the data bytes
    const char* error = nullptr; // Bad: what is wrong
};

// What ParseClientMessage says of a first word it does not know: a mode's
// own file may know it.
inline constexpr const char* kUnknownCommand = "unknown command";

// A client's message: open, a bus's bit timing or controller modes, the
// mode switches, extensions, errors, send, sendrtr, echo. Accepts the daemon's
// spelling and python-can's (lower case, no leading zeros).
ClientMessage ParseClientMessage(std::string_view body);

struct ServerMessage {
    enum class Kind { Hi, Ok, Echo, Frame, ErrorFrame, Error, Other };
    Kind kind = Kind::Other;
    Frame frame;                  // Frame
    std::int64_t micros = 0;      // Frame, ErrorFrame
    std::uint32_t errorClass = 0; // ErrorFrame
    // ErrorFrame: the data bytes when the message carried them (counters
    // asked), zero otherwise.
    std::array<std::uint8_t, 8> errorData{};
    bool errorDataGiven = false;

    ErrorFrame errorFrame() const { return {errorClass, errorData}; }
};

// A server's message, as the daemon and this one write them. "< error
// CLASS SECS.USECS [DATA] >" is an error frame, any other "< error ... >"
// a refusal (Kind::Error).
ServerMessage ParseServerMessage(std::string_view body);

// Server to client. Each writes at most kMaxFormatted characters to `out`
// and returns the number written.
std::size_t FormatFrame(char* out, const Frame& frame, std::int64_t micros);
std::size_t FormatErrorFrame(char* out, std::uint32_t errorClass, std::int64_t micros);
// With its data bytes as one word of 16 hex digits, for a client that asked
// for the counters.
std::size_t FormatErrorFrame(char* out, const ErrorFrame& frame, std::int64_t micros);
// Client to server (this daemon's extension): "< errors MASK >" or "<
// errors MASK counters >", MASK in hex, 0 to kErrorMaskAll.
std::size_t FormatErrors(char* out, std::uint32_t mask, bool counters);
// Client to server: "< send ID LEN B0 ... >" or "< sendrtr ID LEN >".
std::size_t FormatSend(char* out, const Frame& frame);
// Client to server, before open: "< BUS B ... >" and "< BUS C ... >", at
// most kMaxFormattedSettings characters.
inline constexpr std::size_t kMaxFormattedSettings = 2 + kMaxBusName + 2 + 8 * 11 + 2;
std::size_t FormatBitTiming(char* out, std::string_view bus, const BitTiming& timing);
std::size_t FormatControllerModes(char* out, std::string_view bus, const ControllerModes& modes);

// The words and fields of a message, for the mode files beside this one
// (bcm, control, isotp). SplitWords stores up to `max` words and returns
// how many there are, more than `max` when some did not fit.
std::size_t SplitWords(std::string_view body, std::string_view* words, std::size_t max);

// The same with room for N words kept with them.
template <std::size_t N> struct Words {
    std::array<std::string_view, N> items;
    std::size_t count = 0;
    bool tooMany() const { return count > N; }
};
template <std::size_t N> Words<N> SplitWords(std::string_view body)
{
    Words<N> words;
    words.count = SplitWords(body, words.items.data(), N);
    return words;
}
// An identifier as every command writes it: exactly 8 hex digits is an
// extended one, fewer a standard one. Null, or what is wrong.
const char* ParseCanId(std::string_view text, Frame& frame);
// A data byte: 1 or 2 hex digits.
bool ParseDataByte(std::string_view text, std::uint8_t& value);
// An unsigned decimal number of at most `max`.
bool ParseDecimal(std::string_view text, std::uint32_t max, std::uint32_t& value);
// An unsigned decimal number of 64 bits: a counter or a seed.
bool ParseDecimal(std::string_view text, std::uint64_t& value);
// Text for the same files: writes at `p` and returns the end.
char* WriteText(char* p, std::string_view text);

inline constexpr std::string_view kHi = "< hi >";
inline constexpr std::string_view kOk = "< ok >";
inline constexpr std::string_view kEcho = "< echo >";
// A client that sends this gets the extensions (remote frames in raw mode)
// as well; a real socketcand answers it "< error unknown command >".
inline constexpr std::string_view kExtensions = "< extensions >";

template <class OnMessage, class OnBad>
std::size_t Splitter::feed(std::string_view chunk, OnMessage&& onMessage, OnBad&& onBad)
{
    std::size_t i = 0;
    const std::size_t n = chunk.size();
    while (i < n) {
        switch (state_) {
        case State::Outside:
        case State::Garbage: {
            const char c = chunk[i++];
            if (c == '<') {
                state_ = State::Inside;
                partialSize_ = 0;
            } else if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
                state_ = State::Outside;
            } else if (state_ == State::Outside) {
                state_ = State::Garbage;
                if (!onBad("bytes outside a message")) {
                    return i;
                }
            }
            break;
        }
        case State::Inside:
        case State::Overlong: {
            std::size_t j = i;
            while (j < n && chunk[j] != '>' && chunk[j] != '<') {
                ++j;
            }
            const std::string_view piece = chunk.substr(i, j - i);
            bool goOn = true;
            // A message that starts and ends in this chunk is read where it
            // is; one cut across chunks is gathered in partial_.
            std::string_view body = piece;
            const bool whole = j < n && partialSize_ == 0;
            if (state_ == State::Inside && (whole ? piece.size() > max_ : !keep(piece))) {
                state_ = State::Overlong;
                goOn = onBad("message too long");
            }
            if (j == n) {
                return n; // the message goes on in the next piece
            }
            if (!goOn) {
                return j; // the '<' or '>' is read again
            }
            if (state_ == State::Inside) {
                if (!whole) {
                    body = std::string_view(partial_, partialSize_);
                }
                goOn = chunk[j] == '>' ? onMessage(body) : onBad("message cut short by a new one");
            }
            partialSize_ = 0;
            state_ = chunk[j] == '<' ? State::Inside : State::Outside;
            i = j + 1;
            if (!goOn) {
                return i;
            }
            break;
        }
        }
    }
    return n;
}

inline bool Splitter::keep(std::string_view piece)
{
    if (partialSize_ + piece.size() > max_) {
        partialSize_ = 0;
        return false;
    }
    std::memcpy(partial_ + partialSize_, piece.data(), piece.size());
    partialSize_ += piece.size();
    return true;
}

} // namespace socketcand
