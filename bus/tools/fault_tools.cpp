// The tools of this daemon's control-mode extensions: nodes and fault.
#include "bus/tools/client.h"
#include "bus/tools/tools.h"
#include "socketcand/control.h"
#include "socketcand/faults.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace bus::tools {
namespace {

// Reports the server's refusal of `request`; returns kFailed.
int Refused(std::string_view request, std::string_view body)
{
    // The hint about a server without the extensions is added only when the body splits into
    // exactly three words whose second and third are "unknown" and "command"; any other refusal is
    // printed as it came.
    const socketcand::Words<3> words = socketcand::SplitWords<3>(body);
    // What a socketcand without the extensions answers.
    const bool unknown =
        words.count == 3 && words.items[1] == "unknown" && words.items[2] == "command";
    // Bodies and requests are string_views with no terminator, so each is printed through %.*s
    // with its size cast to int.
    std::fprintf(stderr, "morvantis-bus: the server answered \"<%.*s>\" to \"%.*s\"%s\n",
                 static_cast<int>(body.size()), body.data(), static_cast<int>(request.size()),
                 request.data(),
                 unknown ? ": it is no morvantis-bus daemon, or one without this extension" : "");
    // Returning kFailed lets Answer store the result directly as its status.
    return kFailed;
}

// Reads the server's messages until its answer to a request just written:
// onBody(body) for each before it; the status, 0 for "< ok >".
template <class OnBody> int Answer(Client& client, std::string_view request, OnBody&& onBody)
{
    // An empty status means the answer has not come yet; each pass of the loop handles one socket
    // read, however many messages it carries.
    std::optional<int> status;
    while (!status) {
        const bool open = client.readBodies([&](std::string_view body) {
            // A single read can hold messages after the answer; once the status is set they are
            // skipped, so onBody never sees anything that follows "< ok >" or an error.
            if (status) {
                return;
            }
            const socketcand::ServerMessage message = socketcand::ParseServerMessage(body);
            if (message.kind == socketcand::ServerMessage::Kind::Ok) {
                status = 0;
            } else if (message.kind == socketcand::ServerMessage::Kind::Error) {
                status = Refused(request, body);
            } else if (!onBody(body)) {
                std::fprintf(stderr, "morvantis-bus: unexpected answer \"<%.*s>\" to \"%.*s\"\n",
                             static_cast<int>(body.size()), body.data(),
                             static_cast<int>(request.size()), request.data());
                status = kFailed;
            }
        });
        if (!open) {
            // The stream ending before any answer is a failure, even after onBody accepted some
            // bodies.
            return Failed("the server closed the connection");
        }
    }
    return *status;
}

std::string Number(std::uint64_t value)
{
    return std::to_string(value);
}

std::string Bitrate(std::uint32_t bitrate)
{
    // A bitrate of 0 prints as "-"; 500000 prints as "500000".
    return bitrate == 0 ? "-" : Number(bitrate);
}

std::string Flags(const socketcand::NodeReport& node)
{
    // Set flags are joined with commas in table order, so listen-only and other-bitrate give
    // "listen-only,other-bitrate"; with none set the cell is "-".
    std::string flags;
    const std::pair<bool, const char*> all[] = {{node.listenOnly, "listen-only"},
                                                {node.disconnected, "disconnected"},
                                                {node.otherBitrate, "other-bitrate"}};
    for (const auto& [set, name] : all) {
        if (set) {
            flags += flags.empty() ? "" : ",";
            flags += name;
        }
    }
    return flags.empty() ? "-" : flags;
}

// Prints rows as columns, each as wide as its widest cell: numbers to the
// right, words to the left, the last column unpadded.
void PrintTable(const std::vector<std::vector<std::string>>& rows, const std::vector<bool>& right)
{
    // There is one width per entry of `right`, so no row may have more cells than `right` has
    // entries; Nodes passes eleven of each.
    std::vector<std::size_t> widths(right.size(), 0);
    for (const std::vector<std::string>& row : rows) {
        for (std::size_t i = 0; i < row.size(); ++i) {
            widths[i] = std::max(widths[i], row[i].size());
        }
    }
    for (const std::vector<std::string>& row : rows) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            // Never negative, since widths[i] is the largest size over every row, this one
            // included.
            const std::size_t pad = widths[i] - row[i].size();
            const bool last = i + 1 == row.size();
            line += i == 0 ? "" : "  ";
            // With a width of 4, a right-aligned "12" becomes "  12" and a left-aligned "ok"
            // becomes "ok  ", unless it is the last cell, which stays "ok".
            line += right[i] ? std::string(pad, ' ') + row[i]
                             : row[i] + (last ? "" : std::string(pad, ' '));
        }
        std::printf("%s\n", line.c_str());
    }
}

} // namespace

int Nodes(const std::string& connect, const std::string& bus)
{
    try {
        asio::io_context io;
        // Control mode and listen-only, so this node does not acknowledge frames while it lists
        // the others.
        Client client(io, connect, bus, Client::Mode::Control, true);
        // The request is written before Answer starts reading, and the same text names it in any
        // error message.
        client.write(socketcand::kNodes);
        std::optional<socketcand::BusReport> busReport;
        std::vector<std::vector<std::string>> rows{{"NODE", "PEER", "MODE", "BITRATE", "STATE",
                                                    "TEC", "REC", "SENT", "RECEIVED", "DROPS",
                                                    "FLAGS"}};
        const int status = Answer(client, socketcand::kNodes, [&](std::string_view body) {
            socketcand::BusReport read;
            // Only the first body that parses as a bus report is taken as the bus line; after that
            // every body must parse as a node report.
            if (!busReport && socketcand::ParseBusReport(body, read)) {
                busReport = read;
                return true;
            }
            socketcand::NodeReport node;
            // A node report before the bus report, or a body that is neither, is refused and ends
            // the listing as an unexpected answer.
            if (!busReport || !socketcand::ParseNodeReport(body, node)) {
                return false;
            }
            rows.push_back({Number(node.number), std::string(node.peer),
                            std::string(socketcand::NodeModeName(node.mode)), Bitrate(node.bitrate),
                            std::string(socketcand::NodeStateName(node.state)), Number(node.tec),
                            Number(node.rec), Number(node.sent), Number(node.received),
                            Number(node.drops), Flags(node)});
            return true;
        });
        if (status != 0) {
            return status;
        }
        // Even "< ok >" fails when no bus report came before it, since the summary line needs one.
        if (!busReport) {
            return Failed("the server listed no bus before its \"< ok >\"");
        }
        std::printf("%s: bitrate %s, %llu frames, %llu error frames, busy %llu us\n", bus.c_str(),
                    Bitrate(busReport->bitrate).c_str(),
                    static_cast<unsigned long long>(busReport->frames),
                    static_cast<unsigned long long>(busReport->errors),
                    static_cast<unsigned long long>(busReport->busyMicros));
        // The eleven flags match the heading: numbers right-aligned; peer, mode, state and flags
        // left-aligned.
        PrintTable(rows, {true, false, false, true, false, true, true, true, true, true, false});
        std::fflush(stdout);
        return 0;
    } catch (const std::exception& error) {
        // Exceptions from the Client constructor (address, connection, opening, listen-only
        // declaration) end up here.
        return Failed(error);
    }
}

int Fault(const std::string& connect, const std::string& bus, const std::vector<std::string>& words,
          std::uint32_t forMillis)
{
    // The words are joined with single spaces, so the parser sees the same text whether it came as
    // one argument or several.
    std::string text;
    for (const std::string& word : words) {
        text += text.empty() ? "" : " ";
        text += word;
    }
    socketcand::FaultCommand command;
    const char* bad = socketcand::ParseFaultCommand(text, command);
    using Kind = socketcand::FaultCommand::Kind;
    // --for is checked only when the text itself parsed; its value replaces the command's
    // duration.
    if (bad == nullptr && forMillis != 0) {
        if (command.kind != Kind::Rate && command.kind != Kind::Short &&
            command.kind != Kind::Disconnect) {
            // --for is refused on any kind other than rate, short and disconnect.
            bad = "--for goes with rate, short and disconnect";
        } else if (command.millis != 0) {
            // A command whose text already carries a non-zero duration is refused as well.
            bad = "the duration is given twice";
        }
        command.millis = forMillis;
    }
    // Bad input is reported before any connection is made, so nothing reaches the server.
    if (bad != nullptr) {
        std::fprintf(stderr, "morvantis-bus: bad fault \"%s\": %s; nothing sent\n", text.c_str(),
                     bad);
        return kBadInput;
    }
    try {
        asio::io_context io;
        Client client(io, connect, bus, Client::Mode::Control, true);
        char request[socketcand::kMaxFormattedFault];
        // FormatFaultCommand returns the length it wrote into `request`; the view covers just
        // those characters.
        const std::string_view written(request, socketcand::FormatFaultCommand(request, command));
        client.write(written);
        // The callback refuses every body, so only "< ok >" or an error may answer the fault.
        return Answer(client, written, [](std::string_view) { return false; });
    } catch (const std::exception& error) {
        return Failed(error);
    }
}

} // namespace bus::tools
