// Error frames in candump -e's words: every class the bus makes, the
// details of each, and the bits no class is known for.
#include "socketcand/error_frame.h"

#include <gtest/gtest.h>

#include <ostream>

namespace socketcand {
namespace {

struct DescribedCase {
    ErrorFrame frame;
    const char* text; // with "|" between the classes
};

void PrintTo(const DescribedCase& c, std::ostream* out)
{
    *out << c.text;
}

constexpr std::uint32_t kBitError = kErrorClassProtocol | kErrorClassBusError;

const DescribedCase kDescribed[] = {
    // what the bus makes, counters asked
    {{kBitError | kErrorClassCounters, {0, 0, kProtocolBit | kProtocolTx, 0, 0, 0, 8, 0}},
     "protocol-violation{{single-bit-error,error-on-tx}{}}|bus-error|error-counter-tx-rx{{8}{0}}"},
    {{kBitError | kErrorClassCounters, {0, 0, kProtocolForm, 0, 0, 0, 0, 1}},
     "protocol-violation{{frame-format-error}{}}|bus-error|error-counter-tx-rx{{0}{1}}"},
    {{kErrorClassAck | kErrorClassBusError | kErrorClassCounters,
      {0, 0, 0, kLocationAck, 0, 0, 136, 0}},
     "no-acknowledgement-on-tx|bus-error|error-counter-tx-rx{{136}{0}}"},
    {{kErrorClassController | kErrorClassCounters, {0, kControllerTxWarning, 0, 0, 0, 0, 96, 0}},
     "controller-problem{tx-error-warning}|error-counter-tx-rx{{96}{0}}"},
    {{kErrorClassController | kErrorClassCounters, {0, kControllerRxPassive, 0, 0, 0, 0, 0, 128}},
     "controller-problem{rx-error-passive}|error-counter-tx-rx{{0}{128}}"},
    {{kErrorClassController | kErrorClassCounters, {0, kControllerActive, 0, 0, 0, 0, 95, 0}},
     "controller-problem{back-to-error-active}|error-counter-tx-rx{{95}{0}}"},
    {{kErrorClassBusOff | kErrorClassCounters, {0, 0, 0, 0, 0, 0, 255, 0}},
     "bus-off|error-counter-tx-rx{{255}{0}}"},
    {{kErrorClassRestarted | kErrorClassCounters, {}},
     "restarted-after-bus-off|error-counter-tx-rx{{0}{0}}"},
    // without the counters asked: named all the same when not zero
    {{kBitError, {0, 0, kProtocolForm, 0, 0, 0, 0, 3}},
     "protocol-violation{{frame-format-error}{}}|bus-error|error-counter-tx-rx{{0}{3}}"},
    {{kErrorClassBusOff, {}}, "bus-off"},
    {{0, {0, 0, 0, 0, 0, 0, 1, 2}}, "error-counter-tx-rx{{1}{2}}"},
    // the daemon's overflow report, which has no data
    {{kErrorClassController, {}}, "controller-problem{}"},
    // the classes the bus does not make
    {{kErrorClassTxTimeout | kErrorClassTransceiver, {}}, "tx-timeout|transceiver-status"},
    {{kErrorClassLostArbitration, {17}}, "lost-arbitration{at bit 17}"},
    {{kErrorClassController, {0, 0xFF}},
     "controller-problem{rx-overflow,tx-overflow,rx-error-warning,tx-error-warning,"
     "rx-error-passive,tx-error-passive,back-to-error-active}"},
    {{kErrorClassProtocol, {0, 0, 0xFF, kLocationAckDelimiter}},
     "protocol-violation{{single-bit-error,frame-format-error,bit-stuffing-error,"
     "tx-dominant-bit-error,tx-recessive-bit-error,bus-overload,active-error,error-on-tx}"
     "{acknowledge-delimiter}}"},
    {{kErrorClassProtocol, {0, 0, 0, kLocationCrcSequence}},
     "protocol-violation{{}{crc-sequence}}"},
    {{kErrorClassProtocol, {0, 0, kProtocolStuff, 0x1F}},
     "protocol-violation{{bit-stuffing-error}{unspecified}}"},
    // a location beyond the known ones is left unsaid
    {{kErrorClassProtocol, {0, 0, kProtocolStuff, 0x20}},
     "protocol-violation{{bit-stuffing-error}{}}"},
    // class bits beyond the known ones
    {{0x400, {}}, ""},
    {{0x1FFFFC00 | kErrorClassBusOff, {}}, "bus-off"},
};

class ErrorFrameWords : public ::testing::TestWithParam<DescribedCase> {};

TEST_P(ErrorFrameWords, AsCandumpNamesThem)
{
    EXPECT_EQ(DescribeErrorFrame(GetParam().frame, "|"), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(ErrorFrames, ErrorFrameWords, ::testing::ValuesIn(kDescribed));

TEST(ErrorFrames, CandumpSeparatesThemByIndentedLines)
{
    EXPECT_EQ(DescribeErrorFrame(
                  {kErrorClassBusOff | kErrorClassCounters, {0, 0, 0, 0, 0, 0, 9, 1}}, "\n\t"),
              "bus-off\n\terror-counter-tx-rx{{9}{1}}");
}

} // namespace
} // namespace socketcand
