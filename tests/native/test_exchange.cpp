/*
 * Drives the library's CAN read and send functions against the simulated driver bench and compares
 * the results byte for byte. Reads inject a driver event on port 0 and call CAN_Read_Msg and
 * CAN_Read_extMsg on records filled with 0xAA. The expected record is built by applying only the
 * writes a case allows, so any stray byte shows. Sends are checked by the single TRANSMIT call in
 * the log and the event bytes it carried. The Exchange fixture opens the channel and clears the
 * call log first, while ExchangeWithoutChannel skips that so the calls see port -1.
 */
#include "tests/native/fixture.h"

#include "morvantis.h"
#include "src/vcand32/vcand32_records.h"

#include <cstring>
#include <functional>

namespace morvantis::testing {
namespace {

constexpr std::uint8_t kUntouched = 0xAA;
constexpr std::int32_t kPort = 0; // the library's port on a fresh bench

// Copies the whole object representation, padding included, so a comparison also catches writes to
// bytes between fields.
template <typename Record> std::vector<std::uint8_t> bytes(const Record& record)
{
    const auto* begin = reinterpret_cast<const std::uint8_t*>(&record);
    return {begin, begin + sizeof record};
}

// Uses memset rather than value-initialisation so that every byte, padding too, starts at 0xAA and
// any byte a call writes can be told apart.
template <typename Record> Record untouched()
{
    Record record;
    std::memset(&record, kUntouched, sizeof record);
    return record;
}

// All eight data bytes are set to 0x11, 0x22 up to 0x88 whatever the length, and the header to
// 0x5C. Data bytes past the length are therefore present, and a read that copied them would show
// it.
DriverEvent frame(std::uint32_t id, std::uint8_t flags, std::uint8_t length,
                  std::uint8_t tag = kEventReceived)
{
    DriverEvent event{};
    event.tag = tag;
    std::memset(event.header, 0x5C, sizeof event.header);
    event.id = id;
    event.flags = flags;
    event.length = length;
    for (std::uint8_t i = 0; i < 8; ++i) {
        event.data[i] = static_cast<std::uint8_t>(0x11 * (i + 1));
    }
    return event;
}

// The channel is up on port 0 (mask 0x4); the log starts empty.
class Exchange : public LibraryTest {
protected:
    // The log is cleared after CAN_Init so that calls() in each test holds only the calls the test
    // itself causes.
    void SetUp() override
    {
        LibraryTest::SetUp();
        ASSERT_EQ(CAN_Init(), 0);
        simClearCalls();
    }

    void inject(const DriverEvent& event) { ASSERT_EQ(simInjectEvent(kPort, &event), 0); }
};

// What a read writes into the record.
enum Writes : unsigned { kNothing = 0, kOverrun = 1, kIdAndLength = 2, kAll = 3 };

// writes is a mask of Writes bits. overrun is the value expected in the record's overrun field
// when kOverrun is set, and dataBytes is how many leading data bytes the read must copy.
struct ReadCase {
    const char* name;
    DriverEvent event;
    std::int32_t result;
    unsigned writes;
    std::uint8_t overrun;
    std::size_t dataBytes;
};

// Tag 4 is no received frame, and nothing is written. Flag 0x02 sets overrun to 1 and flag 0x01
// writes overrun 0; both return -1 with no data. A length above 8 writes identifier, length and
// overrun but no data and returns -1. Lengths 0 to 8 copy exactly that many data bytes and return
// 0, and other flag bits are ignored.
const ReadCase kReads[] = {
    {"not a received frame", frame(0x123, 0, 2, 4), -1, kNothing, 0, 0},
    {"overrun", frame(0x123, 0x02, 2), -1, kOverrun, 1, 0},
    {"overrun and error", frame(0x123, 0x03, 2), -1, kOverrun, 1, 0},
    {"error", frame(0x123, 0x01, 2), -1, kOverrun, 0, 0},
    {"length 9", frame(0x123, 0, 9), -1, kAll, 0, 0},
    {"length 255", frame(0x123, 0, 255), -1, kAll, 0, 0},
    {"length 0", frame(0x123, 0, 0), 0, kAll, 0, 0},
    {"length 3", frame(0x123, 0, 3), 0, kAll, 0, 3},
    {"length 8", frame(0x7FF, 0, 8), 0, kAll, 0, 8},
    {"remote frame", frame(0x123, 0x10, 2), 0, kAll, 0, 2},
    {"flags other than 0x01 and 0x02", frame(0x123, 0xFC, 1), 0, kAll, 0, 1},
    {"extended identifier", frame(0x80012345, 0, 4), 0, kAll, 0, 4},
};

// The reader is taken as a pointer with the library's calling convention, so the same check runs
// for both record types.
template <typename Record>
void checkRead(const ReadCase& c, std::int32_t MORVANTIS_CALL (*read)(Record*))
{
    Record expected = untouched<Record>();
    if (c.writes & kOverrun) {
        expected.overrun = c.overrun;
    }
    // With identifier 0x80012345, a CanMsg expects id 0x2345 and a CanExtMsg the whole value,
    // through the cast to each record's id type.
    if (c.writes & kIdAndLength) {
        // A standard record gets the low 16 bits of the identifier.
        expected.id = static_cast<decltype(expected.id)>(c.event.id);
        expected.length = c.event.length;
    }
    std::memcpy(expected.data, c.event.data, c.dataBytes);

    ASSERT_EQ(simInjectEvent(kPort, &c.event), 0);
    Record record = untouched<Record>();
    EXPECT_EQ(read(&record), c.result);
    EXPECT_EQ(bytes(record), bytes(expected));
    EXPECT_EQ(simQueuedEvents(kPort), 0); // taken, whatever the result
}

class ExchangeRead : public Exchange, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ExchangeRead, WritesOnlyWhatTheEventAllows)
{
    {
        SCOPED_TRACE("CAN_Read_Msg");
        checkRead(GetParam(), CAN_Read_Msg);
    }
    {
        SCOPED_TRACE("CAN_Read_extMsg");
        checkRead(GetParam(), CAN_Read_extMsg);
    }
    // Each of the two readers makes exactly one RECEIVE call.
    EXPECT_EQ(callsOf(SIM_RECEIVE).size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Events, ExchangeRead, ::testing::ValuesIn(kReads),
                         [](const ::testing::TestParamInfo<ReadCase>& row) {
                             return TestName(row.param.name);
                         });

// arrange sets up the bench before the log is cleared. call is the log line both readers must
// produce.
struct EmptyReadCase {
    const char* name;
    std::function<void()> arrange;
    const char* call;
};

// An empty queue makes RECEIVE return 10, a forced status is passed through, and status 0 with no
// event still counts as nothing read.
const EmptyReadCase kEmptyReads[] = {
    {"empty queue", [] {}, "RECEIVE(0) = 10"},
    {"driver status", [] { simSetStatus(SIM_RECEIVE, 12); }, "RECEIVE(0) = 12"},
    {"status 0 without an event", [] { simReceiveNothing(1); }, "RECEIVE(0) = 0"},
};

class ExchangeEmptyRead : public Exchange, public ::testing::WithParamInterface<EmptyReadCase> {};

TEST_P(ExchangeEmptyRead, LeavesTheRecordUntouched)
{
    // Arranging first and clearing after leaves only the two reads in the log.
    GetParam().arrange();
    simClearCalls();

    CanMsg msg = untouched<CanMsg>();
    CanExtMsg ext = untouched<CanExtMsg>();
    EXPECT_EQ(CAN_Read_Msg(&msg), -1);
    EXPECT_EQ(CAN_Read_extMsg(&ext), -1);
    EXPECT_EQ(bytes(msg), bytes(untouched<CanMsg>()));
    EXPECT_EQ(bytes(ext), bytes(untouched<CanExtMsg>()));
    EXPECT_EQ(calls(), (std::vector<std::string>{GetParam().call, GetParam().call}));
}

INSTANTIATE_TEST_SUITE_P(Reads, ExchangeEmptyRead, ::testing::ValuesIn(kEmptyReads),
                         [](const ::testing::TestParamInfo<EmptyReadCase>& row) {
                             return TestName(row.param.name);
                         });

// The first read takes and drops the tag-4 event and returns -1 without going on to the next
// event. The second read delivers 0x200, and the third finds the queue empty.
TEST_F(Exchange, AnEventThatIsNotAFrameIsDroppedAndTheNextOneDelivered)
{
    inject(frame(0x100, 0, 1, 4));
    inject(frame(0x200, 0, 1));
    CanMsg msg = untouched<CanMsg>();
    EXPECT_EQ(CAN_Read_Msg(&msg), -1);
    EXPECT_EQ(CAN_Read_Msg(&msg), 0);
    EXPECT_EQ(msg.id, 0x200);
    EXPECT_EQ(CAN_Read_Msg(&msg), -1);
}

enum SendKind { kSendMsg, kSendRtr, kSendExt, kSendExtRtr };

struct SendCase {
    const char* name;
    SendKind kind;
    std::uint32_t id;
    std::uint8_t length;
    std::uint8_t flags; // expected in the event
    std::int32_t result;
    const char* call; // expected driver call
};

// The bench takes frames of up to 8 bytes.
const SendCase kSends[] = {
    {"data frame, identifier widened", kSendMsg, 0xFFFF, 3, 0, 0, "TRANSMIT(0, 0x4) = 0"},
    {"remote frame", kSendRtr, 0x123, 2, 0x10, 0, "TRANSMIT(0, 0x4) = 0"},
    {"length not checked", kSendMsg, 0x123, 12, 0, -1, "TRANSMIT(0, 0x4) = 101"},
    {"extended identifier unchanged", kSendExt, 0x80000123, 8, 0, 0, "TRANSMIT(0, 0x4) = 0"},
    {"extended record, no bit 31 added", kSendExt, 0x123, 1, 0, 0, "TRANSMIT(0, 0x4) = 0"},
    {"extended remote frame", kSendExtRtr, 0x9FFFFFFF, 0, 0x10, 0, "TRANSMIT(0, 0x4) = 0"},
};

// Fills all eight data bytes with 1 to 8 whatever the length. A standard record's identifier is
// cut to 16 bits here, so 0xFFFF is the largest a standard case can carry.
std::int32_t send(const SendCase& c)
{
    const std::uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    if (c.kind == kSendMsg || c.kind == kSendRtr) {
        CanMsg msg{static_cast<std::uint16_t>(c.id), c.length, 0x55, {}};
        std::memcpy(msg.data, data, sizeof data);
        return c.kind == kSendMsg ? CAN_Send_Msg(&msg) : CAN_Send_RTR(&msg);
    }
    CanExtMsg msg{c.id, c.length, 0x55, {}};
    std::memcpy(msg.data, data, sizeof data);
    return c.kind == kSendExt ? CAN_Send_extMsg(&msg) : CAN_Send_extRTR(&msg);
}

class ExchangeSend : public Exchange, public ::testing::WithParamInterface<SendCase> {};

TEST_P(ExchangeSend, BuildsTheTransmitEvent)
{
    const SendCase& c = GetParam();
    // The event is value-initialised, so the transmit event's header and unused bytes must be
    // zero. For example, "length not checked" expects length 12 and all eight data bytes in the
    // event, and the bench's refusal 101 becomes -1.
    DriverEvent expected{};
    expected.tag = kEventTransmit;
    expected.id = c.id;
    expected.flags = c.flags;
    expected.length = c.length;
    const std::uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8}; // all eight, whatever the length
    std::memcpy(expected.data, data, sizeof data);

    EXPECT_EQ(send(c), c.result);
    // Exactly one driver call is made, on port 0 with channel mask 0x4.
    EXPECT_EQ(calls(), std::vector<std::string>{c.call});
    const std::vector<SimCall> sent = callsOf(SIM_TRANSMIT);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(std::vector<std::uint8_t>(sent[0].event, sent[0].event + sizeof sent[0].event),
              bytes(expected));
}

INSTANTIATE_TEST_SUITE_P(Frames, ExchangeSend, ::testing::ValuesIn(kSends),
                         [](const ::testing::TestParamInfo<SendCase>& row) {
                             return TestName(row.param.name);
                         });

// A refusal with status 11 gives -1, and after the status is reset the same record goes through.
// The two logged events are identical, so a refused send leaves nothing that changes the next one.
TEST_F(Exchange, ARefusedSendCanBeRepeated)
{
    const SendCase c = kSends[0];
    simSetStatus(SIM_TRANSMIT, 11);
    EXPECT_EQ(send(c), -1);
    simSetStatus(SIM_TRANSMIT, 0);
    EXPECT_EQ(send(c), 0);
    const std::vector<SimCall> sent = callsOf(SIM_TRANSMIT);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(std::memcmp(sent[0].event, sent[1].event, sizeof sent[0].event), 0);
}

const std::function<std::int32_t()> kNullCalls[] = {
    [] { return CAN_Read_Msg(nullptr); },    [] { return CAN_Send_Msg(nullptr); },
    [] { return CAN_Send_RTR(nullptr); },    [] { return CAN_Read_extMsg(nullptr); },
    [] { return CAN_Send_extMsg(nullptr); }, [] { return CAN_Send_extRTR(nullptr); },
};

// A queued event gives the null reads something to take. It is still queued afterwards, and no
// call reaches the driver.
TEST_F(Exchange, NullRecordsAreRefusedWithoutADriverCall)
{
    inject(frame(0x123, 0, 1));
    for (std::size_t i = 0; i < std::size(kNullCalls); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(kNullCalls[i](), -1);
    }
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(simQueuedEvents(kPort), 1);
}

// beforeInit and afterExit are the log lines expected. Sends hand mask 0x0 before CAN_Init and
// still hand the 0x4 that CAN_Init set after CAN_Exit, while reads log only the port.
struct WithoutChannelCase {
    const char* name;
    std::function<std::int32_t()> call;
    const char* beforeInit;
    const char* afterExit;
};

const WithoutChannelCase kWithoutChannel[] = {
    {"CAN_Read_Msg",
     [] {
         CanMsg m{};
         return CAN_Read_Msg(&m);
     },
     "RECEIVE(-1) = 118", "RECEIVE(-1) = 118"},
    {"CAN_Read_extMsg",
     [] {
         CanExtMsg m{};
         return CAN_Read_extMsg(&m);
     },
     "RECEIVE(-1) = 118", "RECEIVE(-1) = 118"},
    {"CAN_Send_Msg",
     [] {
         CanMsg m{};
         return CAN_Send_Msg(&m);
     },
     "TRANSMIT(-1, 0x0) = 118", "TRANSMIT(-1, 0x4) = 118"},
    {"CAN_Send_RTR",
     [] {
         CanMsg m{};
         return CAN_Send_RTR(&m);
     },
     "TRANSMIT(-1, 0x0) = 118", "TRANSMIT(-1, 0x4) = 118"},
    {"CAN_Send_extMsg",
     [] {
         CanExtMsg m{};
         return CAN_Send_extMsg(&m);
     },
     "TRANSMIT(-1, 0x0) = 118", "TRANSMIT(-1, 0x4) = 118"},
    {"CAN_Send_extRTR",
     [] {
         CanExtMsg m{};
         return CAN_Send_extRTR(&m);
     },
     "TRANSMIT(-1, 0x0) = 118", "TRANSMIT(-1, 0x4) = 118"},
};

// Reading and sending do not look at the state of the channel: before
// CAN_Init and after CAN_Exit they hand the driver port -1 (and sends the
// channel mask as it is) and return what the driver says.
class ExchangeWithoutChannel : public LibraryTest,
                               public ::testing::WithParamInterface<WithoutChannelCase> {};

TEST_P(ExchangeWithoutChannel, UsesPortMinusOne)
{
    const WithoutChannelCase& c = GetParam();
    EXPECT_EQ(c.call(), -1);
    EXPECT_EQ(calls(), std::vector<std::string>{c.beforeInit});

    // Opens and closes the channel, then clears the log so the second call is the only entry.
    ASSERT_EQ(CAN_Init(), 0);
    CAN_Exit();
    simClearCalls();
    EXPECT_EQ(c.call(), -1);
    EXPECT_EQ(calls(), std::vector<std::string>{c.afterExit});
}

INSTANTIATE_TEST_SUITE_P(Functions, ExchangeWithoutChannel, ::testing::ValuesIn(kWithoutChannel),
                         [](const ::testing::TestParamInfo<WithoutChannelCase>& row) {
                             return TestName(row.param.name);
                         });

} // namespace
} // namespace morvantis::testing
