// What the library holds right after LoadLibrary: the built-in defaults, or
// the settings file of the working directory as the Windows profile
// functions read it. Each case loads the library afresh and looks at the
// settings through CAN_Status, CAN_DLL_Info and the driver calls of a
// bring-up on the simulated bus.
#include "tests/wine/fixture.h"

#include <gtest/gtest.h>

#include "morvantis.h"
#include "sim/sim_control.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The port handle the library passes before bring-up, -1 written as an unsigned word, compared as
// hex text.
constexpr uint32_t kNoPort = 0xFFFFFFFFu;

// One row: the settings file to write, and what should follow from it. hardware holds the three
// arguments of the channel-mask call. kbit is what CAN_Status reports, and times 1000 it is the
// bitrate argument. standard and extended hold the code and mask passed to the two acceptance
// calls.
struct SettingsCase {
    const char* what;
    const char* file; // the settings file, or nullptr for none
    int32_t hardware[3];
    const char* channelName;
    int32_t kbit;
    uint32_t standard[2]; // acceptance code, mask
    uint32_t extended[2];
};

// Only the thread's start and end matter, for the loader's calls to the entry point.
DWORD WINAPI DoNothing(void*)
{
    return 0;
}

// Values are compared as text so that a failure shows them in hex. "0x%08X" gives 10 characters,
// for example 0x80000ABC, which fit in 16 with the NUL.
std::string Hex(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

// The file is written before the library loads, because the settings are read at load. simReset
// comes first so the call log starts empty. Status and info are read before CAN_Init, which shows
// the state at load and that loading calls no driver.
void CheckLoad(const SettingsCase& row)
{
    SCOPED_TRACE(row.what);
    fixture::WorkingDirectory directory;
    if (row.file != nullptr) {
        directory.writeFile("MORVANTIS.INI", row.file);
    }
    simReset();
    fixture::Library library;
    EXPECT_TRUE(library.fresh());
    EXPECT_TRUE(fixture::CaptureMessageBoxes(library.module()));

    CanStatusRecord status;
    EXPECT_EQ(library.get<decltype(&CAN_Status)>("CAN_Status")(&status), 0);
    EXPECT_EQ(status.value[MORVANTIS_STATUS_BITRATE], row.kbit);
    CanDllInfo info;
    EXPECT_EQ(library.get<decltype(&CAN_DLL_Info)>("CAN_DLL_Info")(&info), 0);
    // All 20 bytes are compared, so the name must be followed by NUL bytes, not leftovers.
    char expectedName[20] = {}; // the name, then NUL bytes
    std::memcpy(expectedName, row.channelName, std::strlen(row.channelName));
    EXPECT_TRUE(std::memcmp(info.channelName, expectedName, sizeof expectedName) == 0);
    EXPECT_EQ(simCallCount(), 0); // loading calls no driver operation

    EXPECT_EQ(library.get<decltype(&CAN_Init)>("CAN_Init")(), 0);
    EXPECT_EQ(fixture::CapturedBoxes().size(), 0u);
    const auto masks = fixture::DriverCalls(SIM_GET_CHANNEL_MASK);
    const auto bitrates = fixture::DriverCalls(SIM_SET_BITRATE);
    const auto filters = fixture::DriverCalls(SIM_SET_ACCEPTANCE);
    EXPECT_EQ(masks.size(), 1u);
    EXPECT_EQ(bitrates.size(), 1u);
    EXPECT_EQ(filters.size(), 2u);
    // Indexing happens only when the counts are right, so a wrong count fails without reading past
    // the end.
    if (masks.size() == 1 && bitrates.size() == 1 && filters.size() == 2) {
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(static_cast<int32_t>(masks[0].arg[i]), row.hardware[i]);
        }
        // For example, a kbit of 250 must arrive as 250000.
        EXPECT_EQ(static_cast<int32_t>(bitrates[0].arg[2]), row.kbit * 1000);
        // The first acceptance call carries the standard filter and the second the extended one.
        // Argument 2 is the code and argument 3 the mask.
        EXPECT_EQ(Hex(filters[0].arg[2]), Hex(row.standard[0]));
        EXPECT_EQ(Hex(filters[0].arg[3]), Hex(row.standard[1]));
        EXPECT_EQ(Hex(filters[1].arg[2]), Hex(row.extended[0]));
        EXPECT_EQ(Hex(filters[1].arg[3]), Hex(row.extended[1]));
    }
    library.get<decltype(&CAN_Exit)>("CAN_Exit")();
    // The file exists exactly when the row wrote one, so neither loading nor CAN_Init nor CAN_Exit
    // creates it.
    EXPECT_EQ(directory.holds("MORVANTIS.INI"), row.file != nullptr); // loading writes nothing
}

} // namespace

TEST(Load, DefaultsAndSettingsFileAtLoad)
{
    // 81 characters, of which the profile read keeps 79: 78 zeros and "2".
    const std::string longValue = "[MORVANTIS]\r\nBITRATE=" + std::string(78, '0') + "250\r\n";
    // In "all six keys", the extended code 0xABC and mask 0x1FFFFFFF come back with bit 31 set.
    // CHANNEL_INDEX 0 gives {1, 0, 0}, the default gives {2, 0, 0} and 6 gives {48, 0, 0}.
    const SettingsCase cases[] = {
        {"no settings file",
         nullptr,
         {2, 0, 0},
         "LAPcan(II) C1 S1",
         100,
         {0, 0},
         {0x80000000u, 0x80000000u}},
        {"all six keys",
         "[MORVANTIS]\r\nCHANNEL_INDEX=0\r\nBITRATE=250\r\nGLOBALMASKSTD=0x000007FF\r\n"
         "GLOBALCODESTD=0x00000123\r\nGLOBALMASKXTD=0x1FFFFFFF\r\nGLOBALCODEXTD=0x00000ABC\r\n",
         {1, 0, 0},
         "Virtual C1",
         250,
         {0x123, 0x7FF},
         {0x80000ABCu, 0x9FFFFFFFu}},
        {"only the bitrate",
         "[MORVANTIS]\r\nBITRATE=250\r\n",
         {2, 0, 0},
         "LAPcan(II) C1 S1",
         250,
         {0, 0},
         {0x80000000u, 0x80000000u}},
        {"keys of other sections are not read",
         "[OTHER]\r\nBITRATE=500\r\n[MORVANTIS]\r\nCHANNEL_INDEX=6\r\n",
         {48, 0, 0},
         "Leaf-USB",
         100,
         {0, 0},
         {0x80000000u, 0x80000000u}},
        {"bit 31 of an acceptance value survives",
         "[MORVANTIS]\r\nGLOBALMASKXTD=0x9FFFFFFF\r\nGLOBALCODEXTD=0x80000123\r\n",
         {2, 0, 0},
         "LAPcan(II) C1 S1",
         100,
         {0, 0},
         {0x80000123u, 0x9FFFFFFFu}},
        {"a value is read to its 79th character",
         longValue.c_str(),
         {2, 0, 0},
         "LAPcan(II) C1 S1",
         2,
         {0, 0},
         {0x80000000u, 0x80000000u}},
    };
    // Each row runs in its own working directory with its own fresh load.
    for (const SettingsCase& row : cases) {
        CheckLoad(row);
    }
}

TEST(Load, ThreadsStartingAndEndingDoNotReadTheSettingsAgain)
{
    fixture::WorkingDirectory directory;
    directory.writeFile("MORVANTIS.INI", "[MORVANTIS]\r\nBITRATE=250\r\n");
    fixture::Library library;
    // The file now says 500, so a second read of the settings would show up as 500 in CAN_Status.
    directory.writeFile("MORVANTIS.INI", "[MORVANTIS]\r\nBITRATE=500\r\n");
    // The loader calls the entry point for the thread's start and end.
    HANDLE thread = CreateThread(nullptr, 0, DoNothing, nullptr, 0, nullptr);
    EXPECT_NE(thread, nullptr);
    if (thread != nullptr) {
        // Waiting for the thread to finish ensures its end has reached the entry point before the
        // check.
        EXPECT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
        CloseHandle(thread);
    }
    CanStatusRecord status;
    library.get<decltype(&CAN_Status)>("CAN_Status")(&status);
    EXPECT_EQ(status.value[MORVANTIS_STATUS_BITRATE], 250);
}

TEST(Load, BeforeBringUpTheDriverIsCalledWithPortMinusOne)
{
    fixture::WorkingDirectory directory;
    simReset();
    fixture::Library library;
    CanMsg msg = {0x123, 1, 0, {0x55}};
    // Before CAN_Init, both calls return -1, yet each still reaches the driver.
    EXPECT_EQ(library.get<decltype(&CAN_Send_Msg)>("CAN_Send_Msg")(&msg), -1);
    EXPECT_EQ(library.get<decltype(&CAN_Read_Msg)>("CAN_Read_Msg")(&msg), -1);
    // Without an operation, every recorded call is returned, so exactly two also shows that
    // loading made none.
    const auto calls = fixture::DriverCalls();
    EXPECT_EQ(calls.size(), 2u);
    if (calls.size() == 2) {
        EXPECT_EQ(calls[0].op, SIM_TRANSMIT);
        EXPECT_EQ(Hex(calls[0].arg[0]), Hex(kNoPort));
        EXPECT_EQ(calls[0].arg[1], 0u); // no channel mask yet
        EXPECT_EQ(calls[1].op, SIM_RECEIVE);
        EXPECT_EQ(Hex(calls[1].arg[0]), Hex(kNoPort));
    }
}
