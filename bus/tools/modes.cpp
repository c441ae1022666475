// The tools of BCM mode and control mode: send --every and stat.
#include "bus/bus.h"
#include "bus/tools/client.h"
#include "bus/tools/tools.h"
#include "socketcand/bcm.h"
#include "socketcand/control.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <stdexcept>

namespace bus::tools {
namespace {

std::uint32_t KeyOf(const notation::Frame& frame)
{
    // Bit 31 marks extended identifiers, so standard 0x100 and extended 0x100 are two separate
    // jobs.
    return frame.id | (frame.extended ? 0x80000000u : 0u);
}

} // namespace

int SendEvery(const std::string& connect, const std::string& bus,
              const std::vector<std::string>& frames, std::int64_t intervalMicros,
              std::uint64_t count)
{
    // Every frame is checked before anything is sent.
    std::vector<notation::Frame> jobs;
    // The map is both the duplicate check for identifiers and each job's count of frames heard.
    std::map<std::uint32_t, std::uint64_t> sent; // by identifier
    for (const std::string& text : frames) {
        std::string error;
        const std::optional<notation::Frame> frame = notation::ParseFrame(text, error);
        // Remote frames and a second frame with the same key are refused along with unparseable
        // ones.
        if (frame && frame->remote) {
            error = "a cyclic job sends data frames only";
        } else if (frame && sent.count(KeyOf(*frame)) != 0) {
            error = "one job per identifier";
        }
        if (!error.empty()) {
            std::fprintf(stderr, "morvantis-bus: bad frame \"%s\": %s; nothing sent\n",
                         text.c_str(), error.c_str());
            return kBadInput;
        }
        jobs.push_back(*frame);
        sent[KeyOf(*frame)] = 0;
    }
    try {
        asio::io_context io;
        // BCM mode, where Add runs each frame as a cyclic job on the server.
        Client client(io, connect, bus, Client::Mode::Bcm);
        // With a count, the client hears its own jobs' frames (a BCM
        // subscription gets them) and ends each job after its count.
        std::string commands;
        // One buffer formats every command; each is appended to `commands`, and all of them go out
        // in a single write.
        char text[socketcand::kMaxFormattedBcm];
        for (const notation::Frame& frame : jobs) {
            socketcand::BcmCommand command;
            command.frame = frame;
            // With a count, a Subscribe for the frame is queued ahead of its Add so that the
            // client hears the frames it counts.
            if (count != 0) {
                command.kind = socketcand::BcmCommand::Kind::Subscribe;
                commands.append(text, socketcand::FormatBcmCommand(text, command));
            }
            command.kind = socketcand::BcmCommand::Kind::Add;
            command.intervalMicros = intervalMicros;
            commands.append(text, socketcand::FormatBcmCommand(text, command));
        }
        client.write(commands);
        // running falls only when a job reaches its count; with count 0 the loop ends only on an
        // error or a closed connection.
        std::size_t running = jobs.size();
        int status = 0;
        while (running != 0 && status == 0) {
            const bool open = client.readBodies([&](std::string_view body) {
                const socketcand::ServerMessage message = socketcand::ParseServerMessage(body);
                using Kind = socketcand::ServerMessage::Kind;
                if (message.kind == Kind::Error) {
                    std::fprintf(stderr, "morvantis-bus: the server answered \"<%.*s>\"\n",
                                 static_cast<int>(body.size()), body.data());
                    status = kFailed;
                    return;
                }
                // Without a count, frames are not counted at all.
                if (message.kind != Kind::Frame || count == 0) {
                    return;
                }
                const auto found = sent.find(KeyOf(message.frame));
                // Frames with unknown keys, and frames of a job that already reached its count,
                // are ignored: one may still arrive after its Delete was written.
                if (found == sent.end() || found->second == count) {
                    return;
                }
                // With count 3 the third frame heard for a job writes its Delete and lowers
                // running.
                if (++found->second == count) {
                    socketcand::BcmCommand command;
                    command.frame = message.frame;
                    command.kind = socketcand::BcmCommand::Kind::Delete;
                    // Reusing `text` is sound here because the batch of Subscribe and Add commands
                    // was already written.
                    client.write(
                        std::string_view(text, socketcand::FormatBcmCommand(text, command)));
                    --running;
                }
            });
            if (!open) {
                return Failed("the server closed the connection");
            }
        }
        // 0 once every job reached its count, or kFailed after an error message.
        return status;
    } catch (const std::exception& error) {
        return Failed(error);
    }
}

int Stat(const std::string& connect, const std::string& bus, std::uint32_t bitrate,
         std::int64_t intervalMicros, std::uint64_t count)
{
    try {
        asio::io_context io;
        Client client(io, connect, bus, Client::Mode::Control);
        char text[32];
        // The interval is cut to whole milliseconds: 1500 us gives 1 ms.
        const auto millis = static_cast<std::uint32_t>(intervalMicros / 1000);
        client.write(std::string_view(text, socketcand::FormatStatistics(text, millis)));
        using Clock = std::chrono::steady_clock;
        std::optional<socketcand::Statistics> last;
        Clock::time_point lastAt;
        std::uint64_t printed = 0;
        // The label carries the bitrate when one is given, e.g. "can0@500000".
        const std::string name = bitrate == 0 ? bus : bus + "@" + std::to_string(bitrate);
        int status = 0;
        while ((count == 0 || printed < count) && status == 0) {
            const bool open = client.readBodies([&](std::string_view body) {
                if (socketcand::ParseServerMessage(body).kind ==
                    socketcand::ServerMessage::Kind::Error) {
                    std::fprintf(stderr, "morvantis-bus: the server answered \"<%.*s>\"\n",
                                 static_cast<int>(body.size()), body.data());
                    status = kFailed;
                    return;
                }
                socketcand::Statistics now;
                // Bodies that are not statistics are skipped, as are reports past the count within
                // the same read.
                if (!socketcand::ParseStat(body, now) || (count != 0 && printed == count)) {
                    return;
                }
                const Clock::time_point at = Clock::now();
                // The first report only sets the baseline; rates need two, so printing count lines
                // takes count + 1 reports.
                if (last) {
                    const double seconds = std::chrono::duration<double>(at - lastAt).count();
                    const double frames = static_cast<double>(now.rxFrames - last->rxFrames);
                    const double bytes = static_cast<double>(now.rxBytes - last->rxBytes);
                    // As canbusload counts without stuff bits: 47 bits of a
                    // standard frame's frame, 8 per data byte.
                    const double bits = (frames * 47 + bytes * 8) / seconds;
                    std::printf(" %-22s %8.0f frames/s %10.0f bit/s", name.c_str(),
                                frames / seconds, bits);
                    if (bitrate != 0) {
                        // At 500000 bit/s that is 22.2%; each of the 20 cells of the bar stands
                        // for 5%, so it shows four X.
                        const double load = 100 * bits / bitrate;
                        char bar[21] = {};
                        for (int i = 0; i < 20; ++i) {
                            bar[i] = load >= 5 * (i + 1) ? 'X' : '.';
                        }
                        std::printf(" %3.0f%% |%s|", load, bar);
                    }
                    std::printf("\n");
                    ++printed;
                }
                last = now;
                lastAt = at;
            });
            // Output is checked before the connection, so a closed output takes precedence over a
            // closed connection.
            if (!OutputTaken()) {
                return OutputGone();
            }
            if (!open) {
                return Failed("the server closed the connection");
            }
        }
        return status;
    } catch (const std::exception& error) {
        return Failed(error);
    }
}

} // namespace bus::tools
