// morvantis-bus: a virtual CAN bus daemon speaking the socketcand protocol,
// and can-utils style client tools for it (or for a real socketcand).
#include "bus/daemon.h"
#include "bus/log.h"
#include "bus/platform.h"
#include "bus/tools/tools.h"
#include "socketcand/protocol.h"

#include <CLI/CLI.hpp>

#include <charconv>
#include <cstdio>
#include <map>
#include <memory>

namespace {

// Loopback by default: the daemon's --listen and every tool's --connect.
constexpr char kDefaultAddress[] = "127.0.0.1:29536";

// Splits at the last colon so an IPv6 address keeps its own colons, then strips brackets; e.g.
// "[::1]:29536" gives ::1 and port 29536. Port 0 passes through to the daemon.
asio::ip::tcp::endpoint ParseListen(const std::string& text)
{
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
        throw CLI::ValidationError("--listen", "takes ADDR:PORT");
    }
    std::string address = text.substr(0, colon);
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
        address = address.substr(1, address.size() - 2);
    }
    std::error_code error;
    const asio::ip::address ip = asio::ip::make_address(address, error);
    unsigned long port = 0;
    try {
        std::size_t used = 0;
        port = std::stoul(text.substr(colon + 1), &used);
        if (used != text.size() - colon - 1) {
            port = 65536;
        }
    } catch (const std::exception&) {
        port = 65536;
    }
    // make_address reports a bad address through error instead of throwing, so both faults of the
    // text end in the same ValidationError.
    if (error || port > 65535) {
        throw CLI::ValidationError("--listen", "\"" + text + "\" is not ADDR:PORT");
    }
    return {ip, static_cast<unsigned short>(port)};
}

// Filled by the serve subcommand's options before Serve runs.
struct ServeOptions {
    std::string listen = kDefaultAddress;
    std::string log;
    std::uint32_t bitrate = 0;
    bus::Limits limits;
    bus::FaultPolicy faults;
};

int Serve(const ServeOptions& options)
{
    // Concurrency hint 1: all work runs on the one thread that calls run().
    asio::io_context io(1);
    std::unique_ptr<bus::Log> log;
    // Without --log the daemon gets a null log. The Log constructor throws std::system_error when
    // the file cannot be opened, which main turns into exit status 1.
    if (!options.log.empty()) {
        log = std::make_unique<bus::Log>(options.log);
    }
    bus::Daemon daemon(io, ParseListen(options.listen), options.limits, options.bitrate,
                       options.faults, log.get());
    // Read back from the daemon so that with port 0 the port actually bound is printed; IPv6 is
    // bracketed as ADDR:PORT text expects.
    const asio::ip::tcp::endpoint endpoint = daemon.endpoint();
    const std::string address = endpoint.address().to_string();
    std::printf("listening on %s:%u\n",
                endpoint.address().is_v6() ? ("[" + address + "]").c_str() : address.c_str(),
                static_cast<unsigned>(endpoint.port()));
    // Flushed at once so a program reading stdout through a pipe sees the address before the
    // daemon settles into run().
    std::fflush(stdout);

    // The stop request stops the daemon and then the io_context so run() returns. The summary
    // request prints the counters and keeps serving.
    const bus::ServeRequests requests(
        io,
        [&] {
            daemon.stop();
            io.stop();
        },
        [&] { std::fputs(daemon.summary().c_str(), stderr); });
    // Blocks until io.stop(); the summary is then printed once more on the way out.
    io.run();
    std::fputs(daemon.summary().c_str(), stderr);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    bus::PrepareStandardStreams();
    CLI::App app{"morvantis-bus: virtual CAN buses over the socketcand protocol, and tools"};
    // Exactly one subcommand is required, so exactly one of the dispatch branches below is taken.
    app.require_subcommand(1);

    ServeOptions serveOptions;
    CLI::App* serveCommand = app.add_subcommand("serve", "run the bus daemon");
    serveCommand
        ->add_option("--listen", serveOptions.listen,
                     "ADDR:PORT to listen on; port 0 takes a free one")
        ->capture_default_str();
    // The range is checked only when --bitrate is given; otherwise the field keeps 0.
    serveCommand
        ->add_option("--bitrate", serveOptions.bitrate,
                     "carry frames no faster than a real bus at BPS bit/s")
        ->check(CLI::Range(1u, 10000000u));
    serveCommand->add_option("--log", serveOptions.log, "write every frame as candump -L lines");
    serveCommand
        ->add_option("--max-line", serveOptions.limits.maxLine, "longest client message, in bytes")
        ->check(CLI::Range(16, 1024))
        ->capture_default_str();
    serveCommand
        ->add_option("--max-connections", serveOptions.limits.maxConnections, "connections at once")
        ->check(CLI::Range(1, 100000))
        ->capture_default_str();
    serveCommand->add_option("--queue", serveOptions.limits.queue, "each node's queue, in frames")
        ->check(CLI::Range(2, 1 << 24))
        ->capture_default_str();
    serveCommand->add_option("--max-buses", serveOptions.limits.maxBuses, "buses at most")
        ->check(CLI::Range(1, 100000))
        ->capture_default_str();
    // A leading "0x" or "0X" is dropped only when digits follow, so "0x" alone reaches from_chars
    // and fails at 'x'. E.g. "0x1F" reads 0x1F. Empty text, trailing characters, an overflowing
    // uint32 and any value above kErrorMaskAll are all refused.
    serveCommand
        ->add_option_function<std::string>(
            "--error-mask",
            [&](const std::string& text) {
                // As socketcand's -e reads it, with or without 0x.
                std::string_view digits = text;
                if (digits.size() > 2 && digits[0] == '0' &&
                    (digits[1] == 'x' || digits[1] == 'X')) {
                    digits.remove_prefix(2);
                }
                std::uint32_t mask = 0;
                const auto [end, error] =
                    std::from_chars(digits.data(), digits.data() + digits.size(), mask, 16);
                if (digits.empty() || error != std::errc() ||
                    end != digits.data() + digits.size() || mask > socketcand::kErrorMaskAll) {
                    throw CLI::ValidationError("--error-mask",
                                               "\"" + text + "\" is not hex 0 to 1FFFFFFF");
                }
                serveOptions.faults.errorMask = mask;
            },
            "every connection's error frames (hex class bits, as socketcand's -e) until it asks "
            "otherwise")
        ->type_name("MASK");
    // The flag's count is ignored: given once or more, faults are off.
    serveCommand->add_flag_function(
        "--no-faults", [&](std::int64_t) { serveOptions.faults.enabled = false; },
        "refuse every fault a client asks for");
    serveCommand
        ->add_option_function<std::string>(
            "--restart",
            [&](const std::string& text) {
                // IsMember below limits the text to auto and request, so any value but "request"
                // means auto.
                serveOptions.faults.restartOnRequest = text == "request";
            },
            "a bus-off node recovers by itself (auto) or when a client restarts it (request)")
        ->check(CLI::IsMember({"auto", "request"}))
        ->default_str("auto");

    // Shared by every client subcommand; only one is ever parsed, so they never conflict.
    std::string connect = kDefaultAddress;
    std::string busName;
    const auto addConnect = [&](CLI::App* command) {
        command->add_option("--connect", connect, "HOST:PORT of the daemon or a socketcand")
            ->capture_default_str();
    };
    // A name the daemon would refuse is a usage error, before connecting.
    const CLI::Validator busNameCheck(
        [](std::string& name) {
            return socketcand::IsBusName(name) ? std::string()
                                               : std::string("a bus name has 1 to 16 printable "
                                                             "characters, no spaces or angle "
                                                             "brackets");
        },
        "NAME");
    const auto addBus = [&](CLI::App* command) {
        command->add_option("BUS", busName, "bus name")->required()->check(busNameCheck);
    };

    // count serves dump -n, send --count, stat -n and, by default, gen's count stays in load; only
    // the parsed subcommand's meaning applies.
    bool logLines = false;
    std::uint64_t count = 0;
    std::vector<notation::CanFilter> filters;
    CLI::App* dumpCommand = app.add_subcommand("dump", "print the frames of a bus, as candump");
    // The positional argument carries the bus name and candump-style filters together; both are
    // split here, and the name is checked as the daemon would.
    dumpCommand
        ->add_option_function<std::string>(
            "BUS",
            [&](const std::string& text) {
                std::string error;
                const auto read = notation::ParseBusFilters(text, error);
                if (!read) {
                    throw CLI::ValidationError("BUS", error);
                }
                if (!socketcand::IsBusName(read->bus)) {
                    throw CLI::ValidationError("BUS", "bad bus name \"" + read->bus + "\"");
                }
                busName = read->bus;
                filters = read->filters;
            },
            "bus name, then candump's filters: BUS,ID:MASK,ID~MASK...")
        ->required();
    addConnect(dumpCommand);
    dumpCommand->add_flag("-L", logLines, "candump -L log lines");
    dumpCommand->add_option("-n", count, "stop after COUNT frames");
    bool errorFrames = false;
    dumpCommand->add_flag("-e", errorFrames,
                          "ask for error frames too and name them as candump -e does");

    // Durations as "100ms", "1s", "500us"; kept in microseconds.
    const std::map<std::string, double> units{{"us", 1}, {"ms", 1e3}, {"s", 1e6}};
    const auto addEvery = [&](CLI::App* command, double& micros, const char* what) {
        return command->add_option("--every", micros, what)
            ->transform(CLI::AsNumberWithUnit(units, static_cast<CLI::AsNumberWithUnit::Options>(
                                                         CLI::AsNumberWithUnit::CASE_SENSITIVE |
                                                         CLI::AsNumberWithUnit::UNIT_REQUIRED)))
            ->check(CLI::Range(1.0, 400.0 * 24 * 3600 * 1e6));
    };

    std::vector<std::string> frames;
    double everyMicros = 0;
    CLI::App* sendCommand = app.add_subcommand("send", "send frames in cansend notation");
    addBus(sendCommand);
    sendCommand->add_option("FRAME", frames, "ID#DATA, ID#R, ID#R3")->required();
    // The Option is kept so --count can require it and the dispatch can test whether --every was
    // given.
    CLI::Option* every =
        addEvery(sendCommand, everyMicros, "send each frame every INTERVAL (100ms, 1s, 500us)");
    sendCommand->add_option("--count", count, "with --every: stop after COUNT frames of each")
        ->needs(every)
        ->check(CLI::PositiveNumber);
    addConnect(sendCommand);

    // 1e6 µs: one line a second unless --every is given.
    double statMicros = 1e6;
    std::uint32_t statBitrate = 0;
    CLI::App* statCommand =
        app.add_subcommand("stat", "print the bus's load, as canbusload, from its counters");
    statCommand
        ->add_option_function<std::string>(
            "BUS",
            [&](const std::string& text) {
                // Split at the first '@': "can0@500000" gives bus can0 and bitrate 500000. Without
                // '@', substr(0, npos) takes the whole text and statBitrate stays 0.
                const std::size_t at = text.find('@');
                busName = text.substr(0, at);
                if (!socketcand::IsBusName(busName)) {
                    throw CLI::ValidationError("BUS", "bad bus name \"" + busName + "\"");
                }
                if (at != std::string::npos) {
                    const std::string rate = text.substr(at + 1);
                    std::uint32_t value = 0;
                    const auto [end, error] =
                        std::from_chars(rate.data(), rate.data() + rate.size(), value);
                    // Refuses an empty rate, trailing characters, overflow, 0 and anything above
                    // 10000000 bit/s.
                    if (rate.empty() || error != std::errc() || end != rate.data() + rate.size() ||
                        value == 0 || value > 10000000) {
                        throw CLI::ValidationError("BUS", "bad bitrate \"" + rate +
                                                              "\": 1 to 10000000 bit/s");
                    }
                    statBitrate = value;
                }
            },
            "bus name, optionally with its bitrate for the load: BUS@BITRATE")
        ->required();
    addEvery(statCommand, statMicros, "a line every INTERVAL (default 1s)");
    statCommand->add_option("-n", count, "stop after COUNT lines");
    addConnect(statCommand);

    CLI::App* nodesCommand =
        app.add_subcommand("nodes", "list a bus's nodes, their error counters and states");
    addBus(nodesCommand);
    addConnect(nodesCommand);

    // The fault kind and its arguments arrive as separate words, passed on unparsed to the tool.
    std::vector<std::string> faultWords;
    std::uint32_t faultMillis = 0;
    CLI::App* faultCommand = app.add_subcommand(
        "fault", "break a bus on purpose, or mend it: rate PERCENT, seed N, short, disconnect "
                 "NODE, busoff NODE|all, restart NODE|all, clear rate|short|all, clear disconnect "
                 "NODE");
    addBus(faultCommand);
    faultCommand->add_option("KIND", faultWords, "the fault and its arguments")->required();
    faultCommand->add_option("--for", faultMillis, "rate, short, disconnect: end after MS ms")
        ->check(CLI::Range(1u, 3600000u));
    addConnect(faultCommand);

    std::string file;
    bool fast = false;
    CLI::App* playCommand = app.add_subcommand("play", "replay a candump -L log");
    playCommand->add_option("FILE", file, "the log")->required();
    playCommand->add_flag("--fast", fast, "as fast as possible, not in the log's timing");
    // Optional: without --bus, busName stays empty when handed to Play.
    playCommand->add_option("--bus", busName, "send every frame to this bus")->check(busNameCheck);
    addConnect(playCommand);

    bus::tools::Load load;
    CLI::App* genCommand = app.add_subcommand("gen", "generate load, as cangen");
    addBus(genCommand);
    genCommand->add_option("--count", load.count, "frames to send (default: without end)");
    genCommand->add_option("--rate", load.rate, "frames per second (default: as fast as possible)")
        ->check(CLI::NonNegativeNumber);
    genCommand->add_option("--length", load.length, "data bytes")
        ->check(CLI::Range(0, 8))
        ->capture_default_str();
    genCommand->add_flag("--extended", load.extended, "29-bit identifiers");
    addConnect(genCommand);

    // One IsotpOptions serves send, recv and dump; only the parsed one's fields matter.
    bus::tools::IsotpOptions isotp;
    std::vector<std::string> pduBytes;
    CLI::App* isotpCommand =
        app.add_subcommand("isotp", "ISO-TP messages, as can-utils' isotpsend/isotprecv/isotpdump");
    isotpCommand->require_subcommand(1);
    // Each ISO-TP subcommand takes the bus, both identifiers and the address alike.
    const auto addIsotp = [&](CLI::App* command) {
        addBus(command);
        command
            ->add_option("--tx", isotp.tx,
                         "identifier this side sends with (hex; 8 digits: "
                         "extended)")
            ->required();
        command->add_option("--rx", isotp.rx, "identifier it listens to")->required();
        addConnect(command);
    };
    CLI::App* isotpSend = isotpCommand->add_subcommand(
        "send", "send a message: hex bytes as arguments, or one message per line of stdin");
    addIsotp(isotpSend);
    isotpSend->add_option("BYTES", pduBytes, "the message in hex");
    isotpSend->add_option("--padding", isotp.padding, "pad every frame to 8 bytes with XX");
    CLI::App* isotpRecv = isotpCommand->add_subcommand("recv", "print each message received");
    addIsotp(isotpRecv);
    isotpRecv->add_option("--block-size", isotp.blockSize, "block size in the flow control")
        ->check(CLI::Range(0, 255));
    isotpRecv->add_option("--stmin", isotp.stmin,
                          "STmin in the flow control, ms: 0 to 127, or 0.1 to 0.9");
    isotpRecv->add_option("--padding", isotp.padding, "pad every frame to 8 bytes with XX");
    isotpRecv->add_option("-n", isotp.count, "stop after COUNT messages");
    CLI::App* isotpDump =
        isotpCommand->add_subcommand("dump", "print and decode the frames of both identifiers");
    addIsotp(isotpDump);
    isotpDump->add_option("-n", isotp.count, "stop after COUNT frames");

    // Help and version also arrive as a ParseError with status 0. app.exit prints the message, and
    // any other status becomes exit code 2.
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        const int status = app.exit(error);
        return status == 0 ? 0 : 2;
    }
    // Only the daemon runs inside this try: a log that cannot be opened or an address that cannot
    // be bound ends with a message and status 1.
    try {
        if (serveCommand->parsed()) {
            return Serve(serveOptions);
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "morvantis-bus: %s\n", error.what());
        return 1;
    }
    if (dumpCommand->parsed()) {
        return bus::tools::Dump(connect, busName, filters, logLines, count, errorFrames);
    }
    if (sendCommand->parsed()) {
        // With --every the interval is truncated to whole microseconds and count limits frames per
        // frame text; without it each frame goes once.
        if (every->count() != 0) {
            return bus::tools::SendEvery(connect, busName, frames,
                                         static_cast<std::int64_t>(everyMicros), count);
        }
        return bus::tools::Send(connect, busName, frames);
    }
    if (isotpSend->parsed()) {
        return bus::tools::IsotpSend(connect, busName, isotp, pduBytes);
    }
    if (isotpRecv->parsed()) {
        return bus::tools::IsotpRecv(connect, busName, isotp);
    }
    if (isotpDump->parsed()) {
        return bus::tools::IsotpDump(connect, busName, isotp);
    }
    if (statCommand->parsed()) {
        return bus::tools::Stat(connect, busName, statBitrate,
                                static_cast<std::int64_t>(statMicros), count);
    }
    if (nodesCommand->parsed()) {
        return bus::tools::Nodes(connect, busName);
    }
    if (faultCommand->parsed()) {
        return bus::tools::Fault(connect, busName, faultWords, faultMillis);
    }
    if (playCommand->parsed()) {
        return bus::tools::Play(connect, file, fast, busName);
    }
    // No check is needed here: one subcommand was required and every other one has been ruled out,
    // so this is gen.
    return bus::tools::Gen(connect, busName, load);
}
