// The setup dialog on the in-memory dialog: what it shows when it opens,
// what OK takes back, the restart and the save, Cancel, and a restart that
// fails.
#include "tests/native/fixture.h"
#include "tests/setup_dialog_lists.h"

#include "morvantis.h"
#include "src/resources/resource_ids.h"

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace morvantis::testing {
namespace {

using host::InMemoryDialog;

// The command ids the tests press to end the dialog, for OK and Cancel.
constexpr std::int32_t kOk = 1;
constexpr std::int32_t kCancel = 2;

// What the dialog showed when it opened.
struct Shown {
    std::string version;
    std::vector<std::string> channels;
    // Starts at -2 so an unfilled Shown is told apart from -1, which the tests expect for a list
    // with nothing selected.
    std::int32_t channel = -2;
    std::vector<std::string> bitrates;
    std::int32_t bitrate = -2;
    std::string maskStd, codeStd, maskXtd, codeXtd;
};

// Called before any action, so it captures the controls exactly as the dialog filled them on
// opening.
Shown ReadControls(InMemoryDialog& dialog)
{
    Shown shown;
    shown.version = dialog.text(IDC_DLL_VERSION);
    shown.channels = dialog.list(IDC_CHANNEL_INDEX).entries;
    shown.channel = dialog.list(IDC_CHANNEL_INDEX).selection;
    shown.bitrates = dialog.list(IDC_BITRATE).entries;
    shown.bitrate = dialog.list(IDC_BITRATE).selection;
    shown.maskStd = dialog.text(IDC_GLOBAL_MASK_STD);
    shown.codeStd = dialog.text(IDC_GLOBAL_CODE_STD);
    shown.maskXtd = dialog.text(IDC_GLOBAL_MASK_XTD);
    shown.codeXtd = dialog.text(IDC_GLOBAL_CODE_XTD);
    return shown;
}

// The user's side of the dialog: what it saw, and the dialog itself (the
// owner that boxes shown from it must name).
struct Session {
    Shown shown;
    void* window = nullptr;
};

using Actions = std::function<void(InMemoryDialog&)>;

// Runs CAN_InterfaceSetup with a user who does `actions` and then presses
// `command`.
std::int32_t RunDialog(Session& session, const Actions& actions, std::int32_t command)
{
    // The dialog user runs inside CAN_InterfaceSetup once the dialog exists. It records the
    // opening state and the window first, then runs the actions, then presses the command that
    // ends the dialog. It captures `session` by reference, which stays valid because
    // CAN_InterfaceSetup returns before RunDialog does.
    host::SetDialogUser([&](InMemoryDialog& dialog) {
        session.shown = ReadControls(dialog);
        session.window = dialog.window();
        if (actions) {
            actions(dialog);
        }
        dialog.press(command);
    });
    // No parent window. Both OK and Cancel make CAN_InterfaceSetup return 1 in these tests.
    return CAN_InterfaceSetup(nullptr);
}

Actions TypeInto(int id, std::string text)
{
    // The text is captured by value, so the action can run after the caller's string is gone.
    return [id, text](InMemoryDialog& dialog) { dialog.type(id, text); };
}

Actions Pick(int id, std::int32_t index)
{
    return [id, index](InMemoryDialog& dialog) { dialog.selectListEntry(id, index); };
}

// What the dialog works on: the settings and the bitrate index it
// remembers.
struct DialogState {
    CanSettings settings;
    // 4 is the list position the dialog shows for the default bitrate 100 (OpensWithTheDefaults).
    std::int32_t bitrateIndex = 4;
};

DialogState Current()
{
    // Reads the settings together with the dialog's remembered bitrate index, since OK and the
    // opening can change both.
    return {libraryState.settings, libraryState.setupDialog.bitrateIndex};
}

void Restore(const DialogState& state)
{
    libraryState.settings = state.settings;
    libraryState.setupDialog.bitrateIndex = state.bitrateIndex;
}

// The seven fields in order: channel, bitrate, bitrate index, mask and code
// standard, mask and code extended.
std::vector<std::int32_t> Fields(const DialogState& state)
{
    // A vector so a mismatch prints both sides and the position of the field that differs.
    const CanSettings& s = state.settings;
    return {s.channelIndex,  s.bitrate,       state.bitrateIndex, s.globalMaskStd,
            s.globalCodeStd, s.globalMaskXtd, s.globalCodeXtd};
}

// Masks and codes are taken as unsigned so patterns such as 0xFFFFFFFF can be written directly,
// then stored as their int32 bit pattern.
DialogState Settings(std::int32_t channel, std::int32_t bitrate, std::int32_t bitrateIndex,
                     std::uint32_t maskStd = 0, std::uint32_t codeStd = 0,
                     std::uint32_t maskXtd = 0, std::uint32_t codeXtd = 0)
{
    DialogState state;
    CanSettings& s = state.settings;
    state.bitrateIndex = bitrateIndex;
    s.channelIndex = channel;
    s.bitrate = bitrate;
    s.globalMaskStd = static_cast<std::int32_t>(maskStd);
    s.globalCodeStd = static_cast<std::int32_t>(codeStd);
    s.globalMaskXtd = static_cast<std::int32_t>(maskXtd);
    s.globalCodeXtd = static_cast<std::int32_t>(codeXtd);
    return state;
}

// What a save of the default settings writes into a file that did not exist before.
const std::string kDefaultFile = "[MORVANTIS]\r\n"
                                 "CHANNEL_INDEX=2\r\n"
                                 "BITRATE=100\r\n"
                                 "GLOBALMASKSTD=0x00000000\r\n"
                                 "GLOBALCODESTD=0x00000000\r\n"
                                 "GLOBALMASKXTD=0x00000000\r\n"
                                 "GLOBALCODEXTD=0x00000000\r\n";

using SetupDialog = LibraryTest;

TEST_F(SetupDialog, OpensWithTheDefaults)
{
    Session session;
    EXPECT_EQ(RunDialog(session, {}, kCancel), 1);
    const Shown& shown = session.shown;
    // At the defaults the standard fields show three hex digits and the extended ones eight.
    EXPECT_EQ(shown.version, "DLL-Version: V1.00r0");
    EXPECT_EQ(shown.channels, expected::kChannelNames);
    EXPECT_EQ(shown.channel, 2);
    EXPECT_EQ(shown.bitrates, expected::kBitrates);
    EXPECT_EQ(shown.bitrate, 4);
    EXPECT_EQ(shown.maskStd, "000");
    EXPECT_EQ(shown.codeStd, "000");
    EXPECT_EQ(shown.maskXtd, "00000000");
    EXPECT_EQ(shown.codeXtd, "00000000");
}

struct OpeningCase {
    const char* name;
    DialogState before;
    std::int32_t channelSelection;
    std::int32_t bitrateSelection;
    std::vector<std::string> edits; // mask std, code std, mask xtd, code xtd
};

TEST_F(SetupDialog, ShowsTheSettingsAtOpening)
{
    // Bitrate 33 has no list entry, so the kept index stays selected; 250 selects entry 6.
    // Channels 25 and -1 lie outside the list and leave it unselected. Hex is shown in upper case,
    // and a standard value wider than three digits is shown in full.
    const OpeningCase cases[] = {
        {"bitrate without an entry shows the kept index",
         Settings(2, 33, 4),
         2,
         4,
         {"000", "000", "00000000", "00000000"}},
        {"bitrate without an entry, index from an earlier OK",
         Settings(2, 33, 7),
         2,
         7,
         {"000", "000", "00000000", "00000000"}},
        {"bitrate with an entry selects it",
         Settings(2, 250, 4),
         2,
         6,
         {"000", "000", "00000000", "00000000"}},
        {"last channel", Settings(18, 1000, 4), 18, 8, {"000", "000", "00000000", "00000000"}},
        {"channel 25 leaves the list unselected",
         Settings(25, 100, 4),
         -1,
         4,
         {"000", "000", "00000000", "00000000"}},
        {"channel -1 leaves the list unselected",
         Settings(-1, 100, 4),
         -1,
         4,
         {"000", "000", "00000000", "00000000"}},
        {"values shown in upper case, wide ones in full",
         Settings(2, 100, 4, 0x7FF, 0x12345, 0x1ABCDEF, 0xFFFFFFFF),
         2,
         4,
         {"7FF", "12345", "01ABCDEF", "FFFFFFFF"}},
    };
    for (const OpeningCase& c : cases) {
        SCOPED_TRACE(c.name);
        Restore(c.before);
        Session session;
        RunDialog(session, {}, kCancel);
        EXPECT_EQ(session.shown.channel, c.channelSelection);
        EXPECT_EQ(session.shown.bitrate, c.bitrateSelection);
        EXPECT_EQ((std::vector<std::string>{session.shown.maskStd, session.shown.codeStd,
                                            session.shown.maskXtd, session.shown.codeXtd}),
                  c.edits);
        // Opening writes the selected bitrate index back into the remembered index, so even after
        // Cancel it follows what was shown, e.g. 250 leaves 6.
        EXPECT_EQ(libraryState.setupDialog.bitrateIndex, c.bitrateSelection);
    }
}

struct OkCase {
    const char* name;
    DialogState before;
    std::vector<Actions> actions;
    DialogState after;
};

TEST_F(SetupDialog, OkTakesTheValuesBack)
{
    const std::string zeros31(31, '0');
    // Hex text allows leading blanks and 0x, and reads up to the first non-hex character; empty
    // text gives 0. -1 and values wider than 32 bits both give FFFFFFFF. Only 31 characters are
    // read, so 31 zeros then "1" give 0. An unmatched bitrate becomes the shown entry's value (33
    // becomes 100). An unselected channel or bitrate list keeps the old values.
    const OkCase cases[] = {
        {"nothing changed", Settings(2, 100, 4), {}, Settings(2, 100, 4)},
        {"7ff",
         Settings(2, 100, 4),
         {TypeInto(IDC_GLOBAL_MASK_STD, "7ff")},
         Settings(2, 100, 4, 0x7FF)},
        {"leading blanks and 0x",
         Settings(2, 100, 4),
         {TypeInto(IDC_GLOBAL_CODE_STD, "  0x1A")},
         Settings(2, 100, 4, 0, 0x1A)},
        {"empty text",
         Settings(2, 100, 4, 0x7FF),
         {TypeInto(IDC_GLOBAL_MASK_STD, "")},
         Settings(2, 100, 4)},
        {"digits up to the first other character",
         Settings(2, 100, 4),
         {TypeInto(IDC_GLOBAL_MASK_XTD, "12G4")},
         Settings(2, 100, 4, 0, 0, 0x12)},
        {"FFFFFFFF stays the pattern",
         Settings(2, 100, 4),
         {TypeInto(IDC_GLOBAL_CODE_XTD, "FFFFFFFF")},
         Settings(2, 100, 4, 0, 0, 0, 0xFFFFFFFF)},
        {"-1 is the pattern FFFFFFFF",
         Settings(2, 100, 4),
         {TypeInto(IDC_GLOBAL_MASK_STD, "-1")},
         Settings(2, 100, 4, 0xFFFFFFFF)},
        {"wider than 32 bits",
         Settings(2, 100, 4),
         {TypeInto(IDC_GLOBAL_MASK_XTD, "123456789")},
         Settings(2, 100, 4, 0, 0, 0xFFFFFFFF)},
        {"only the first 31 characters count",
         Settings(2, 100, 4, 0x55),
         {TypeInto(IDC_GLOBAL_MASK_STD, zeros31 + "1")},
         Settings(2, 100, 4)},
        {"wide standard mask shown in full and taken back",
         Settings(2, 100, 4, 0x12345, 0xABCD),
         {},
         Settings(2, 100, 4, 0x12345, 0xABCD)},
        {"each edit goes to its own field",
         Settings(2, 100, 4),
         {TypeInto(IDC_GLOBAL_MASK_STD, "1"), TypeInto(IDC_GLOBAL_CODE_STD, "2"),
          TypeInto(IDC_GLOBAL_MASK_XTD, "3"), TypeInto(IDC_GLOBAL_CODE_XTD, "4")},
         Settings(2, 100, 4, 1, 2, 3, 4)},
        {"picked channel and bitrate",
         Settings(2, 100, 4),
         {Pick(IDC_CHANNEL_INDEX, 11), Pick(IDC_BITRATE, 8)},
         Settings(11, 1000, 8)},
        {"bitrate without an entry becomes the shown one",
         Settings(2, 33, 4),
         {},
         Settings(2, 100, 4)},
        {"channel 25 without a pick stays", Settings(25, 100, 4), {}, Settings(25, 100, 4)},
        {"channel -1 without a pick stays", Settings(-1, 100, 4), {}, Settings(-1, 100, 4)},
        {"channel 25 with a pick",
         Settings(25, 100, 4),
         {Pick(IDC_CHANNEL_INDEX, 0)},
         Settings(0, 100, 4)},
        {"bitrate list without a selection keeps bitrate and index",
         Settings(2, 33, 5),
         {Pick(IDC_BITRATE, -1)},
         Settings(2, 33, 5)},
    };
    for (const OkCase& c : cases) {
        SCOPED_TRACE(c.name);
        Restore(c.before);
        // A fresh connection each round, so every OK restarts from a channel that was never
        // brought up.
        libraryState.connection = DriverConnection{};
        Session session;
        // Runs the case's actions in order, as one action for RunDialog.
        const Actions all = [&c](InMemoryDialog& dialog) {
            for (const Actions& action : c.actions) {
                action(dialog);
            }
        };
        EXPECT_EQ(RunDialog(session, all, kOk), 1);
        EXPECT_EQ(Fields(Current()), Fields(c.after));
    }
}

TEST_F(SetupDialog, OkWithoutChangeRestartsAndSavesAllSixKeys)
{
    Session session;
    EXPECT_EQ(RunDialog(session, {}, kOk), 1);
    // No port is open yet, so closing port -1 reports 118 and the restart goes on anyway. Bitrate
    // 100 becomes 100000. The extended acceptance gets bit 31 set in both code and mask, so zeros
    // become 0x80000000/0x80000000.
    EXPECT_EQ(calls(), (std::vector<std::string>{
                           "CLOSE_PORT(-1) = 118",
                           "CLOSE_DRIVER() = 0",
                           "OPEN_DRIVER() = 0",
                           "GET_CHANNEL_MASK(2, 0, 0) = 0x4",
                           "OPEN_PORT(MORVANTIS, 0x4, 0x4, 1024 -> 0, 0x4) = 0",
                           "SET_BITRATE(0, 0x4, 100000) = 0",
                           "SET_OUTPUT(0, 0x4, 1) = 0",
                           "SET_ACCEPTANCE(0, 0x4, 0x0/0x0) = 0",
                           "SET_ACCEPTANCE(0, 0x4, 0x80000000/0x80000000) = 0",
                           "SET_MODE(0, 0x4, 0, 0) = 0",
                           "ACTIVATE(0, 0x4) = 0",
                       }));
    // OK writes all six keys, here into a new file, and shows no message box.
    EXPECT_EQ(readSettingsFile(), kDefaultFile);
    EXPECT_TRUE(boxes.empty());
    // Never brought up before, the channel is up once the dialog has closed.
    EXPECT_TRUE(libraryState.connection.initialised);
    EXPECT_EQ(simActiveChannels(0), 0x4u);
}

TEST_F(SetupDialog, OkRestartsARunningChannelWithTheNewValues)
{
    // The section sits after another one and holds only BITRATE, so the save must replace that
    // line and append the other five keys after it.
    writeSettingsFile("[OTHER]\r\nKEY=kept\r\n[MORVANTIS]\r\nBITRATE=100\r\n");
    ASSERT_EQ(CAN_Init(), 0);
    simClearCalls();
    Session session;
    const Actions change = [](InMemoryDialog& dialog) {
        dialog.selectListEntry(IDC_CHANNEL_INDEX, 7);
        dialog.selectListEntry(IDC_BITRATE, 7);
        dialog.type(IDC_GLOBAL_MASK_STD, "7F0");
        dialog.type(IDC_GLOBAL_CODE_STD, "120");
        dialog.type(IDC_GLOBAL_MASK_XTD, "1FFFFF00");
        dialog.type(IDC_GLOBAL_CODE_XTD, "00ABCD00");
    };
    EXPECT_EQ(RunDialog(session, change, kOk), 1);
    // Bitrate entry 7 becomes 500000. Extended code 0x00ABCD00 and mask 0x1FFFFF00 go out with bit
    // 31 set, as 0x80ABCD00/0x9FFFFF00.
    EXPECT_EQ(calls(), (std::vector<std::string>{
                           "CLOSE_PORT(0) = 0",
                           "CLOSE_DRIVER() = 0",
                           "OPEN_DRIVER() = 0",
                           "GET_CHANNEL_MASK(11, 0, 0) = 0x80",
                           "OPEN_PORT(MORVANTIS, 0x80, 0x80, 1024 -> 0, 0x80) = 0",
                           "SET_BITRATE(0, 0x80, 500000) = 0",
                           "SET_OUTPUT(0, 0x80, 1) = 0",
                           "SET_ACCEPTANCE(0, 0x80, 0x120/0x7F0) = 0",
                           "SET_ACCEPTANCE(0, 0x80, 0x80ABCD00/0x9FFFFF00) = 0",
                           "SET_MODE(0, 0x80, 0, 0) = 0",
                           "ACTIVATE(0, 0x80) = 0",
                       }));
    EXPECT_EQ(readSettingsFile(), "[OTHER]\r\nKEY=kept\r\n[MORVANTIS]\r\n"
                                  "BITRATE=500\r\n"
                                  "CHANNEL_INDEX=7\r\n"
                                  "GLOBALMASKSTD=0x000007F0\r\n"
                                  "GLOBALCODESTD=0x00000120\r\n"
                                  "GLOBALMASKXTD=0x1FFFFF00\r\n"
                                  "GLOBALCODEXTD=0x00ABCD00\r\n");
}

TEST_F(SetupDialog, CancelRestartsNothingAndWritesNothing)
{
    // Every control is changed before Cancel. None of the edits may reach the settings, the driver
    // or the file.
    Restore(Settings(2, 250, 4, 0x7FF, 0x100, 0x1000, 0x2000));
    Session session;
    const Actions change = [](InMemoryDialog& dialog) {
        dialog.selectListEntry(IDC_CHANNEL_INDEX, 0);
        dialog.selectListEntry(IDC_BITRATE, 0);
        dialog.type(IDC_GLOBAL_MASK_STD, "1");
        dialog.type(IDC_GLOBAL_CODE_STD, "1");
        dialog.type(IDC_GLOBAL_MASK_XTD, "1");
        dialog.type(IDC_GLOBAL_CODE_XTD, "1");
    };
    EXPECT_EQ(RunDialog(session, change, kCancel), 1);
    EXPECT_TRUE(calls().empty());
    EXPECT_FALSE(std::filesystem::exists(settingsFile()));
    EXPECT_TRUE(boxes.empty());
    // Only the index the opening found for 250 remains.
    EXPECT_EQ(Fields(Current()), Fields(Settings(2, 250, 6, 0x7FF, 0x100, 0x1000, 0x2000)));
}

TEST_F(SetupDialog, OtherCommandsDoNothing)
{
    Session session;
    // Presses that are neither OK nor Cancel, including control ids, must neither end the dialog
    // nor take back the typed 7FF.
    host::SetDialogUser([&](InMemoryDialog& dialog) {
        dialog.type(IDC_GLOBAL_MASK_STD, "7FF");
        for (const std::int32_t command : {0, 3, IDC_CHANNEL_INDEX, IDC_GLOBAL_MASK_STD}) {
            dialog.press(command);
        }
        EXPECT_FALSE(dialog.ended());
        dialog.press(kCancel);
    });
    EXPECT_EQ(CAN_InterfaceSetup(nullptr), 1);
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(libraryState.settings.globalMaskStd, 0);
}

struct FailingRestart {
    const char* name;
    SimOp op;
    std::uint16_t status; // 0: the driver does its work
    // With -1 no channel is picked, so the 25 restored from before stays.
    std::int32_t channel; // the channel picked in the dialog, or -1 for none
    std::vector<std::string> texts;
};

TEST_F(SetupDialog, FailingRestartShowsTheBoxesOwnedByTheDialogAndKeepsTheFile)
{
    const std::string dialogBox = "Could not init CAN with these settings !";
    // A refused activation gives the status box and then the dialog's box. Channel 25 has no
    // channel mask, so GetChannelMask fails with its own box. A driver that does not open gives
    // only the dialog's box.
    const FailingRestart cases[] = {
        {"refused activation",
         SIM_ACTIVATE,
         NCD_PORT_IS_OFFLINE,
         0,
         {"Could not ActivateChannel\n Reason: PORT_IS_OFFLINE (e.g. CANCAB not connected) "
          "(code 113) !",
          dialogBox}},
        {"no channel mask for the kept index 25",
         SIM_OPEN_DRIVER,
         0,
         -1,
         {"Could not GetChannelMask\n !", dialogBox}},
        {"driver not opened, no status box", SIM_OPEN_DRIVER, 201, 0, {dialogBox}},
    };
    const std::string before = "[MORVANTIS]\r\nCHANNEL_INDEX=25\r\nBITRATE=100\r\n";
    for (const FailingRestart& c : cases) {
        SCOPED_TRACE(c.name);
        simReset();
        simSetStatus(c.op, c.status);
        boxes.clear();
        writeSettingsFile(before);
        Restore(Settings(25, 100, 4));
        libraryState.connection = DriverConnection{};
        Session session;
        const Actions change = [&c](InMemoryDialog& dialog) {
            if (c.channel >= 0) {
                dialog.selectListEntry(IDC_CHANNEL_INDEX, c.channel);
            }
            dialog.selectListEntry(IDC_BITRATE, 6);
            dialog.type(IDC_GLOBAL_MASK_STD, "7FF");
        };
        EXPECT_EQ(RunDialog(session, change, kOk), 1);

        std::vector<std::string> texts;
        for (const host::MessageBoxCall& box : boxes) {
            texts.push_back(box.text);
            // Every box during the restart names the dialog window as owner and carries the same
            // caption.
            EXPECT_EQ(box.owner, session.window);
            EXPECT_EQ(box.caption, "morvantis.dll");
        }
        EXPECT_EQ(texts, c.texts);
        const std::int32_t channel = c.channel >= 0 ? c.channel : 25;
        // The dialog's values are taken even though the restart failed: entry 6 gives 250 and
        // index 6, and the mask becomes 7FF. The file keeps its old text and the connection stays
        // down.
        EXPECT_EQ(Fields(Current()), Fields(Settings(channel, 250, 6, 0x7FF)));
        EXPECT_EQ(readSettingsFile(), before);
        EXPECT_FALSE(libraryState.connection.initialised);
    }
}

TEST_F(SetupDialog, StatusBoxesOutsideTheDialogHaveNoOwnerAgain)
{
    simSetStatus(SIM_ACTIVATE, NCD_PORT_IS_OFFLINE);
    Session session;
    RunDialog(session, {}, kOk);
    ASSERT_EQ(boxes.size(), 2u);
    // The owner is the dialog only while it is open. The CAN_Init failure afterwards shows a box
    // with no owner.
    EXPECT_EQ(boxes[0].owner, session.window);

    EXPECT_EQ(CAN_Init(), -1);
    ASSERT_EQ(boxes.size(), 3u);
    EXPECT_EQ(boxes[2].owner, nullptr);
}

TEST_F(SetupDialog, InformationNamesTheChosenChannelAfterAFailedRestart)
{
    // The restart fails at SET_BITRATE, after the channel picked in the dialog has been taken into
    // the settings.
    simSetStatus(SIM_SET_BITRATE, NCD_WRONG_PARAMETER);
    Session session;
    RunDialog(session, Pick(IDC_CHANNEL_INDEX, 6), kOk);
    CanDllInfo info{};
    ASSERT_EQ(CAN_DLL_Info(&info), 0);
    // CAN_DLL_Info reports the name of list entry 6, the channel chosen in the dialog, even though
    // the restart failed.
    EXPECT_STREQ(info.channelName, "Leaf-USB");
}

} // namespace
} // namespace morvantis::testing
