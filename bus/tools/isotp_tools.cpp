// isotp send|recv|dump, in the manner of can-utils' isotpsend, isotprecv
// and isotpdump. send and recv run an ISO-TP channel of their own over a
// raw-mode connection, so they need nothing of the server but raw frames.
#include "bus/isotp_channel.h"
#include "bus/tools/client.h"
#include "bus/tools/tools.h"
#include "notation/can_text.h"

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

namespace bus::tools {
namespace {

std::int64_t SteadyNanos()
{
    // The steady clock gives every time this file hands to the channel, so deadlines and receive
    // and poll times are all on one scale.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A message as isotprecv prints it: "11 22 33".
void PrintHex(std::FILE* out, const std::uint8_t* data, std::size_t length)
{
    // Three characters per byte, two hex digits and a separator; the final separator becomes the
    // newline, so {0x11, 0x22} gives "11 22\n".
    std::string line(3 * length, ' ');
    for (std::size_t i = 0; i < length; ++i) {
        notation::WriteHex(&line[3 * i], data[i], 2);
    }
    line.back() = '\n';
    std::fputs(line.c_str(), out);
}

bool HasBlank(const std::string& text)
{
    // The values are pasted into a space-separated line, where a blank would split one setting
    // into two words.
    return text.find_first_of(" \t\r\n") != std::string::npos;
}

// The STmin byte for a number of milliseconds: 0 to 127, or 0.1 to 0.9 in
// the byte's steps of 100 microseconds.
std::optional<std::uint8_t> StminCode(const std::string& ms)
{
    // An empty --stmin means a code of 0.
    if (ms.empty()) {
        return 0;
    }
    // "0.5" gives 0xF5; only this exact three-character form is taken for fractions.
    if (ms.size() == 3 && ms[0] == '0' && ms[1] == '.' && ms[2] >= '1' && ms[2] <= '9') {
        return static_cast<std::uint8_t>(0xF0 + (ms[2] - '0'));
    }
    // At most three digits pass, so stoi never sees more than 999 and cannot overflow; "128" then
    // fails the range check, "25" gives 25.
    if (ms.size() > 3 || ms.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    const int value = std::stoi(ms);
    return value <= 0x7F ? std::optional<std::uint8_t>(static_cast<std::uint8_t>(value))
                         : std::nullopt;
}

// The options as "< isotpconf >" words, read by the daemon's own reader so
// that the tool and the ISO-TP mode take the same settings.
std::optional<socketcand::IsotpConfig> Settings(const IsotpOptions& options)
{
    // bad prints the reason and yields nullopt, which converts to the empty optional that callers
    // test.
    const auto bad = [](const std::string& what) {
        std::fprintf(stderr, "morvantis-bus: %s; nothing sent\n", what.c_str());
        return std::nullopt;
    };
    const std::pair<const char*, const std::string*> words[] = {
        {"--tx", &options.tx}, {"--rx", &options.rx}, {"--padding", &options.padding}};
    for (const auto& [name, value] : words) {
        if (HasBlank(*value)) {
            return bad(std::string("bad ") + name + " \"" + *value + "\"");
        }
    }
    const std::optional<std::uint8_t> stmin = StminCode(options.stmin);
    if (!stmin) {
        return bad("bad --stmin \"" + options.stmin + "\": 0 to 127 ms, or 0.1 to 0.9");
    }
    // The block size travels as one word of the config line, accepted only from 0 to 255.
    if (options.blockSize < 0 || options.blockSize > 255) {
        return bad("bad --block-size " + std::to_string(options.blockSize) + ": 0 to 255");
    }
    // Without padding the flags word is 0 and both padding words are "0"; with it the flags word
    // is C and the padding value fills both words.
    const bool padded = !options.padding.empty();
    char text[128];
    // Tx 7E0, rx 7E8, no padding, block size 0 and empty --stmin give "isotpconf 7E0 7E8 0 0 0 0 0
    // 0".
    std::snprintf(text, sizeof text, "isotpconf %s %s %X %d %X 0 %s %s", options.tx.c_str(),
                  options.rx.c_str(), padded ? 0x0Cu : 0u, options.blockSize,
                  static_cast<unsigned>(*stmin), padded ? options.padding.c_str() : "0",
                  padded ? options.padding.c_str() : "0");
    socketcand::IsotpConfig config;
    // The daemon's parser does the remaining checks, so a setting it would refuse in ISO-TP mode
    // is refused here with the same message.
    if (const char* error = socketcand::ParseIsotpConf(text, config)) {
        return bad("bad ISO-TP settings (--tx " + options.tx + " --rx " + options.rx +
                   (padded ? " --padding " + options.padding : std::string()) + "): " + error);
    }
    return config;
}

// Prints what the channel delivers and reports; frames go to the client.
class ToolSink : public IsotpSink {
public:
    explicit ToolSink(Client& client) : client_(client) {}

    // Frames are only queued here; Run flushes them at the top of its next pass.
    bool sendFrame(const Frame& frame) override
    {
        client_.send(frame);
        return true;
    }
    void deliver(const std::uint8_t* data, std::size_t length, std::int64_t) override
    {
        PrintHex(stdout, data, length);
        // IsotpRecv stops once this count reaches --count.
        ++delivered;
    }
    void report(const char* error) override
    {
        std::fprintf(stderr, "morvantis-bus: %s\n", error);
        // IsotpSend's exit status is kFailed whenever this is above zero.
        ++errors;
    }

    std::uint64_t delivered = 0;
    std::uint64_t errors = 0;

private:
    Client& client_;
};

// Feeds the channel the server's frames and its own due times until
// `done()`; false when the connection ends first.
template <class Done> bool Run(Client& client, IsotpChannel& channel, Done&& done)
{
    for (;;) {
        // Flushing first sends what channel.send or the last poll queued before the loop may block
        // waiting.
        client.flush();
        if (done()) {
            return true;
        }
        const std::optional<std::int64_t> due = channel.deadline();
        // A deadline already past gives a wait of 0, none gives -1 (wait without end); a deadline
        // 3 ms away gives 3000000 ns.
        const std::int64_t wait = due ? std::max<std::int64_t>(0, *due - SteadyNanos()) : -1;
        if (client.readable(wait)) {
            const bool open = client.read([&](const socketcand::ServerMessage& message) {
                if (message.kind == socketcand::ServerMessage::Kind::Frame) {
                    // Only frames reach the channel; any other server message is dropped.
                    channel.receive(message.frame, message.micros, SteadyNanos());
                }
            });
            if (!open) {
                return false;
            }
        }
        // poll runs after every wait, whether it timed out or read something, so the channel's
        // timers fire even when the bus is quiet.
        channel.poll(SteadyNanos());
    }
}

} // namespace

int IsotpSend(const std::string& connect, const std::string& bus, const IsotpOptions& options,
              const std::vector<std::string>& bytes)
{
    // The settings are checked before any message is read, so bad options fail without reading
    // stdin.
    const std::optional<socketcand::IsotpConfig> config = Settings(options);
    if (!config) {
        return kBadInput;
    }
    // Every message is read before the first is sent.
    std::vector<std::string> lines;
    // Arguments are concatenated with nothing between them into one message: "1122" and "33" give
    // "112233". Without arguments, each stdin line that is not blank is one message.
    if (!bytes.empty()) {
        std::string joined;
        for (const std::string& word : bytes) {
            joined += word;
        }
        lines.push_back(joined);
    } else {
        for (std::string line; std::getline(std::cin, line);) {
            if (line.find_first_not_of(" \t\r") != std::string::npos) {
                lines.push_back(line);
            }
        }
    }
    std::vector<std::vector<std::uint8_t>> messages;
    for (const std::string& line : lines) {
        // Spaces, tabs and carriage returns are removed so that "11 22 33" is parsed as "sendpdu
        // 112233".
        std::string hex;
        for (const char c : line) {
            if (c != ' ' && c != '\t' && c != '\r') {
                hex += c;
            }
        }
        // The buffer is sized for the largest message and shrunk to the parsed length afterwards.
        std::vector<std::uint8_t> data(socketcand::kMaxPdu);
        std::size_t length = 0;
        if (const char* error = socketcand::ParseSendPdu("sendpdu " + hex, data.data(), length)) {
            // At most the first 40 characters of the line are shown, with "..." after them when it
            // is longer.
            std::fprintf(stderr, "morvantis-bus: bad message \"%.40s%s\": %s; nothing sent\n",
                         line.c_str(), line.size() > 40 ? "..." : "", error);
            return kBadInput;
        }
        data.resize(length);
        messages.push_back(std::move(data));
    }
    if (messages.empty()) {
        std::fprintf(stderr, "morvantis-bus: no message to send\n");
        return kBadInput;
    }
    try {
        asio::io_context io;
        // The default raw mode is enough, since this process runs the ISO-TP channel itself.
        Client client(io, connect, bus);
        ToolSink sink(client);
        IsotpChannel channel(*config, sink);
        // Messages go out one at a time: each is handed to the channel, then Run continues until
        // the channel is idle before the next starts.
        for (const std::vector<std::uint8_t>& message : messages) {
            channel.send(message.data(), message.size(), SteadyNanos());
            if (!Run(client, channel, [&] { return channel.idle(); })) {
                return Failed("the server closed the connection");
            }
        }
        return sink.errors == 0 ? 0 : kFailed;
    } catch (const std::exception& error) {
        return Failed(error);
    }
}

int IsotpRecv(const std::string& connect, const std::string& bus, const IsotpOptions& options)
{
    const std::optional<socketcand::IsotpConfig> config = Settings(options);
    if (!config) {
        return kBadInput;
    }
    try {
        asio::io_context io;
        Client client(io, connect, bus);
        ToolSink sink(client);
        IsotpChannel channel(*config, sink);
        // The loop ends when output is no longer taken or when --count messages were delivered,
        // with --count 0 meaning no limit.
        bool taken = true;
        // A closed connection also ends Run; the exit status then depends only on whether output
        // was still taken at the last check.
        Run(client, channel, [&] {
            taken = OutputTaken();
            return !taken || (options.count != 0 && sink.delivered >= options.count);
        });
        return taken ? 0 : OutputGone();
    } catch (const std::exception& error) {
        return Failed(error);
    }
}

int IsotpDump(const std::string& connect, const std::string& bus, const IsotpOptions& options)
{
    const std::optional<socketcand::IsotpConfig> config = Settings(options);
    if (!config) {
        return kBadInput;
    }
    // A frame belongs to the channel when its identifier and extended flag both match the tx or
    // the rx side.
    const auto ours = [&](const Frame& frame) {
        return (frame.id == config->txId && frame.extended == config->txExtended) ||
               (frame.id == config->rxId && frame.extended == config->rxExtended);
    };
    try {
        asio::io_context io;
        Client client(io, connect, bus);
        std::uint64_t seen = 0;
        bool open = true;
        // With --count 0 the dump runs until the connection closes.
        while (open && (options.count == 0 || seen < options.count)) {
            open = client.read([&](const socketcand::ServerMessage& message) {
                if (message.kind != socketcand::ServerMessage::Kind::Frame ||
                    message.frame.remote || !ours(message.frame) ||
                    (options.count != 0 && seen == options.count)) {
                    return;
                }
                ++seen;
                const Frame& frame = message.frame;
                std::fputs(notation::CandumpLine(bus, "", frame).c_str(), stdout);
                std::fputs("  ", stdout);
                // An empty frame gets 0xFF so that it falls through to "not ISO-TP".
                const std::uint8_t pci = frame.length == 0 ? 0xFF : frame.data[0];
                // The high nibble of the first byte picks the frame type; for a first frame, data
                // 10 14 gives (0 << 8) | 0x14 = 20 bytes.
                switch (pci >> 4) {
                case 0x0:
                    std::printf("SF %u bytes\n", pci & 0xFu);
                    break;
                case 0x1:
                    std::printf("FF %u bytes\n",
                                frame.length < 2 ? 0u : (pci & 0xFu) << 8 | frame.data[1]);
                    break;
                case 0x2:
                    std::printf("CF %u\n", pci & 0xFu);
                    break;
                case 0x3: {
                    static const char* const kStatus[] = {"go on", "wait", "overflow"};
                    // Status nibbles 0 to 2 are named; any other prints "?".
                    const unsigned status = pci & 0xFu;
                    std::printf("FC %s BS %u STmin %02X\n", status < 3 ? kStatus[status] : "?",
                                frame.length > 1 ? frame.data[1] : 0u,
                                frame.length > 2 ? frame.data[2] : 0u);
                    break;
                }
                default:
                    std::printf("not ISO-TP\n");
                    break;
                }
            });
            // Checked after every read, so a closed output ends the dump even while frames keep
            // coming.
            if (!OutputTaken()) {
                return OutputGone();
            }
        }
        return 0;
    } catch (const std::exception& error) {
        return Failed(error);
    }
}

} // namespace bus::tools
