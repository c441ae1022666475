// CAN_DLL_Info and CAN_Status, byte by byte, on records the caller filled
// with 0xAA beforehand.
#include "tests/native/fixture.h"

#include "morvantis.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

namespace morvantis::testing {
namespace {

// This is the caller's fill; a byte still 0xAA after a call was not written.
constexpr std::uint8_t kFill = 0xAA;

using Bytes = std::array<std::uint8_t, sizeof(CanDllInfo)>;

// The record as CAN_DLL_Info must leave it, for a 20-byte channel name
// field given as its text (the rest NUL).
Bytes expectedInfo(const std::string& channelName)
{
    Bytes bytes{};
    bytes[0] = 1;
    std::memcpy(&bytes[1], "1.00", 5);
    std::memcpy(&bytes[6], "???", 4);
    bytes[10] = kFill;
    std::memcpy(&bytes[11], channelName.data(), channelName.size());
    std::memcpy(&bytes[31], "Kvaser", 6);
    bytes[51] = '0';
    return bytes;
}

// The fill goes through a byte array and memcpy so every byte of the record, padding included,
// starts at 0xAA.
Bytes infoBytes()
{
    Bytes bytes;
    bytes.fill(kFill);
    CanDllInfo info;
    std::memcpy(&info, bytes.data(), bytes.size());
    EXPECT_EQ(CAN_DLL_Info(&info), 0);
    std::memcpy(bytes.data(), &info, bytes.size());
    return bytes;
}

using Information = LibraryTest;

struct InfoCase {
    std::int32_t channelIndex;
    std::string name;
};

const InfoCase kInfoCases[] = {
    {2, "LAPcan(II) C1 S1"}, // the default
    {0, "Virtual C1"},
    {6, "Leaf-USB"},
    {18, "PCIcan II C4"},
    {19, ""}, // outside the catalogue: 20 NUL bytes
    {25, ""},
    {-1, ""},
    {INT32_MIN, ""},
};

class DllInfo : public LibraryTest, public ::testing::WithParamInterface<InfoCase> {};

TEST_P(DllInfo, WritesEveryByteButByte10)
{
    // The index is set directly in the library state, without a settings file. Any index outside 0
    // to 18 gives an all-NUL name.
    libraryState.settings.channelIndex = GetParam().channelIndex;
    EXPECT_EQ(infoBytes(), expectedInfo(GetParam().name));
}

INSTANTIATE_TEST_SUITE_P(Channels, DllInfo, ::testing::ValuesIn(kInfoCases),
                         [](const ::testing::TestParamInfo<InfoCase>& row) {
                             return "Channel" + TestName(row.param.channelIndex);
                         });

TEST_F(Information, DllInfoIsTheSameWhateverTheChannelState)
{
    const Bytes closed = infoBytes();
    ASSERT_EQ(CAN_Init(), 0);
    EXPECT_EQ(infoBytes(), closed);
    CAN_Exit();
    EXPECT_EQ(infoBytes(), closed);
}

// The record is read as 16 int32 values, so a field the call skipped would show as 0xAAAAAAAA
// rather than -1.
std::array<std::int32_t, 16> statusValues()
{
    CanStatusRecord status;
    std::memset(&status, kFill, sizeof status);
    EXPECT_EQ(CAN_Status(&status), 0);
    std::array<std::int32_t, 16> values;
    std::memcpy(values.data(), &status, sizeof status);
    return values;
}

std::array<std::int32_t, 16> expectedStatus(std::int32_t bitrate)
{
    std::array<std::int32_t, 16> values;
    values.fill(-1);
    values[9] = bitrate;
    return values;
}

TEST_F(Information, StatusReportsTheBitrateSettingAndMinusOneElsewhere)
{
    // 100 is the bitrate before any CAN_Bitrate call.
    EXPECT_EQ(statusValues(), expectedStatus(100));

    ASSERT_EQ(CAN_Bitrate(250), 0);
    EXPECT_EQ(statusValues(), expectedStatus(250));

    // The setting, not the bus: also when the restart with it failed.
    simSetStatus(SIM_SET_BITRATE, NCD_WRONG_PARAMETER);
    EXPECT_EQ(CAN_Bitrate(33), -1);
    EXPECT_EQ(statusValues(), expectedStatus(33));
}

TEST_F(Information, NullRecordsAreRefused)
{
    EXPECT_EQ(CAN_DLL_Info(nullptr), -1);
    EXPECT_EQ(CAN_Status(nullptr), -1);
    // Both refusals happen before any driver call.
    EXPECT_TRUE(calls().empty());
}

} // namespace
} // namespace morvantis::testing
