/*
 * Reads and writes the daemon's fault commands and its bus and node reports. ParseFaultCommand
 * resets the command, takes its kind from the first word and fills only the fields that kind uses;
 * it returns null on success or a fixed message on failure. FormatFaultCommand writes the same
 * fields back, so a parsed command formats to an equivalent text. The report formatters and
 * parsers share the name tables and the "-" spellings for no bitrate and no flags. Each parser
 * fills a local report and copies it to the caller's only when every word has parsed.
 */
#include "socketcand/faults.h"

#include "notation/can_text.h"
#include "socketcand/protocol.h"

#include <climits>
#include <utility>

namespace socketcand {
namespace {

constexpr const char* kKinds = "a fault is rate, seed, short, disconnect, busoff, restart or clear";
constexpr const char* kBadPercent =
    "the error rate is a percentage, 0 to 100 with up to 4 decimals";
constexpr const char* kBadMillis = "a fault lasts 1 to 3600000 milliseconds";
constexpr const char* kBadNode = "a node is its number, in decimal";
constexpr const char* kBadNodeOrAll = "a node is its number, in decimal, or all";

// Up to 10^4 parts per million in a percent: the text's 4 decimals.
constexpr std::uint32_t kPpmPerPercent = 10000;

// Empty text does not count as digits, so ParsePercent refuses "12." and ".5".
bool IsDigits(std::string_view text)
{
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return !text.empty();
}

// "12.5" -> 125000: whole percent and up to 4 decimals, no sign, no
// exponent, so that the number typed is exactly the one kept.
bool ParsePercent(std::string_view text, std::uint32_t& ppm)
{
    const std::size_t dot = text.find('.');
    const std::string_view whole = text.substr(0, dot);
    const std::string_view decimals =
        dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    // At most three whole digits keep the value within 32 bits before the kMaxErrorRatePpm check:
    // 999 percent is 9990000.
    if (!IsDigits(whole) || whole.size() > 3 ||
        (dot != std::string_view::npos && (!IsDigits(decimals) || decimals.size() > 4))) {
        return false;
    }
    std::uint32_t value = 0;
    for (const char c : whole) {
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    value *= kPpmPerPercent;
    // Each decimal weighs a tenth of the one before it: "12.5" gives 12 * 10000, then 5 * 1000, so
    // 125000.
    std::uint32_t scale = kPpmPerPercent / 10;
    for (const char c : decimals) {
        value += static_cast<std::uint32_t>(c - '0') * scale;
        scale /= 10;
    }
    if (value > kMaxErrorRatePpm) {
        return false;
    }
    ppm = value;
    return true;
}

bool ParseMillis(std::string_view text, std::uint32_t& millis)
{
    // Zero is refused, so a stored 0 can only mean that no duration was given, which
    // FormatFaultCommand leaves out.
    return ParseDecimal(text, kMaxFaultMillis, millis) && millis != 0;
}

// NODE or, where `all` is taken, "all".
const char* ParseNode(std::string_view text, bool all, FaultCommand& command)
{
    // "all" is taken only where the command allows it. Otherwise it fails as a number, and the
    // message says whether all would have been accepted.
    if (all && text == "all") {
        command.allNodes = true;
        return nullptr;
    }
    if (!ParseDecimal(text, UINT32_MAX, command.node)) {
        return all ? kBadNodeOrAll : kBadNode;
    }
    return nullptr;
}

// Each writes at `p` and returns the end.
char* WritePercent(char* p, std::uint32_t ppm)
{
    // Writes the whole percent, then the decimals with trailing zeros dropped and inner zeros
    // kept: 125000 writes "12.5", 100005 writes "10.0005", and 50000 writes "5".
    p = notation::WriteDecimal(p, ppm / kPpmPerPercent);
    std::uint32_t decimals = ppm % kPpmPerPercent;
    if (decimals != 0) {
        *p++ = '.';
        for (std::uint32_t scale = kPpmPerPercent / 10; decimals != 0; scale /= 10) {
            *p++ = static_cast<char>('0' + decimals / scale);
            decimals %= scale;
        }
    }
    return p;
}

char* WriteBitrate(char* p, std::uint32_t bitrate)
{
    // Bitrate 0 is spelled "-". ParseBitrate reads "-" back as 0 and refuses a literal "0", so
    // each value has one spelling.
    if (bitrate == 0) {
        *p++ = '-';
        return p;
    }
    return notation::WriteDecimal(p, bitrate);
}

bool ParseBitrate(std::string_view text, std::uint32_t& bitrate)
{
    if (text == "-") {
        bitrate = 0;
        return true;
    }
    return ParseDecimal(text, UINT32_MAX, bitrate) && bitrate != 0;
}

constexpr std::string_view kModeNames[] = {"none", "raw", "bcm", "control", "isotp"};
constexpr std::string_view kStateNames[] = {"active", "warning", "passive", "bus-off"};
constexpr std::string_view kListenOnly = "listen-only";
constexpr std::string_view kDisconnected = "disconnected";
constexpr std::string_view kOtherBitrate = "other-bitrate";

// The name's position in the table becomes the enum value, so the table's order must follow the
// enum's.
template <class Enum, std::size_t N>
bool ParseName(std::string_view text, const std::string_view (&names)[N], Enum& value)
{
    for (std::size_t i = 0; i < N; ++i) {
        if (text == names[i]) {
            value = static_cast<Enum>(i);
            return true;
        }
    }
    return false;
}

bool ParseFlags(std::string_view text, NodeReport& report)
{
    if (text == "-") {
        return true;
    }
    // Walks the comma-separated list. An unknown or empty name ("a,,b", a trailing comma) fails,
    // and so does a flag given twice. The flags are read in any order, though FormatNodeReport
    // writes them in table order.
    for (;;) {
        const std::size_t comma = text.find(',');
        const std::string_view flag = text.substr(0, comma);
        bool* const field = flag == kListenOnly     ? &report.listenOnly
                            : flag == kDisconnected ? &report.disconnected
                            : flag == kOtherBitrate ? &report.otherBitrate
                                                    : nullptr;
        if (field == nullptr || *field) {
            return false;
        }
        *field = true;
        if (comma == std::string_view::npos) {
            return true;
        }
        text = text.substr(comma + 1);
    }
}

} // namespace

const char* ParseFaultCommand(std::string_view body, FaultCommand& command)
{
    const Words<4> w = SplitWords<4>(body);
    command = FaultCommand{};
    if (w.count == 0) {
        return kKinds;
    }
    const std::string_view kind = w.items[0];
    // The words after the kind that it takes: at least, at most.
    const auto takes = [&](std::size_t least, std::size_t most) {
        return w.count - 1 >= least && w.count - 1 <= most;
    };
    if (kind == "rate") {
        // The kind is stored before its arguments are checked, so after a failure command.kind
        // still names the kind that was attempted.
        command.kind = FaultCommand::Kind::Rate;
        if (!takes(1, 2)) {
            return "rate takes a percentage and, optionally, milliseconds";
        }
        if (!ParsePercent(w.items[1], command.ppm)) {
            return kBadPercent;
        }
        return w.count == 3 && !ParseMillis(w.items[2], command.millis) ? kBadMillis : nullptr;
    }
    if (kind == "seed") {
        command.kind = FaultCommand::Kind::Seed;
        // At most 20 digits, as many as the largest 64-bit value has.
        return takes(1, 1) && w.items[1].size() <= 20 && ParseDecimal(w.items[1], command.seed)
                   ? nullptr
                   : "seed takes a decimal number, 0 to 18446744073709551615";
    }
    if (kind == "short") {
        command.kind = FaultCommand::Kind::Short;
        if (!takes(0, 1)) {
            return "short takes nothing or milliseconds";
        }
        return w.count == 2 && !ParseMillis(w.items[1], command.millis) ? kBadMillis : nullptr;
    }
    if (kind == "disconnect") {
        command.kind = FaultCommand::Kind::Disconnect;
        if (!takes(1, 2)) {
            return "disconnect takes a node and, optionally, milliseconds";
        }
        if (const char* error = ParseNode(w.items[1], false, command)) {
            return error;
        }
        return w.count == 3 && !ParseMillis(w.items[2], command.millis) ? kBadMillis : nullptr;
    }
    if (kind == "busoff" || kind == "restart") {
        command.kind = kind == "busoff" ? FaultCommand::Kind::BusOff : FaultCommand::Kind::Restart;
        if (!takes(1, 1)) {
            return kind == "busoff" ? "busoff takes a node or all" : "restart takes a node or all";
        }
        return ParseNode(w.items[1], true, command);
    }
    if (kind == "clear") {
        const std::string_view what = w.count >= 2 ? w.items[1] : std::string_view();
        // "clear disconnect" needs exactly one node after it; without one, it falls through to the
        // general clear message.
        if (what == "disconnect" && takes(2, 2)) {
            command.kind = FaultCommand::Kind::ClearDisconnect;
            return ParseNode(w.items[2], false, command);
        }
        using Kind = FaultCommand::Kind;
        // The kind is chosen before validation, so an unknown word such as in "clear foo" is
        // reported as an error with the kind left as ClearAll.
        command.kind = what == "rate"    ? Kind::ClearRate
                       : what == "short" ? Kind::ClearShort
                                         : Kind::ClearAll;
        if (!takes(1, 1) || (what != "rate" && what != "short" && what != "all")) {
            return "clear takes rate, short, all, or disconnect and a node";
        }
        return nullptr;
    }
    return kKinds;
}

std::size_t FormatFaultCommand(char* out, const FaultCommand& command)
{
    using Kind = FaultCommand::Kind;
    char* p = WriteText(out, "< fault ");
    // Writes "all" or the number. Only busoff and restart use it, since disconnect and clear
    // disconnect write a node number directly.
    const auto writeNode = [&] {
        p = command.allNodes ? WriteText(p, "all") : notation::WriteDecimal(p, command.node);
    };
    // A duration of 0 means none was given and is left out, matching the optional word that
    // ParseFaultCommand reads.
    const auto writeMillis = [&] {
        if (command.millis != 0) {
            *p++ = ' ';
            p = notation::WriteDecimal(p, command.millis);
        }
    };
    switch (command.kind) {
    case Kind::Rate:
        p = WritePercent(WriteText(p, "rate "), command.ppm);
        writeMillis();
        break;
    case Kind::Seed:
        p = notation::WriteDecimal(WriteText(p, "seed "), command.seed);
        break;
    case Kind::Short:
        p = WriteText(p, "short");
        writeMillis();
        break;
    case Kind::Disconnect:
        p = notation::WriteDecimal(WriteText(p, "disconnect "), command.node);
        writeMillis();
        break;
    case Kind::BusOff:
        p = WriteText(p, "busoff ");
        writeNode();
        break;
    case Kind::Restart:
        p = WriteText(p, "restart ");
        writeNode();
        break;
    case Kind::ClearRate:
        p = WriteText(p, "clear rate");
        break;
    case Kind::ClearShort:
        p = WriteText(p, "clear short");
        break;
    case Kind::ClearAll:
        p = WriteText(p, "clear all");
        break;
    case Kind::ClearDisconnect:
        p = notation::WriteDecimal(WriteText(p, "clear disconnect "), command.node);
        break;
    }
    p = WriteText(p, " >");
    return static_cast<std::size_t>(p - out);
}

std::size_t FormatBusReport(char* out, const BusReport& report)
{
    // Writes "< bus BITRATE FRAMES ERRORS BUSY_MICROS >", the five words that ParseBusReport reads
    // back.
    char* p = WriteBitrate(WriteText(out, "< bus "), report.bitrate);
    for (const std::uint64_t field : {report.frames, report.errors, report.busyMicros}) {
        *p++ = ' ';
        p = notation::WriteDecimal(p, field);
    }
    p = WriteText(p, " >");
    return static_cast<std::size_t>(p - out);
}

std::size_t FormatNodeReport(char* out, const NodeReport& report)
{
    char* p = notation::WriteDecimal(WriteText(out, "< node "), report.number);
    *p++ = ' ';
    // A peer that is not a single word within kMaxPeer is written as "-", so the report keeps its
    // twelve words.
    p = WriteText(p, IsWord(report.peer, kMaxPeer) ? report.peer : "-");
    *p++ = ' ';
    p = WriteText(p, NodeModeName(report.mode));
    *p++ = ' ';
    p = WriteBitrate(p, report.bitrate);
    *p++ = ' ';
    p = WriteText(p, NodeStateName(report.state));
    // TEC and REC are widened to 64 bits so that one list can hold them together with sent,
    // received and drops.
    for (const std::uint64_t field : {std::uint64_t{report.tec}, std::uint64_t{report.rec},
                                      report.sent, report.received, report.drops}) {
        *p++ = ' ';
        p = notation::WriteDecimal(p, field);
    }
    *p++ = ' ';
    // start marks where the flags begin. Commas go only between names, and if no flag is set a
    // single "-" stands in, as in "listen-only,disconnected" or "-".
    const char* const start = p;
    const std::pair<bool, std::string_view> flags[] = {{report.listenOnly, kListenOnly},
                                                       {report.disconnected, kDisconnected},
                                                       {report.otherBitrate, kOtherBitrate}};
    for (const auto& [set, name] : flags) {
        if (set) {
            if (p != start) {
                *p++ = ',';
            }
            p = WriteText(p, name);
        }
    }
    if (p == start) {
        *p++ = '-';
    }
    p = WriteText(p, " >");
    return static_cast<std::size_t>(p - out);
}

bool ParseBusReport(std::string_view body, BusReport& report)
{
    const Words<5> w = SplitWords<5>(body);
    BusReport read;
    // Exactly five words. The caller's report is untouched unless every word parses.
    if (w.count != 5 || w.items[0] != "bus" || !ParseBitrate(w.items[1], read.bitrate) ||
        !ParseDecimal(w.items[2], read.frames) || !ParseDecimal(w.items[3], read.errors) ||
        !ParseDecimal(w.items[4], read.busyMicros)) {
        return false;
    }
    report = read;
    return true;
}

bool ParseNodeReport(std::string_view body, NodeReport& report)
{
    const Words<12> w = SplitWords<12>(body);
    NodeReport read;
    // Twelve words, in the order FormatNodeReport writes them: node, number, peer, mode, bitrate,
    // state, tec, rec, sent, received, drops and flags.
    if (w.count != 12 || w.items[0] != "node" ||
        !ParseDecimal(w.items[1], UINT32_MAX, read.number) || !IsWord(w.items[2], kMaxPeer) ||
        !ParseName(w.items[3], kModeNames, read.mode) || !ParseBitrate(w.items[4], read.bitrate) ||
        !ParseName(w.items[5], kStateNames, read.state) ||
        !ParseDecimal(w.items[6], UINT32_MAX, read.tec) ||
        !ParseDecimal(w.items[7], UINT32_MAX, read.rec) || !ParseDecimal(w.items[8], read.sent) ||
        !ParseDecimal(w.items[9], read.received) || !ParseDecimal(w.items[10], read.drops) ||
        !ParseFlags(w.items[11], read)) {
        return false;
    }
    read.peer = w.items[2];
    report = read;
    return true;
}

std::string_view NodeModeName(NodeMode mode)
{
    // mode must be one of the five entries in kModeNames, since the enum value indexes the table
    // directly.
    return kModeNames[static_cast<std::size_t>(mode)];
}

std::string_view NodeStateName(NodeState state)
{
    // Likewise, state must be one of the four entries in kStateNames.
    return kStateNames[static_cast<std::size_t>(state)];
}

} // namespace socketcand
