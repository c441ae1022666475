/*
 * Runs the client tools over a Client connection to a socketcand server. Dump reads server
 * messages, filters them and prints frames and error frames in candump or log form. Send, Play and
 * Gen write frames. Each tool builds its own asio::io_context and Client, and a std::exception
 * anywhere becomes kFailed through Failed. Send and Play parse all their input before connecting,
 * so bad notation returns kBadInput with nothing sent. Play and Gen pace frames against a steady
 * clock and flush before each sleep.
 */
#include "bus/tools/tools.h"

#include "bus/tools/client.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <thread>

namespace bus::tools {
namespace {

// Size of Dump's output buffer, 256 KiB. Lines gather there and are written out after each read,
// or earlier when the room left is less than one longest line.
constexpr std::size_t kDumpBuffer = 256 * 1024;

using Clock = std::chrono::steady_clock;

} // namespace

// Returns kFailed so that a tool can end with `return Failed(...)`.
int Failed(const char* what)
{
    std::fprintf(stderr, "morvantis-bus: %s\n", what);
    return kFailed;
}

int Failed(const std::exception& error)
{
    return Failed(error.what());
}

// fflush pushes out what is buffered, and ferror also catches an error flagged by an earlier
// fwrite, whose result Dump does not check. Both must be zero.
bool OutputTaken()
{
    return std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
}

int OutputGone()
{
    return Failed("standard output takes nothing more; stopped");
}

int Dump(const std::string& connect, const std::string& bus,
         const std::vector<notation::CanFilter>& filters, bool logLines, std::uint64_t count,
         bool errors)
{
    try {
        asio::io_context io;
        Client client(io, connect, bus);
        // The request is formatted into this stack buffer. errorsRequest views its first bytes and
        // has length 0 without errors, so nothing is formatted or sent then; it is kept for the
        // warning below.
        char request[socketcand::kMaxFormatted];
        const std::string_view errorsRequest(
            request,
            errors ? socketcand::FormatErrors(request, socketcand::kErrorMaskAll, true) : 0);
        if (errors) {
            client.write(errorsRequest);
        }
        // The first answer after the request is its own.
        bool answered = !errors;
        // Counts what has been printed and counts toward `count`: frames, and error frames only
        // with errors. A count of 0 means no limit.
        std::uint64_t seen = 0;
        // The lines of each read gather here and go out in one write.
        std::vector<char> out(kDumpBuffer);
        std::size_t used = 0;
        // The larger of a candump error line plus its newline and a log line. Keeping at least
        // this much room before each line lets the writers below write at `line` without further
        // checks.
        const std::size_t longest = std::max(notation::MaxCandumpErrorLine(bus.size()) + 1,
                                             notation::MaxLogLine(bus.size()));
        const auto writeOut = [&] {
            std::fwrite(out.data(), 1, used, stdout);
            used = 0;
        };
        // Writes the buffer out when `text` does not fit, then copies at most the room left. Text
        // longer than the whole buffer would be cut to kDumpBuffer bytes.
        const auto append = [&](std::string_view text) {
            if (out.size() - used < text.size()) {
                writeOut();
            }
            const std::size_t n = std::min(text.size(), out.size() - used);
            std::copy_n(text.data(), n, out.data() + used);
            used += n;
        };
        // Each readBodies call hands over the bodies of one read, which are then written out
        // together.
        while (count == 0 || seen < count) {
            const bool open = client.readBodies([&](std::string_view body) {
                const socketcand::ServerMessage message = socketcand::ParseServerMessage(body);
                using Kind = socketcand::ServerMessage::Kind;
                // The first Ok or Error after the -e request answers it and is not printed.
                // Without errors, answered starts true and this branch never runs.
                if (!answered && (message.kind == Kind::Ok || message.kind == Kind::Error)) {
                    answered = true;
                    if (message.kind == Kind::Error) {
                        // A real socketcand has no such request; it may still
                        // send the error frames its own mask lets through.
                        std::fprintf(stderr,
                                     "morvantis-bus: the server answered \"<%.*s>\" to \"%.*s\": "
                                     "error frames only as it sends them unasked\n",
                                     static_cast<int>(body.size()), body.data(),
                                     static_cast<int>(errorsRequest.size()), errorsRequest.data());
                    }
                    return;
                }
                // Once count is reached, the rest of the same read is dropped. For example, with
                // count 3 and a read bringing 5 frames, 3 are printed and 2 are ignored.
                if (count != 0 && seen == count) {
                    return;
                }
                // Filters apply to frames only, so error frames pass them regardless.
                if (message.kind == Kind::Frame && !notation::Passes(filters, message.frame)) {
                    return;
                }
                // Reserves room for one longest line before writing at `line`.
                if (out.size() - used < longest) {
                    writeOut();
                }
                char* const line = out.data() + used;
                if (message.kind == Kind::Frame) {
                    ++seen;
                    if (logLines) {
                        used += notation::WriteLogLine(line, message.micros, bus, message.frame);
                    } else {
                        used += notation::CandumpLine(line, bus, "", message.frame);
                        // The candump frame line gets its newline here.
                        out[used++] = '\n';
                    }
                } else if (message.kind == Kind::ErrorFrame) {
                    // With -e every error frame counts, as candump counts
                    // what it receives; without, the overflow report, sent
                    // unasked, does not.
                    seen += errors ? 1 : 0;
                    // Without the counters the message carries no data: the
                    // class alone.
                    const std::uint32_t errorClass = message.errorClass;
                    // The log form ends here, before the description and the appended newline that
                    // only the candump form gets.
                    if (logLines) {
                        used += message.errorDataGiven
                                    ? notation::WriteLogErrorLine(line, message.micros, bus,
                                                                  errorClass, message.errorData)
                                    : notation::WriteLogErrorLine(line, message.micros, bus,
                                                                  errorClass);
                        return;
                    }
                    used +=
                        message.errorDataGiven
                            ? notation::CandumpErrorLine(line, bus, errorClass, message.errorData)
                            : notation::CandumpErrorLine(line, bus, errorClass);
                    // With errors, the description follows on tab-indented lines. An empty
                    // description adds nothing.
                    if (errors) {
                        const std::string words =
                            socketcand::DescribeErrorFrame(message.errorFrame(), "\n\t");
                        if (!words.empty()) {
                            append("\n\t");
                            append(words);
                        }
                    }
                    append("\n");
                }
            });
            // Written out after every read, so lines appear as they arrive rather than only when
            // the buffer fills.
            writeOut();
            // Once standard output takes nothing more, Dump stops with kFailed instead of reading
            // without end.
            if (!OutputTaken()) {
                return OutputGone();
            }
            // When readBodies returns false, what that last call produced has already been
            // written; the loop ends.
            if (!open) {
                break;
            }
        }
        return 0;
    } catch (const std::exception& error) {
        return Failed(error);
    }
}

int Send(const std::string& connect, const std::string& bus, const std::vector<std::string>& frames)
{
    std::vector<notation::Frame> parsed;
    // The first frame that fails to parse is reported and returns kBadInput before any connection
    // opens.
    for (const std::string& text : frames) {
        std::string error;
        const std::optional<notation::Frame> frame = notation::ParseFrame(text, error);
        if (!frame) {
            std::fprintf(stderr, "morvantis-bus: bad frame \"%s\": %s; nothing sent\n",
                         text.c_str(), error.c_str());
            return kBadInput;
        }
        parsed.push_back(*frame);
    }
    try {
        asio::io_context io;
        Client client(io, connect, bus);
        for (const notation::Frame& frame : parsed) {
            client.send(frame);
        }
        // One flush after all sends, before returning 0.
        client.flush();
        return 0;
    } catch (const std::exception& error) {
        return Failed(error);
    }
}

int Play(const std::string& connect, const std::string& file, bool fast, const std::string& bus)
{
    // The whole log is read first: a bad line sends nothing.
    std::ifstream in(file);
    if (!in) {
        std::fprintf(stderr, "morvantis-bus: cannot read %s\n", file.c_str());
        return kFailed;
    }
    // One parsed log line: its timestamp, the bus it goes to, and the frame.
    struct Entry {
        std::int64_t micros;
        std::string bus;
        notation::Frame frame;
    };
    std::vector<Entry> entries;
    std::string line;
    // `number` counts every line, blank ones included, so errors name the real line of the file.
    // Lines of only spaces, tabs or CR are skipped.
    for (std::size_t number = 1; std::getline(in, line); ++number) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) {
            continue;
        }
        std::string error;
        const std::optional<notation::LogLine> parsed = notation::ParseLogLine(line, error);
        if (!parsed) {
            std::fprintf(stderr, "morvantis-bus: %s line %zu: %s; nothing sent\n", file.c_str(),
                         number, error.c_str());
            return kBadInput;
        }
        // Without a `bus` argument, each line's channel names its bus and must be a valid bus
        // name. With one, every entry goes to `bus`.
        if (bus.empty() && !socketcand::IsBusName(parsed->channel)) {
            std::fprintf(stderr,
                         "morvantis-bus: %s line %zu: \"%.*s\" is no bus name (1 to %zu printable "
                         "characters, no spaces or angle brackets); nothing sent\n",
                         file.c_str(), number, static_cast<int>(parsed->channel.size()),
                         parsed->channel.data(), socketcand::kMaxBusName);
            return kBadInput;
        }
        entries.push_back(
            {parsed->micros, bus.empty() ? std::string(parsed->channel) : bus, parsed->frame});
    }
    try {
        asio::io_context io;
        // One Client per distinct bus, all opened before `start` is taken, so connecting does not
        // count against the timing.
        std::map<std::string, std::unique_ptr<Client>> clients;
        for (const Entry& entry : entries) {
            if (!clients.count(entry.bus)) {
                clients[entry.bus] = std::make_unique<Client>(io, connect, entry.bus);
            }
        }
        const Clock::time_point start = Clock::now();
        for (const Entry& entry : entries) {
            Client& client = *clients[entry.bus];
            if (!fast) {
                // The due time is the offset from the first entry's timestamp. For example, with
                // micros 1000000 and 1250000, the second frame is due 250 ms after start. A due
                // time already passed means no sleep: the frame goes at once.
                const auto due =
                    start + std::chrono::microseconds(entry.micros - entries[0].micros);
                if (due > Clock::now()) {
                    // Every client is flushed, not only this one, so nothing sits queued on any
                    // bus during the wait.
                    for (auto& [name, other] : clients) {
                        other->flush();
                    }
                    std::this_thread::sleep_until(due);
                }
            }
            client.send(entry.frame);
        }
        for (auto& [name, client] : clients) {
            client->flush();
        }
        return 0;
    } catch (const std::exception& error) {
        return Failed(error);
    }
}

int Gen(const std::string& connect, const std::string& bus, const Load& load)
{
    try {
        asio::io_context io;
        Client client(io, connect, bus);
        notation::Frame frame;
        frame.extended = load.extended;
        // Load gives length as 0 to 8. The cast keeps only its low byte.
        frame.length = static_cast<std::uint8_t>(load.length);
        const Clock::time_point start = Clock::now();
        // A count of 0 runs until an exception ends it.
        for (std::uint64_t i = 0; load.count == 0 || i < load.count; ++i) {
            // Identifier and data count up, so that a receiver can check
            // the order: the data hold the frame's number, lowest byte
            // first.
            frame.id = static_cast<std::uint32_t>(i) &
                       (load.extended ? notation::kExtendedIdMask : notation::kStandardIdMask);
            // Byte b holds bits 8b to 8b+7 of i, so frame 0x1234 with length 3 carries 34 12 00.
            // The identifier wraps by the mask, so standard frame 0x800 has id 0.
            for (int b = 0; b < load.length; ++b) {
                frame.data[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(i >> (8 * b));
            }
            // Frame i is due i/rate seconds after start; at rate 100, frame 250 is due at 2.5 s.
            // Because due times are counted from start, lateness does not add up, and a late frame
            // goes without sleeping.
            if (load.rate > 0) {
                const auto due =
                    start + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(static_cast<double>(i) / load.rate));
                if (due > Clock::now()) {
                    client.flush();
                    std::this_thread::sleep_until(due);
                }
            }
            client.send(frame);
        }
        client.flush();
        return 0;
    } catch (const std::exception& error) {
        return Failed(error);
    }
}

} // namespace bus::tools
