// Long random sequences of bring-up, teardown and exchange calls, with the
// driver's answers scripted at random in between, against a small model of
// the channel's states: closed, open without init access, up.
#include "tests/native/fixture.h"

#include "morvantis.h"
#include "src/vcand32/vcand32_records.h"

#include <climits>
#include <random>

namespace morvantis::testing {
namespace {

using Lines = std::vector<std::string>;

std::string Dec(std::int64_t value)
{
    // Goes through int64, so 16-bit statuses and 32-bit unsigned values print as non-negative
    // numbers, such as 65535.
    return std::to_string(value);
}

struct OpenPortAnswer {
    const char* name;
    bool scripted; // simScriptOpenPort, else simSetStatus
    std::uint16_t status;
    std::int32_t handle;
    std::uint32_t permission;
};

// How the bench answers ncdOpenPort. Each opens at most a port the library
// then owns, so that the library's port is the only one at the bench.
const OpenPortAnswer kOpenPortAnswers[] = {
    {"as usual", false, 0, -1, 0},
    {"as usual", false, 0, -1, 0},
    {"refused 0xFFFF", false, 0xFFFF, -1, 0},
    {"refused 5", false, 5, -1, 0},
    {"status 0, no handle", true, 0, -1, 0x4},
    {"status 5, handle 3", true, 5, 3, 0x4},
    {"no init access, handle 3", true, 0, 3, 0},
    {"no init access, handle 0", true, 0, 0, 0},
};

// The library's channel and the bench's answers, as the model sees them.
class Model {
public:
    // Bench.
    std::uint16_t status[SIM_OP_COUNT] = {};
    // Starts with the first "as usual" answer: status 0 and the bench's own handle.
    OpenPortAnswer openPort = kOpenPortAnswers[0];
    // Set by the test through simSetChannelMask for entry (2, 0, 0). A value of 0 means the bench
    // reports no channel.
    std::uint32_t benchMask = 0x4; // for catalogue entry 2
    // The mask the port was opened for. Once the port is active, simActiveChannels is expected to
    // report it.
    std::uint32_t portAccess = 0;
    bool portActive = false;
    // Frames injected at the port and not yet read. It is reset whenever the port is opened or
    // closed.
    std::int32_t queued = 0;

    // Library.
    std::int32_t port = -1;
    bool initialised = false;
    bool withoutInitAccess = false;
    std::uint32_t channelMask = 0;
    std::uint32_t permissionMask = 0;
    std::int32_t bitrate = 100;

    // What the current step is expected to do.
    Lines calls;
    Lines boxes; // the step's text, the first line of each box

    std::int32_t exit()
    {
        // The model's exit closes the port, logging CLOSE_PORT(-1) = 118 if there is none, then
        // closes the driver. It returns 0 whatever statuses were scripted.
        closePort();
        withoutInitAccess = false;
        calls.push_back("CLOSE_DRIVER() = 0");
        initialised = false;
        return 0;
    }

    std::int32_t init(std::uint32_t filterId)
    {
        // A channel that is already up makes no calls and returns 0.
        if (initialised) {
            return 0;
        }
        calls.push_back("OPEN_DRIVER() = " + Dec(status[SIM_OPEN_DRIVER]));
        // A refused driver open is silent: no box, and the model's state is unchanged.
        if (status[SIM_OPEN_DRIVER] != 0) {
            return -1;
        }
        // Stored before the check, so a failed mask leaves channelMask at 0.
        channelMask = benchMask;
        calls.push_back("GET_CHANNEL_MASK(2, 0, 0) = " + Hex(channelMask));
        if (channelMask == 0) {
            boxes.push_back("Could not GetChannelMask");
            return -1;
        }
        // Because the mask is read first, a mask failure keeps the port held without init access.
        // Only a later bring-up that gets past the mask closes it.
        if (withoutInitAccess) {
            closePort();
            withoutInitAccess = false;
        }
        if (!open()) {
            boxes.push_back("Could not OpenPort");
            return -1;
        }
        // The port is open but nothing was granted. The call reports 0 with the channel not
        // initialised and no further driver calls.
        if (permissionMask == 0) {
            withoutInitAccess = true;
            return 0;
        }
        if (!setBitrate()) {
            return refused("Could not SetChannelBitrate");
        }
        if (!step("SET_OUTPUT(" + Dec(port) + ", " + Hex(permissionMask) + ", 1)",
                  SIM_SET_OUTPUT)) {
            return refused("Could not SetChannelOutput");
        }
        // 0xFFFFFFFF means using the settings' pair, 0/0 and then 0x80000000/0x80000000 with the
        // defaults. The && skips the extended call once the standard one is refused. Any other id
        // gets one filter: mask 0x9FFFFFFF if bit 31 is set, else 0x7FF.
        const bool filters =
            filterId == 0xFFFFFFFF
                ? acceptance(0, 0) && acceptance(0x80000000, 0x80000000)
                : acceptance(filterId, (filterId & 0x80000000) != 0 ? 0x9FFFFFFF : 0x7FF);
        if (!filters) {
            return refused("Could not SetChannelAcceptance");
        }
        if (!step("SET_MODE(" + Dec(port) + ", " + Hex(channelMask) + ", 0, 0)", SIM_SET_MODE)) {
            return refused("Could not SetChannelMode");
        }
        if (!step("ACTIVATE(" + Dec(port) + ", " + Hex(channelMask) + ")", SIM_ACTIVATE)) {
            return refused("Could not ActivateChannel");
        }
        portActive = true;
        initialised = true;
        return 0;
    }

    std::int32_t read()
    {
        // A scripted status wins. Otherwise the answer is derived: no port gives NCD_INVALID_PORT,
        // and an empty queue gives NCD_QUEUE_IS_EMPTY.
        std::uint16_t answer = status[SIM_RECEIVE];
        if (answer == 0) {
            answer = port == -1 ? NCD_INVALID_PORT : queued == 0 ? NCD_QUEUE_IS_EMPTY : 0;
        }
        calls.push_back("RECEIVE(" + Dec(port) + ") = " + Dec(answer));
        if (answer != 0) {
            return -1;
        }
        // The count drops only when a frame is actually read.
        --queued;
        return 0;
    }

    std::int32_t send()
    {
        std::uint16_t answer = status[SIM_TRANSMIT];
        // The empty branch keeps a scripted status. Otherwise the checks run in this order, and
        // the first that applies gives the answer.
        if (answer != 0) {
        } else if (port == -1) {
            answer = NCD_INVALID_PORT;
        } else if (channelMask == 0) {
            answer = NCD_WRONG_PARAMETER;
        } else if ((channelMask & ~portAccess) != 0) {
            answer = NCD_INVALID_ACCESS;
        } else if (!portActive) {
            answer = NCD_PORT_IS_OFFLINE;
        }
        calls.push_back("TRANSMIT(" + Dec(port) + ", " + Hex(channelMask) + ") = " + Dec(answer));
        return answer == 0 ? 0 : -1;
    }

private:
    void closePort()
    {
        // Logs the handle being closed, -1 included, before it is forgotten.
        calls.push_back("CLOSE_PORT(" + Dec(port) + ") = " + (port == -1 ? "118" : "0"));
        port = -1;
        portActive = false;
        queued = 0;
    }

    bool open()
    {
        std::uint16_t answer = 0;
        // With at most one port at the bench, an unscripted open gets handle 0.
        std::int32_t handle = 0; // the bench's first free port
        std::uint32_t granted = channelMask;
        if (openPort.scripted) {
            answer = openPort.status;
            handle = openPort.handle;
            granted = openPort.permission;
        } else if (status[SIM_OPEN_PORT] != 0) {
            answer = status[SIM_OPEN_PORT];
            handle = -1;
            granted = 0;
        }
        calls.push_back("OPEN_PORT(MORVANTIS, " + Hex(channelMask) + ", " + Hex(channelMask) +
                        ", 1024 -> " + Dec(handle) + ", " + Hex(granted) + ") = " + Dec(answer));
        port = handle;
        permissionMask = granted;
        // Taken from the channel mask, whatever the bench granted.
        portAccess = channelMask;
        portActive = false;
        queued = 0;
        // Status 5 with a handle still counts as open. Only 0xFFFF or a missing handle fails.
        return answer != 0xFFFF && port != -1;
    }

    bool setBitrate()
    {
        // Keeps bitrate * 1000 inside int32: 2147483 passes, while 2147484 is refused with no
        // driver call logged.
        if (bitrate > INT32_MAX / 1000 || bitrate < -(INT32_MAX / 1000)) {
            return false; // refused before the driver
        }
        const std::int32_t bits = bitrate * 1000;
        std::uint16_t answer = status[SIM_SET_BITRATE];
        // Without a scripted status, the bench takes 1 to 1000000 bit/s. For example, 2000 kbit/s
        // gives 2000000 bit/s, which is refused as NCD_WRONG_PARAMETER.
        if (answer == 0 && (bits <= 0 || bits > 1000000)) {
            answer = NCD_WRONG_PARAMETER; // the bench's range
        }
        calls.push_back("SET_BITRATE(" + Dec(port) + ", " + Hex(permissionMask) + ", " + Dec(bits) +
                        ") = " + Dec(answer));
        return answer == 0;
    }

    bool acceptance(std::uint32_t code, std::uint32_t mask)
    {
        return step("SET_ACCEPTANCE(" + Dec(port) + ", " + Hex(channelMask) + ", " + Hex(code) +
                        "/" + Hex(mask) + ")",
                    SIM_SET_ACCEPTANCE);
    }

    bool step(const std::string& call, SimOp op)
    {
        // Logs the call with the scripted status; only 0 succeeds.
        calls.push_back(call + " = " + Dec(status[op]));
        return status[op] == 0;
    }

    std::int32_t refused(const char* text)
    {
        // The box comes first and then the port closes, as the library does after the port step.
        boxes.push_back(text);
        closePort();
        return -1;
    }
};

template <typename T, std::size_t N> const T& Choose(std::mt19937& rng, const T (&items)[N])
{
    // Picks a uniform index from 0 to N-1. Repeated entries in a table act as weights.
    return items[std::uniform_int_distribution<std::size_t>(0, N - 1)(rng)];
}

// Weighted toward answers that let the channel come up.
const std::int32_t kBitrates[] = {100,  250,     500,     1000,     0,         -5,
                                  2000, 2147483, 2147484, -2147484, INT32_MIN, INT32_MAX};
// Three zeros keep the current bitrate more often; 2147484 is out of range.
const std::int32_t kOneIdBitrates[] = {0, 0, 0, 125, 2147484};
const std::uint32_t kFilterIds[] = {0xFFFFFFFF, 0x123, 0x80000123};
const SimOp kScriptedOps[] = {SIM_OPEN_DRIVER, SIM_SET_BITRATE, SIM_SET_OUTPUT, SIM_SET_ACCEPTANCE,
                              SIM_SET_MODE,    SIM_ACTIVATE,    SIM_RECEIVE,    SIM_TRANSMIT};
// Six of the ten entries are 0, so a drawn status is 0 six times in ten.
const std::uint16_t kStatuses[] = {0, 0, 0, 0, 0, 0, 5, 113, 201, 0xFFFF};
const std::uint32_t kBenchMasks[] = {0x4, 0x4, 0x4, 0x100000, 0};

// One random step, done on the library and on the model; a line for the
// history.
std::string RandomStep(std::mt19937& rng, Model& model, std::int32_t& actual,
                       std::int32_t& expected)
{
    // Both outputs start at 0, so steps that only script the bench compare 0 with 0.
    actual = expected = 0;
    // Cases 0 to 9 each pick one action, and 10 falls to default.
    switch (std::uniform_int_distribution<int>(0, 10)(rng)) {
    case 0:
        actual = CAN_Init();
        expected = model.init(0xFFFFFFFF);
        return "CAN_Init";
    case 1:
        actual = CAN_Exit();
        expected = model.exit();
        return "CAN_Exit";
    case 2:
        actual = CAN_Reset();
        model.exit();
        expected = model.init(0xFFFFFFFF);
        return "CAN_Reset";
    case 3: {
        const std::int32_t kbit = Choose(rng, kBitrates);
        actual = CAN_Bitrate(kbit);
        // Stored before the restart, so a refused bitrate still stays in the settings.
        model.bitrate = kbit;
        model.exit();
        expected = model.init(0xFFFFFFFF);
        return "CAN_Bitrate(" + Dec(kbit) + ")";
    }
    case 4: {
        const std::int32_t kbit = Choose(rng, kOneIdBitrates);
        const std::uint32_t id = Choose(rng, kFilterIds);
        actual = CAN_Init_One_ID(kbit, id);
        // kbit 0 keeps the bitrate and skips the teardown, so on a channel that is up the
        // following init does nothing.
        if (kbit != 0) {
            model.bitrate = kbit;
            model.exit();
        }
        expected = model.init(id);
        return "CAN_Init_One_ID(" + Dec(kbit) + ", " + Hex(id) + ")";
    }
    case 5: {
        CanMsg msg{0x321, 2, 0, {1, 2}};
        CanExtMsg ext{0x80000321, 2, 0, {1, 2}};
        const int which = std::uniform_int_distribution<int>(0, 3)(rng);
        actual = which == 0   ? CAN_Send_Msg(&msg)
                 : which == 1 ? CAN_Send_RTR(&msg)
                 : which == 2 ? CAN_Send_extMsg(&ext)
                              : CAN_Send_extRTR(&ext);
        expected = model.send();
        return "send " + Dec(which);
    }
    case 6: {
        CanMsg msg{};
        CanExtMsg ext{};
        const bool extended = std::uniform_int_distribution<int>(0, 1)(rng) == 1;
        actual = extended ? CAN_Read_extMsg(&ext) : CAN_Read_Msg(&msg);
        expected = model.read();
        return extended ? "CAN_Read_extMsg" : "CAN_Read_Msg";
    }
    case 7: {
        // Without a port there is nowhere to inject a frame, so the step changes nothing.
        if (model.port == -1) {
            return "no frame: no port";
        }
        DriverEvent frame{};
        frame.tag = kEventReceived;
        frame.id = 0x456;
        frame.length = 2;
        actual = simInjectEvent(model.port, &frame);
        // The model counts the frame as queued at the library's port.
        ++model.queued;
        return "a frame arrives";
    }
    case 8: {
        const SimOp op = Choose(rng, kScriptedOps);
        const std::uint16_t status = Choose(rng, kStatuses);
        simSetStatus(op, status);
        // The bench and the model are kept in step, so later answers can be predicted.
        model.status[op] = status;
        return "driver: op " + Dec(op) + " answers " + Dec(status);
    }
    case 9: {
        const OpenPortAnswer& answer = Choose(rng, kOpenPortAnswers);
        // An earlier script is cleared first, so the new answer governs the next open.
        simClearOpenPortScript();
        simSetStatus(SIM_OPEN_PORT, answer.scripted ? 0 : answer.status);
        if (answer.scripted) {
            simScriptOpenPort(answer.status, answer.handle, answer.permission);
        }
        model.openPort = answer;
        model.status[SIM_OPEN_PORT] = answer.scripted ? 0 : answer.status;
        return std::string("driver: open port ") + answer.name;
    }
    default: {
        const std::uint32_t mask = Choose(rng, kBenchMasks);
        // Entry (2, 0, 0) is the one the model's init logs in GET_CHANNEL_MASK.
        simSetChannelMask(2, 0, 0, mask);
        model.benchMask = mask;
        return "driver: channel mask " + Hex(mask);
    }
    }
}

using BringUpRandom = LibraryTest;

TEST_F(BringUpRandom, SequencesFollowTheStateTable)
{
    constexpr std::uint32_t kSeed = 20261211;
    constexpr int kSequences = 200;
    constexpr int kSteps = 60;
    for (int sequence = 0; sequence < kSequences; ++sequence) {
        // Each sequence has its own seed, reported on failure, so a failing run can be replayed.
        const std::uint32_t seed = kSeed + static_cast<std::uint32_t>(sequence);
        std::mt19937 rng(seed);
        // The fixture's SetUp runs once per test, so each sequence resets the library and the
        // bench itself.
        libraryState.settings = CanSettings{};
        libraryState.connection = DriverConnection{};
        simReset();
        Model model;
        Lines history;
        for (int i = 0; i < kSteps; ++i) {
            model.calls.clear();
            model.boxes.clear();
            // Cleared before every step, so each comparison covers that one step only.
            simClearCalls();
            boxes.clear();
            std::int32_t actual = 0;
            std::int32_t expected = 0;
            history.push_back(RandomStep(rng, model, actual, expected));

            Lines boxSteps;
            for (const host::MessageBoxCall& box : boxes) {
                // Only the first line of each box is compared, matching the model's texts.
                boxSteps.push_back(box.text.substr(0, box.text.find('\n')));
            }
            const Lines actualCalls = calls();
            const bool same =
                actual == expected && actualCalls == model.calls && boxSteps == model.boxes &&
                libraryState.connection.portHandle == model.port &&
                libraryState.connection.initialised == model.initialised &&
                libraryState.connection.channelMask == model.channelMask &&
                libraryState.connection.permissionMask == model.permissionMask &&
                libraryState.settings.bitrate == model.bitrate &&
                simOpenPortCount() == (model.port == -1 ? 0 : 1) &&
                simActiveChannels(model.port) == (model.portActive ? model.portAccess : 0) &&
                simQueuedEvents(model.port) == (model.port == -1 ? -1 : model.queued);
            if (!same) {
                std::string steps;
                for (const std::string& line : history) {
                    steps += "\n  " + line;
                }
                // Reports the seed and the steps so far, then each EXPECT shows which part
                // differs. Returning stops at the first divergence, since every later step would
                // differ too.
                ADD_FAILURE() << "seed " << seed << ", after the steps:" << steps;
                EXPECT_EQ(actual, expected);
                EXPECT_EQ(actualCalls, model.calls);
                EXPECT_EQ(boxSteps, model.boxes);
                EXPECT_EQ(libraryState.connection.portHandle, model.port);
                EXPECT_EQ(libraryState.connection.initialised, model.initialised);
                EXPECT_EQ(libraryState.connection.channelMask, model.channelMask);
                EXPECT_EQ(libraryState.connection.permissionMask, model.permissionMask);
                EXPECT_EQ(libraryState.settings.bitrate, model.bitrate);
                EXPECT_EQ(simOpenPortCount(), model.port == -1 ? 0 : 1);
                EXPECT_EQ(simActiveChannels(model.port), model.portActive ? model.portAccess : 0);
                EXPECT_EQ(simQueuedEvents(model.port), model.port == -1 ? -1 : model.queued);
                return;
            }
        }
    }
}

} // namespace
} // namespace morvantis::testing
