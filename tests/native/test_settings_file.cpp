/*
 * Checks how settings are written to and read from the settings file, and what the library entry
 * point does with that file on load. The helpers `load` and `save` work on `libraryState.settings`
 * through `LoadSettings` and `SaveSettings`, under the fixture's file name. The fixture's
 * `writeSettingsFile` and `readSettingsFile` set up the file and read it back byte for byte. Saves
 * are checked for exact text and for leaving other lines untouched, and also when writing fails.
 * Loads run one table of file texts through a single parameterised test, with separate tests for
 * missing keys, a missing file and an overlong name.
 */
#include "tests/native/fixture.h"

#include "src/api/dll_entry.h"
#include "src/settings/settings_file.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

namespace morvantis::testing {
namespace {

using std::string_literals::operator""s;

// Turns an unsigned bit pattern into the signed value the settings store, so 0x80000000u becomes
// INT32_MIN and a mask with bit 31 set can be written as hex.
constexpr std::int32_t bits(std::uint32_t pattern)
{
    return static_cast<std::int32_t>(pattern);
}

// The fields in the order of the record, for comparisons that name the
// field that differs.
std::array<std::int32_t, 6> fields(const CanSettings& s)
{
    // An array, not a struct compare, so a failing EXPECT_EQ prints both arrays and the index of
    // the differing field shows which key went wrong.
    return {s.channelIndex,  s.bitrate,       s.globalMaskStd,
            s.globalCodeStd, s.globalMaskXtd, s.globalCodeXtd};
}

void load()
{
    // The current settings go in as the starting point, so a key the file lacks keeps its value
    // (MissingKeysKeepTheFieldsAsTheyWere).
    libraryState.settings = LoadSettings(kSettingsFileName, libraryState.settings);
}

void save()
{
    SaveSettings(kSettingsFileName, libraryState.settings);
}

std::size_t filesIn(const std::filesystem::path& directory)
{
    // Counts the entries of the test directory, to show that a save left no temporary file behind
    // and that a load created nothing.
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(directory),
                                                  std::filesystem::directory_iterator()));
}

// Settings that differ from the defaults in every saved field, bit 31
// patterns included.
const CanSettings kCustom{.channelIndex = 11,
                          .bitrate = 500,
                          .globalMaskStd = bits(0x80000000u),
                          .globalCodeStd = bits(0xFFFFFFFFu),
                          .globalMaskXtd = bits(0x9FFFFFFFu),
                          .globalCodeXtd = 0x12345};

using SettingsFile = LibraryTest;

TEST_F(SettingsFile, SaveOfTheDefaultsWritesTheSevenLines)
{
    save();
    // The defaults are channel 2, bitrate 100 and zero masks and codes, with CRLF line ends and
    // the section name in upper case.
    EXPECT_EQ(readSettingsFile(), "[MORVANTIS]\r\n"
                                  "CHANNEL_INDEX=2\r\n"
                                  "BITRATE=100\r\n"
                                  "GLOBALMASKSTD=0x00000000\r\n"
                                  "GLOBALCODESTD=0x00000000\r\n"
                                  "GLOBALMASKXTD=0x00000000\r\n"
                                  "GLOBALCODEXTD=0x00000000\r\n");
}

TEST_F(SettingsFile, SaveFormatsDecimalAndEightHexDigits)
{
    // Decimal keys keep their sign, e.g. INT32_MIN is written as -2147483648. Masks and codes are
    // written as unsigned hex in eight upper-case digits, so 0xabc becomes 0x00000ABC.
    libraryState.settings = {.channelIndex = -1,
                             .bitrate = INT32_MIN,
                             .globalMaskStd = 0x7FF,
                             .globalCodeStd = bits(0xFFFFFFFFu),
                             .globalMaskXtd = bits(0x9FFFFFFFu),
                             .globalCodeXtd = 0xabc};
    save();
    EXPECT_EQ(readSettingsFile(), "[MORVANTIS]\r\n"
                                  "CHANNEL_INDEX=-1\r\n"
                                  "BITRATE=-2147483648\r\n"
                                  "GLOBALMASKSTD=0x000007FF\r\n"
                                  "GLOBALCODESTD=0xFFFFFFFF\r\n"
                                  "GLOBALMASKXTD=0x9FFFFFFF\r\n"
                                  "GLOBALCODEXTD=0x00000ABC\r\n");
}

TEST_F(SettingsFile, SaveThenLoadGivesBackEveryField)
{
    const CanSettings cases[] = {
        {},
        kCustom,
        {.channelIndex = INT32_MIN,
         .bitrate = INT32_MAX,
         .globalMaskStd = INT32_MAX,
         .globalCodeStd = INT32_MIN,
         .globalMaskXtd = -2,
         .globalCodeXtd = bits(0x80000001u)},
        {.channelIndex = 0, .bitrate = 0, .globalMaskStd = 0x7FF, .globalMaskXtd = 0x1FFFFFFF},
    };
    // Each save overwrites the file the one before wrote.
    for (const CanSettings& saved : cases) {
        // The four cases have distinct channel indexes (2, 11, INT32_MIN, 0), so the trace names
        // the failing one.
        SCOPED_TRACE("channel index " + std::to_string(saved.channelIndex));
        libraryState.settings = saved;
        save();
        // Ones in every field, so a key that load failed to read shows up as 1 instead of
        // happening to match the saved value.
        libraryState.settings = CanSettings{.channelIndex = 1,
                                            .bitrate = 1,
                                            .globalMaskStd = 1,
                                            .globalCodeStd = 1,
                                            .globalMaskXtd = 1,
                                            .globalCodeXtd = 1};
        load();
        EXPECT_EQ(fields(libraryState.settings), fields(saved));
        // The dialog's bitrate index is neither saved nor loaded, so it stays at 4 whatever the
        // file holds.
        EXPECT_EQ(libraryState.setupDialog.bitrateIndex, 4); // not in the file
    }
}

TEST_F(SettingsFile, SaveKeepsEverythingElseInTheFileByteForByte)
{
    // A lower-case section name, a key with blanks around `=`, comments, an unknown key, other
    // sections with a same-named key, and no line end at the very end.
    writeSettingsFile("; settings, edited by hand\r\n"
                      "[Other]\r\n"
                      "BITRATE=1000\r\n"
                      "\r\n"
                      "[morvantis]\r\n"
                      "bitrate = 500\r\n"
                      "; the channel of the test bench\r\n"
                      "EXTRA=keep me\r\n"
                      "CHANNEL_INDEX=7\r\n"
                      "\r\n"
                      "[Last]\r\n"
                      "key=value");
    libraryState.settings = {.channelIndex = 5,
                             .bitrate = 250,
                             .globalMaskStd = 0x7FF,
                             .globalCodeStd = 0x123,
                             .globalMaskXtd = 0x1FFFFFFF,
                             .globalCodeXtd = bits(0x80000000u)};
    save();
    // The existing key keeps its spelling but loses the blanks (`bitrate=250`), and CHANNEL_INDEX
    // is replaced where it stood. The four missing keys are appended after the section's last
    // non-blank line, ahead of its blank line, and every other byte stays as it was.
    EXPECT_EQ(readSettingsFile(), "; settings, edited by hand\r\n"
                                  "[Other]\r\n"
                                  "BITRATE=1000\r\n"
                                  "\r\n"
                                  "[morvantis]\r\n"
                                  "bitrate=250\r\n"
                                  "; the channel of the test bench\r\n"
                                  "EXTRA=keep me\r\n"
                                  "CHANNEL_INDEX=5\r\n"
                                  "GLOBALMASKSTD=0x000007FF\r\n"
                                  "GLOBALCODESTD=0x00000123\r\n"
                                  "GLOBALMASKXTD=0x1FFFFFFF\r\n"
                                  "GLOBALCODEXTD=0x80000000\r\n"
                                  "\r\n"
                                  "[Last]\r\n"
                                  "key=value");
    // Only the settings file remains, so whatever the save wrote on the way was cleaned up.
    EXPECT_EQ(filesIn(directory), 1u);
}

TEST_F(SettingsFile, SaveThatCannotBeWrittenLeavesFileAndFieldsAsTheyWere)
{
    // LF line ends, so any rewrite in CRLF form would show in the comparison.
    const std::string old = "[MORVANTIS]\nBITRATE=250\n";
    libraryState.settings = kCustom;

    // While profile writes fail, a save neither creates a file that was absent nor changes one
    // that exists.
    host::FailProfileWrites(true);
    save();
    EXPECT_FALSE(std::filesystem::exists(settingsFile()));
    writeSettingsFile(old);
    save();
    EXPECT_EQ(readSettingsFile(), old);
    host::FailProfileWrites(false);

    // A temporary file that cannot be created stops the real write too.
    std::filesystem::create_directory(settingsFile().string() + ".new~");
    // A directory with the temporary file's name makes creating that file fail. The settings file
    // stays as it was and the in-memory fields keep kCustom.
    save();
    EXPECT_EQ(readSettingsFile(), old);
    EXPECT_EQ(fields(libraryState.settings), fields(kCustom));
}

struct LoadCase {
    const char* what;
    std::string file;
    CanSettings expected;
};

// 78 zeros plus "7" make 79 characters, so cutting the value to 79 leaves 7 and drops the 9s.
// Likewise "0x", 76 zeros and "1" make 79, which reads as 1.
const std::string kLongDecimal = std::string(78, '0') + "7" + std::string(5000, '9');
const std::string kLongHex = "0x" + std::string(76, '0') + "1" + std::string(5000, 'F');
// Each row's expected settings name only the fields that change; the rest stay at the CanSettings
// defaults, which the test also starts from. Decimal keys stop at the first non-digit ("0x3" gives
// 0, "125kbit" gives 125) and saturate out of range. Hex keys take a leading blank and no prefix,
// read -1 as FFFFFFFF and clamp wider values to FFFFFFFF. Only the first section and the first key
// of each name count.
const LoadCase kLoads[] = {
    {"only the bitrate", "[MORVANTIS]\r\nBITRATE=250\r\n", {.bitrate = 250}},
    {"all six keys",
     "[MORVANTIS]\r\nCHANNEL_INDEX=18\r\nBITRATE=1000\r\nGLOBALMASKSTD=0x000007FF\r\n"
     "GLOBALCODESTD=0x00000123\r\nGLOBALMASKXTD=0x1FFFFFFF\r\nGLOBALCODEXTD=0x00ABCDEF\r\n",
     {.channelIndex = 18,
      .bitrate = 1000,
      .globalMaskStd = 0x7FF,
      .globalCodeStd = 0x123,
      .globalMaskXtd = 0x1FFFFFFF,
      .globalCodeXtd = 0xABCDEF}},
    {"empty value", "[MORVANTIS]\nBITRATE=\nCHANNEL_INDEX=\n", {.channelIndex = 0, .bitrate = 0}},
    {"hexadecimal text in a decimal key", "[MORVANTIS]\nCHANNEL_INDEX=0x3\n", {.channelIndex = 0}},
    {"unit after the number", "[MORVANTIS]\nBITRATE=125kbit\n", {.bitrate = 125}},
    {"leading blank, no prefix",
     "[MORVANTIS]\nGLOBALCODESTD= 0x00000123\nGLOBALMASKSTD=7FF\n",
     {.globalMaskStd = 0x7FF, .globalCodeStd = 0x123}},
    {"bit 31 patterns",
     "[MORVANTIS]\nGLOBALMASKXTD=0x9FFFFFFF\nGLOBALCODEXTD=0xFFFFFFFF\n"
     "GLOBALMASKSTD=-1\nGLOBALCODESTD=0x123456789\n",
     {.globalMaskStd = bits(0xFFFFFFFFu),
      .globalCodeStd = bits(0xFFFFFFFFu),
      .globalMaskXtd = bits(0x9FFFFFFFu),
      .globalCodeXtd = bits(0xFFFFFFFFu)}},
    {"decimal out of range saturates",
     "[MORVANTIS]\nCHANNEL_INDEX=99999999999\nBITRATE=-99999999999\n",
     {.channelIndex = INT32_MAX, .bitrate = INT32_MIN}},
    {"names in another case",
     "[morvantis]\nbitrate=500\nChannel_Index=3\n",
     {.channelIndex = 3, .bitrate = 500}},
    {"values of thousands of characters are cut to 79",
     "[MORVANTIS]\nBITRATE=" + kLongDecimal + "\nGLOBALMASKSTD=" + kLongHex + "\n",
     {.bitrate = 7, .globalMaskStd = 1}},
    {"NUL ends the value", "[MORVANTIS]\nBITRATE=25\0"s + "0\n", {.bitrate = 25}},
    {"binary bytes",
     "\xff\xfe\x01\n[MORVANTIS]\nCHANNEL_INDEX=\x80\x01\nBITRATE=\t\xff\n",
     {.channelIndex = 0, .bitrate = 0}},
    {"bare CR line ends, no final line end",
     "[MORVANTIS]\rBITRATE=250\rCHANNEL_INDEX=5",
     {.channelIndex = 5, .bitrate = 250}},
    {"duplicate sections and keys: the first counts",
     "[MORVANTIS]\nBITRATE=250\nBITRATE=500\n[MORVANTIS]\nBITRATE=1000\nCHANNEL_INDEX=7\n",
     {.bitrate = 250}},
    {"keys outside the section", "BITRATE=500\n[OTHER]\nCHANNEL_INDEX=9\n[MORVANTIS]\n", {}},
    {"the bitrate index is not a key", "[MORVANTIS]\nBITRATEINDEX=6\nbitrateIndex=6\n", {}},
};

// Runs the same load test once for each row of kLoads.
class SettingsLoad : public SettingsFile, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(SettingsLoad, ReadsEachKeyInItsBase)
{
    const LoadCase& c = GetParam();
    // Starts from the defaults so fields the row leaves unnamed compare equal.
    libraryState.settings = CanSettings{};
    writeSettingsFile(c.file);
    load();
    EXPECT_EQ(fields(libraryState.settings), fields(c.expected));
}

INSTANTIATE_TEST_SUITE_P(Files, SettingsLoad, ::testing::ValuesIn(kLoads),
                         [](const ::testing::TestParamInfo<LoadCase>& row) {
                             // Each instance is named from its row's description through TestName.
                             return TestName(row.param.what);
                         });

TEST_F(SettingsFile, MissingKeysKeepTheFieldsAsTheyWere)
{
    libraryState.settings = kCustom;
    // The CHANNEL_INDEX in [OTHER] is outside the section and must not be read.
    writeSettingsFile("[MORVANTIS]\nBITRATE=250\n[OTHER]\nCHANNEL_INDEX=1\n");
    load();
    CanSettings expected = kCustom;
    expected.bitrate = 250;
    EXPECT_EQ(fields(libraryState.settings), fields(expected));
}

TEST_F(SettingsFile, LoadWithoutAFileKeepsTheFieldsAndCreatesNone)
{
    // With no file present, load changes no field and must not create a file.
    libraryState.settings = kCustom;
    load();
    EXPECT_EQ(fields(libraryState.settings), fields(kCustom));
    EXPECT_EQ(filesIn(directory), 0u);
}

TEST_F(SettingsFile, NameTooLongForThePathIsIgnored)
{
    // A 300-character name too long for a path makes both save and load do nothing: no file
    // appears and the fields stay kCustom.
    const std::string name(300, 'N');
    libraryState.settings = kCustom;
    SaveSettings(name.c_str(), libraryState.settings);
    libraryState.settings = LoadSettings(name.c_str(), libraryState.settings);
    EXPECT_EQ(filesIn(directory), 0u);
    EXPECT_EQ(fields(libraryState.settings), fields(kCustom));
}

using EntryPoint = LibraryTest;

TEST_F(EntryPoint, ProcessAttachKeepsTheHandleAndLoadsFromTheCurrentDirectory)
{
    int module = 0;
    writeSettingsFile("[MORVANTIS]\r\nBITRATE=250\r\nGLOBALMASKXTD=0x9FFFFFFF\r\n");
    // Reason 1 stores the module pointer and loads the settings file from the current directory.
    // The return value is 1, and `calls()` stays empty, so the driver is not touched.
    EXPECT_EQ(DllEntryPoint(&module, 1, nullptr), 1);
    EXPECT_EQ(libraryState.moduleHandle, &module);
    EXPECT_EQ(fields(libraryState.settings),
              fields(CanSettings{.bitrate = 250, .globalMaskXtd = bits(0x9FFFFFFFu)}));
    EXPECT_TRUE(calls().empty());
}

TEST_F(EntryPoint, ProcessAttachWithoutAFileKeepsTheDefaults)
{
    int module = 0;
    EXPECT_EQ(DllEntryPoint(&module, 1, nullptr), 1);
    EXPECT_EQ(libraryState.moduleHandle, &module);
    EXPECT_EQ(fields(libraryState.settings), fields(CanSettings{}));
    EXPECT_EQ(filesIn(directory), 0u);
}

TEST_F(EntryPoint, OtherReasonsChangeNothing)
{
    int module = 0;
    writeSettingsFile("[MORVANTIS]\r\nBITRATE=250\r\n");
    // Every reason other than 1, including the largest value, returns 1 but stores no handle and
    // loads nothing. The file written above stays the only entry in the directory.
    for (const std::uint32_t reason : {0u, 2u, 3u, 4u, 0xFFFFFFFFu}) {
        SCOPED_TRACE("reason " + std::to_string(reason));
        EXPECT_EQ(DllEntryPoint(&module, reason, nullptr), 1);
        EXPECT_EQ(libraryState.moduleHandle, nullptr);
        EXPECT_EQ(fields(libraryState.settings), fields(CanSettings{}));
    }
    EXPECT_EQ(filesIn(directory), 1u);
    EXPECT_TRUE(calls().empty());
}

} // namespace
} // namespace morvantis::testing
