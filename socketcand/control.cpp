/*
 * Parses control-mode command bodies into ControlCommand, and reads and writes the stat counters
 * message and the statistics request. ParseControlCommand checks the first word and returns as
 * soon as the kind is settled. ParseStat fills a local copy and touches the caller's Statistics
 * only when every field has parsed.
 */
#include "socketcand/control.h"

#include "notation/can_text.h"

#include <charconv>

namespace socketcand {

ControlCommand ParseControlCommand(std::string_view body)
{
    ControlCommand command;
    std::string_view words[3];
    const std::size_t count = SplitWords(body, words, std::size(words));
    if (count != 0 && words[0] == "nodes") {
        if (count != 1) {
            command.error = "nodes takes nothing";
            return command;
        }
        command.kind = ControlCommand::Kind::Nodes;
        return command;
    }
    if (count != 0 && words[0] == "fault") {
        // Skips past the word "fault" and hands the rest of the body to ParseFaultCommand, which
        // splits it itself, because a fault command can have more words than the three slots here
        // hold.
        const std::size_t after = static_cast<std::size_t>(words[0].data() - body.data()) + 5;
        command.error = ParseFaultCommand(body.substr(after), command.fault);
        if (command.error == nullptr) {
            command.kind = ControlCommand::Kind::Fault;
        }
        return command;
    }
    if (count == 0 || words[0] != "statistics") {
        command.kind = ControlCommand::Kind::Other;
        return command;
    }
    // Takes exactly one argument, a decimal no greater than kMaxStatisticsMillis. 0 is accepted
    // and stops the reports.
    if (count != 2 || !ParseDecimal(words[1], kMaxStatisticsMillis, command.millis)) {
        command.error = "statistics takes milliseconds, 0 to 86400000";
        return command;
    }
    command.kind = ControlCommand::Kind::Statistics;
    return command;
}

bool ParseStat(std::string_view body, Statistics& statistics)
{
    std::string_view words[6];
    // Takes exactly five words: "stat", then rx bytes, rx frames, tx bytes and tx frames, in the
    // order of fields below.
    if (SplitWords(body, words, std::size(words)) != 5 || words[0] != "stat") {
        return false;
    }
    Statistics read;
    std::uint64_t* const fields[] = {&read.rxBytes, &read.rxFrames, &read.txBytes, &read.txFrames};
    for (std::size_t i = 0; i < std::size(fields); ++i) {
        if (!ParseDecimal(words[1 + i], *fields[i])) {
            return false;
        }
    }
    statistics = read;
    return true;
}

std::size_t FormatStat(char* out, const Statistics& statistics)
{
    char* p = WriteText(out, "< stat");
    for (const std::uint64_t field :
         {statistics.rxBytes, statistics.rxFrames, statistics.txBytes, statistics.txFrames}) {
        *p++ = ' ';
        // Twenty characters hold the largest 64-bit value, which is how kMaxFormattedStat counts
        // each field: a space plus 20 digits.
        p = std::to_chars(p, p + 20, field).ptr;
    }
    p = WriteText(p, " >");
    return static_cast<std::size_t>(p - out);
}

std::size_t FormatStatistics(char* out, std::uint32_t millis)
{
    char* p = WriteText(out, "< statistics ");
    // A 32-bit value has at most ten digits.
    p = std::to_chars(p, p + 10, millis).ptr;
    p = WriteText(p, " >");
    return static_cast<std::size_t>(p - out);
}

} // namespace socketcand
