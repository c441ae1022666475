/*
 * Turns an ErrorFrame into the text that candump -e prints. The name tables are indexed by bit
 * position (classes, data[1], data[2]) or by value (data[3]). DescribeErrorFrame walks the ten
 * known class bits in order and, for four of the classes, appends their details from the data
 * bytes in braces.
 */
#include "socketcand/error_frame.h"

#include <iterator>

namespace socketcand {
namespace {

// candump's words, by bit: class, data[1], data[2]; data[3] by value.
constexpr std::string_view kClassNames[] = {"tx-timeout",
                                            "lost-arbitration",
                                            "controller-problem",
                                            "protocol-violation",
                                            "transceiver-status",
                                            "no-acknowledgement-on-tx",
                                            "bus-off",
                                            "bus-error",
                                            "restarted-after-bus-off",
                                            "error-counter-tx-rx"};
constexpr std::string_view kControllerNames[] = {
    "rx-overflow",      "tx-overflow",      "rx-error-warning",    "tx-error-warning",
    "rx-error-passive", "tx-error-passive", "back-to-error-active"};
constexpr std::string_view kProtocolNames[] = {
    "single-bit-error",       "frame-format-error", "bit-stuffing-error", "tx-dominant-bit-error",
    "tx-recessive-bit-error", "bus-overload",       "active-error",       "error-on-tx"};
// Indexed by the value of data[3]: kLocationCrcSequence (8) names "crc-sequence" and kLocationAck
// (0x19, 25) names "acknowledge-slot". Values from 32 up have no name.
constexpr std::string_view kLocationNames[] = {
    "unspecified",   "unspecified",       "id.28-to-id.21",     "start-of-frame",
    "bit-srtr",      "bit-ide",           "id.20-to-id.18",     "id.17-to-id.13",
    "crc-sequence",  "reserved-bit-0",    "data-field",         "data-length-code",
    "bit-rtr",       "reserved-bit-1",    "id.4-to-id.0",       "id.12-to-id.5",
    "unspecified",   "active-error-flag", "intermission",       "tolerate-dominant-bits",
    "unspecified",   "unspecified",       "passive-error-flag", "error-delimiter",
    "crc-delimiter", "acknowledge-slot",  "end-of-frame",       "acknowledge-delimiter",
    "overload-flag", "unspecified",       "unspecified",        "unspecified"};

// The names of the bits set in `bits`, comma-separated.
template <std::size_t N>
void AppendBits(std::string& out, std::uint8_t bits, const std::string_view (&names)[N])
{
    // Bits with no name are skipped; the controller table has seven entries, so bit 7 of data[1]
    // is never named. With data[2] at 0x81 and the protocol table, this gives
    // "single-bit-error,error-on-tx".
    bool first = true;
    for (std::size_t i = 0; i < N; ++i) {
        if ((bits >> i & 1) != 0) {
            if (!first) {
                out += ',';
            }
            out += names[i];
            first = false;
        }
    }
}

void AppendCounters(std::string& out, const ErrorFrame& frame)
{
    // Writes TEC, then REC: a TEC of 96 and a REC of 0 give "{{96}{0}}".
    out += "{{";
    out += std::to_string(frame.data[kErrorDataTec]);
    out += "}{";
    out += std::to_string(frame.data[kErrorDataRec]);
    out += "}}";
}

} // namespace

std::string DescribeErrorFrame(const ErrorFrame& frame, std::string_view separator)
{
    std::string out;
    // Class bits from 10 up are ignored, and the transceiver class is named without any details
    // from data[4].
    for (std::size_t i = 0; i < std::size(kClassNames); ++i) {
        const std::uint32_t bit = 1u << i;
        if ((frame.errorClass & bit) == 0) {
            continue;
        }
        if (!out.empty()) {
            out += separator;
        }
        out += kClassNames[i];
        if (bit == kErrorClassLostArbitration) {
            // For example, data[0] of 5 gives "lost-arbitration{at bit 5}".
            out += "{at bit " + std::to_string(frame.data[0]) + "}";
        } else if (bit == kErrorClassController) {
            out += '{';
            AppendBits(out, frame.data[1], kControllerNames);
            out += '}';
        } else if (bit == kErrorClassProtocol) {
            out += "{{";
            AppendBits(out, frame.data[2], kProtocolNames);
            out += "}{";
            // Location 0 is "unspecified", which candump leaves unsaid.
            if (frame.data[3] != kLocationUnspecified &&
                frame.data[3] < std::size(kLocationNames)) {
                out += kLocationNames[frame.data[3]];
            }
            out += "}}";
        } else if (bit == kErrorClassCounters) {
            AppendCounters(out, frame);
        }
    }
    // Counters without the counters class still appear, named by the last class entry. For
    // example, class 0x040 with data[6] of 255 gives "bus-off", the separator, then
    // "error-counter-tx-rx{{255}{0}}".
    if ((frame.errorClass & kErrorClassCounters) == 0 &&
        (frame.data[kErrorDataTec] != 0 || frame.data[kErrorDataRec] != 0)) {
        if (!out.empty()) {
            out += separator;
        }
        out += kClassNames[std::size(kClassNames) - 1];
        AppendCounters(out, frame);
    }
    return out;
}

} // namespace socketcand
