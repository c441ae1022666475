// The setup dialog on a real screen: CAN_InterfaceSetup runs the modal
// dialog on the test's thread while a second thread plays the user (finds
// the dialog, reads and sets its controls, presses a button, deals with
// the message boxes). The dialog at opening is saved as display_dialog.bmp
// next to the program.
#include "tests/setup_dialog_lists.h"
#include "tests/wine/fixture.h"

#include <gtest/gtest.h>

#include "morvantis.h"
#include "sim/sim_control.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using SetupFunction = int32_t(__stdcall*)(void*);
using ExitFunction = int32_t(__stdcall*)();

// Control ids of the setup dialog, the same ids that the template test expects.
constexpr int kChannelList = 1010;
constexpr int kBitrateList = 1011;
constexpr int kCodeStd = 1021;
constexpr int kMaskStd = 1022;
constexpr int kMaskXtd = 1023;
constexpr int kCodeXtd = 1024;
constexpr int kVersionLine = 1025;
// Used with ItemText on a message box window to read the box's message.
constexpr int kBoxText = 0xFFFF; // the text of a message box

// Every wait gives up after this long, so a dialog that never appears fails the test instead of
// hanging it.
constexpr DWORD kPatienceMs = 15000;

std::string ProgramDirectory()
{
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string directory(path, length);
    // The trailing separator is kept. With no separator, find_last_of gives npos, npos + 1 is 0,
    // and the result is empty.
    return directory.substr(0, directory.find_last_of("\\/") + 1);
}

// Each test works in a fresh directory of its own, where the library reads
// and writes MORVANTIS.INI.
void EnterWorkDirectory(const char* settings)
{
    // Every test uses the same directory. The settings file is deleted first so that one test's
    // file does not carry over to the next; a CreateDirectoryA failure because the directory
    // already exists is ignored.
    const std::string directory = ProgramDirectory() + "display_dialog.work";
    CreateDirectoryA(directory.c_str(), nullptr);
    SetCurrentDirectoryA(directory.c_str());
    DeleteFileA("MORVANTIS.INI");
    if (settings != nullptr) {
        // Written in binary mode, so the "\r\n" in the settings text reaches the file as written.
        std::ofstream(".\\MORVANTIS.INI", std::ios::binary) << settings;
    }
}

// The settings file's content, or "(none)" when there is none.
std::string SettingsFile()
{
    std::ifstream file(".\\MORVANTIS.INI", std::ios::binary);
    if (!file) {
        return "(none)";
    }
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Input and output of one EnumWindows pass. `found` is the first match, or stays null.
struct Search {
    const char* title;
    HWND skip;
    HWND found;
};

BOOL CALLBACK MatchWindow(HWND window, LPARAM data)
{
    auto* search = reinterpret_cast<Search*>(data);
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    char windowClass[16] = "";
    GetClassNameA(window, windowClass, sizeof windowClass);
    if (process != GetCurrentProcessId() || window == search->skip || !IsWindowVisible(window) ||
        std::string(windowClass) != "#32770") {
        return TRUE;
    }
    // Only now the title: asking for it waits for the window's thread.
    char title[64] = "";
    GetWindowTextA(window, title, sizeof title);
    if (std::string(title) == search->title) {
        search->found = window;
        // Returning FALSE stops the enumeration at the first match.
        return FALSE;
    }
    return TRUE;
}

// Waits for a visible dialog window of this process with this title (other
// than `skip`); null once `patienceMs` ran out.
HWND WaitForDialog(const char* title, HWND skip = nullptr, DWORD patienceMs = kPatienceMs)
{
    // Polls every 50 ms. With a patience of 0 it searches exactly once.
    for (DWORD waited = 0;; waited += 50) {
        Search search{title, skip, nullptr};
        EnumWindows(MatchWindow, reinterpret_cast<LPARAM>(&search));
        if (search.found != nullptr || waited >= patienceMs) {
            return search.found;
        }
        Sleep(50);
    }
}

bool WaitUntilGone(HWND window)
{
    for (DWORD waited = 0; waited < kPatienceMs; waited += 50) {
        if (!IsWindow(window)) {
            return true;
        }
        Sleep(50);
    }
    return false;
}

std::string ItemText(HWND dialog, int id)
{
    char text[256] = "";
    GetDlgItemTextA(dialog, id, text, sizeof text);
    return text;
}

std::vector<std::string> ListEntries(HWND dialog, int id)
{
    std::vector<std::string> entries;
    // On failure CB_GETCOUNT gives CB_ERR (-1), and then the loop does not run.
    const auto count = SendDlgItemMessageA(dialog, id, CB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < count; ++i) {
        char text[64] = "";
        SendDlgItemMessageA(dialog, id, CB_GETLBTEXT, static_cast<WPARAM>(i),
                            reinterpret_cast<LPARAM>(text));
        entries.emplace_back(text);
    }
    return entries;
}

int Selection(HWND dialog, int id)
{
    // -1 (CB_ERR) when nothing is selected.
    return static_cast<int>(SendDlgItemMessageA(dialog, id, CB_GETCURSEL, 0, 0));
}

void Select(HWND dialog, int id, int index)
{
    // Sent from the player thread, the message is handled on the dialog's thread, and the call
    // waits until that is done.
    SendDlgItemMessageA(dialog, id, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
}

// A click on a button, handled by the dialog's own thread.
void Press(HWND dialog, int id)
{
    // The message is posted rather than sent, because handling the click may open a modal message
    // box; a sent message would block the player thread until that box closed.
    PostMessageA(GetDlgItem(dialog, id), BM_CLICK, 0, 0);
}

// The window as it is on the screen, as a 24-bit BMP file.
bool SaveScreenshot(HWND window, const std::string& path)
{
    RECT rect;
    GetWindowRect(window, &rect);
    const int width = rect.right - rect.left;
    const int height = rect.bottom - rect.top;
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateCompatibleBitmap(screen, width, height);
    HGDIOBJ previous = SelectObject(memory, bitmap);
    const bool copied = BitBlt(memory, 0, 0, width, height, screen, rect.left, rect.top, SRCCOPY);
    // The bitmap is taken out of the memory DC before GetDIBits, which needs it not to be selected
    // into a DC.
    SelectObject(memory, previous);

    BITMAPINFOHEADER info{};
    info.biSize = sizeof info;
    info.biWidth = width;
    // A positive height asks GetDIBits for bottom-up rows, which is the usual order of a BMP file.
    info.biHeight = height;
    info.biPlanes = 1;
    info.biBitCount = 24;
    info.biCompression = BI_RGB;
    // Rows are padded to four bytes: a width of 5 gives 15 bytes, stored as 16.
    const int stride = (width * 3 + 3) & ~3;
    std::vector<char> pixels(static_cast<std::size_t>(stride * height));
    const int lines = GetDIBits(memory, bitmap, 0, static_cast<UINT>(height), pixels.data(),
                                reinterpret_cast<BITMAPINFO*>(&info), DIB_RGB_COLORS);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    // The file is written only when both the copy and every row succeeded.
    if (!copied || lines != height) {
        return false;
    }

    BITMAPFILEHEADER header{};
    header.bfType = 0x4D42; // "BM"
    // The pixels follow the two headers directly, since no colour table is written for 24 bits.
    header.bfOffBits = sizeof header + sizeof info;
    header.bfSize = header.bfOffBits + static_cast<DWORD>(pixels.size());
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(&header), sizeof header);
    file.write(reinterpret_cast<const char*>(&info), sizeof info);
    file.write(pixels.data(), static_cast<std::streamsize>(pixels.size()));
    return static_cast<bool>(file);
}

// What the user saw of the dialog when it opened.
struct Opening {
    HWND dialog = nullptr;
    HWND owner = nullptr;
    std::string version;
    std::vector<std::string> channels;
    // -2 means never read, distinct from -1 (CB_ERR), which means the list had no selection.
    int channel = -2;
    std::vector<std::string> bitrates;
    int bitrate = -2;
    std::vector<std::string> edits; // mask std, code std, mask xtd, code xtd
};

Opening ReadOpening(HWND dialog)
{
    Opening seen;
    seen.dialog = dialog;
    seen.owner = GetWindow(dialog, GW_OWNER);
    seen.version = ItemText(dialog, kVersionLine);
    seen.channels = ListEntries(dialog, kChannelList);
    seen.channel = Selection(dialog, kChannelList);
    seen.bitrates = ListEntries(dialog, kBitrateList);
    seen.bitrate = Selection(dialog, kBitrateList);
    for (const int id : {kMaskStd, kCodeStd, kMaskXtd, kCodeXtd}) {
        seen.edits.push_back(ItemText(dialog, id));
    }
    return seen;
}

// A message box as the user met it.
struct SeenBox {
    std::string text;
    HWND owner;
    bool dialogEnabled;
};

// Runs CAN_InterfaceSetup(owner) on this thread while `user` plays the
// user on another. Whatever the user leaves open is cancelled afterwards,
// so that a failed test cannot hang.
int32_t RunWithUser(const fixture::Library& library, HWND owner, const std::function<void()>& user)
{
    const auto setup = library.get<SetupFunction>("CAN_InterfaceSetup");
    EXPECT_NE(setup, nullptr);
    if (setup == nullptr) {
        return 0;
    }
    // After the user script, the player closes any library message box still open and cancels the
    // dialog. That lets setup() return, so join() cannot wait forever.
    std::thread player([&user] {
        user();
        // Each box is found with patience 0, closed with OK and waited out, until no box remains.
        for (HWND box; (box = WaitForDialog("morvantis.dll", nullptr, 0)) != nullptr;) {
            Press(box, IDOK);
            WaitUntilGone(box);
        }
        if (HWND left = WaitForDialog("CAN Setup", nullptr, 0); left != nullptr) {
            PostMessageA(left, WM_COMMAND, IDCANCEL, 0);
        }
    });
    // The modal dialog's message loop runs on this thread, so this call returns only once the
    // dialog has closed.
    const int32_t result = setup(owner);
    player.join();
    return result;
}

std::string Joined(const std::vector<std::string>& items)
{
    std::string text;
    for (const std::string& item : items) {
        text += "[" + item + "]";
    }
    return text;
}

std::string OpSequence(const std::vector<SimCall>& log)
{
    std::string text;
    for (const SimCall& call : log) {
        text += std::string(sim::OpName(call.op)) + " ";
    }
    return text;
}

TEST(SetupDialog, OkAppliesRestartsAndSavesTheDialogsValues)
{
    EnterWorkDirectory(nullptr);
    simReset();
    fixture::Library library;
    Opening seen;
    bool screenshot = false;
    const int32_t result = RunWithUser(library, nullptr, [&] {
        const HWND dialog = WaitForDialog("CAN Setup");
        if (dialog == nullptr) {
            return;
        }
        // The pause lets the dialog paint before the screenshot is taken.
        Sleep(700); // let it paint before the picture is taken
        seen = ReadOpening(dialog);
        screenshot = SaveScreenshot(dialog, ProgramDirectory() + "display_dialog.bmp");
        // Index 7 on both lists: the channel becomes USBcan C1 (per the comment below), and the
        // bitrate becomes 500, as the saved file shows.
        Select(dialog, kChannelList, 7);
        Select(dialog, kBitrateList, 7);
        SetDlgItemTextA(dialog, kMaskStd, "7F0");
        // Leading spaces and a 0x prefix are accepted; the saved value is 0x00000120.
        SetDlgItemTextA(dialog, kCodeStd, "  0x120");
        SetDlgItemTextA(dialog, kMaskXtd, "1FFFFF00");
        // "-1" is accepted and saved as 0xFFFFFFFF.
        SetDlgItemTextA(dialog, kCodeXtd, "-1");
        Press(dialog, IDOK);
        WaitUntilGone(dialog);
    });
    EXPECT_EQ(result, 1);
    EXPECT_NE(seen.dialog, nullptr);
    EXPECT_TRUE(screenshot);
    EXPECT_EQ(seen.owner, nullptr);
    EXPECT_EQ(seen.version, "DLL-Version: V1.00r0");
    EXPECT_EQ(Joined(seen.channels), Joined(morvantis::expected::kChannelNames));
    // With no settings file, the dialog opens at channel index 2 and bitrate index 4.
    EXPECT_EQ(seen.channel, 2);
    EXPECT_EQ(Joined(seen.bitrates), Joined(morvantis::expected::kBitrates));
    EXPECT_EQ(seen.bitrate, 4);
    EXPECT_EQ(Joined(seen.edits), "[000][000][00000000][00000000]");

    // The restart: down, then up on USBcan C1 (type 11, mask bit 7).
    const std::vector<SimCall> log = fixture::DriverCalls();
    EXPECT_EQ(OpSequence(log), "CLOSE_PORT CLOSE_DRIVER OPEN_DRIVER GET_CHANNEL_MASK OPEN_PORT "
                               "SET_BITRATE SET_OUTPUT SET_ACCEPTANCE SET_ACCEPTANCE SET_MODE "
                               "ACTIVATE ");
    // Positions in the 11-call sequence: 3 is GET_CHANNEL_MASK, 4 OPEN_PORT, 5 SET_BITRATE, 7 and
    // 8 the two acceptances, 9 SET_MODE and 10 ACTIVATE.
    if (log.size() == 11) {
        EXPECT_EQ(log[3].arg[0], 11u);
        EXPECT_EQ(log[3].result, 0x80u);
        EXPECT_EQ(log[5].arg[2], 500000u);
        EXPECT_EQ(log[7].arg[2], 0x120u);      // standard code
        EXPECT_EQ(log[7].arg[3], 0x7F0u);      // standard mask
        EXPECT_EQ(log[8].arg[2], 0xFFFFFFFFu); // extended code, bit 31 added
        EXPECT_EQ(log[8].arg[3], 0x9FFFFF00u); // extended mask, bit 31 added
        EXPECT_EQ(log[9].result, 0u);
        EXPECT_EQ(log[10].result, 0u);
    }
    // arg[0] of the OPEN_PORT call, or 0 when the log is too short to hold one.
    EXPECT_EQ(simActiveChannels(log.size() > 4 ? static_cast<int32_t>(log[4].arg[0]) : 0), 0x80u);

    // Masks and codes are saved as eight hex digits with a 0x prefix, and the bitrate as the
    // number of kbit/s.
    EXPECT_EQ(SettingsFile(), "[MORVANTIS]\r\n"
                              "CHANNEL_INDEX=7\r\n"
                              "BITRATE=500\r\n"
                              "GLOBALMASKSTD=0x000007F0\r\n"
                              "GLOBALCODESTD=0x00000120\r\n"
                              "GLOBALMASKXTD=0x1FFFFF00\r\n"
                              "GLOBALCODEXTD=0xFFFFFFFF\r\n");
    library.get<ExitFunction>("CAN_Exit")();
}

TEST(SetupDialog, CancelChangesNothing)
{
    // These preloaded settings must come back byte for byte after Cancel.
    const char* settings = "[MORVANTIS]\r\nCHANNEL_INDEX=18\r\nBITRATE=250\r\n";
    EnterWorkDirectory(settings);
    simReset();
    fixture::Library library;
    // An owner window of the test's own, which the dialog disables while
    // it is open.
    const HWND owner = CreateWindowExA(0, "STATIC", "owner", WS_OVERLAPPEDWINDOW, 300, 300, 200,
                                       100, nullptr, nullptr, nullptr, nullptr);
    Opening seen;
    bool ownerEnabled = true;
    const int32_t result = RunWithUser(library, owner, [&] {
        const HWND dialog = WaitForDialog("CAN Setup");
        if (dialog == nullptr) {
            return;
        }
        seen = ReadOpening(dialog);
        // Read while the dialog is still open.
        ownerEnabled = IsWindowEnabled(owner) != FALSE;
        Select(dialog, kChannelList, 0);
        Select(dialog, kBitrateList, 0);
        SetDlgItemTextA(dialog, kMaskStd, "7FF");
        Press(dialog, IDCANCEL);
        WaitUntilGone(dialog);
    });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(seen.owner, owner);
    EXPECT_FALSE(ownerEnabled);
    // CHANNEL_INDEX=18 selects entry 18, and BITRATE=250 selects entry 6 of the bitrate list.
    EXPECT_EQ(seen.channel, 18);
    EXPECT_EQ(seen.bitrate, 6);
    // Cancel must not restart the driver, so not one driver call may be logged.
    EXPECT_EQ(simCallCount(), 0);
    EXPECT_EQ(SettingsFile(), settings);
    DestroyWindow(owner);
}

TEST(SetupDialog, FailingRestartShowsBothBoxesOwnedByTheDialogAndKeepsTheFile)
{
    const char* settings = "[MORVANTIS]\r\nCHANNEL_INDEX=2\r\nBITRATE=100\r\n";
    EnterWorkDirectory(settings);
    simReset();
    // Activation reports the port as offline, so the restart that follows OK fails.
    simSetStatus(SIM_ACTIVATE, NCD_PORT_IS_OFFLINE);
    fixture::Library library;
    HWND dialog = nullptr;
    std::vector<SeenBox> boxes;
    const int32_t result = RunWithUser(library, nullptr, [&] {
        dialog = WaitForDialog("CAN Setup");
        if (dialog == nullptr) {
            return;
        }
        Select(dialog, kChannelList, 0);
        SetDlgItemTextA(dialog, kMaskStd, "7FF");
        Press(dialog, IDOK);
        // The previous box is passed as `skip`, so the second search cannot find the first box
        // while it is still closing.
        HWND previous = nullptr;
        for (int i = 0; i < 2; ++i) {
            const HWND box = WaitForDialog("morvantis.dll", previous);
            if (box == nullptr) {
                return;
            }
            // A short pause before the box's text and owner are read.
            Sleep(200);
            boxes.push_back(SeenBox{ItemText(box, kBoxText), GetWindow(box, GW_OWNER),
                                    IsWindowEnabled(dialog) != FALSE});
            Press(box, IDOK);
            WaitUntilGone(box);
            previous = box;
        }
        WaitUntilGone(dialog);
    });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(boxes.size(), std::size_t{2});
    if (boxes.size() == 2) {
        EXPECT_EQ(boxes[0].text, "Could not ActivateChannel\n Reason: PORT_IS_OFFLINE (e.g. "
                                 "CANCAB not connected) (code 113) !");
        EXPECT_EQ(boxes[1].text, "Could not init CAN with these settings !");
        for (const SeenBox& box : boxes) {
            EXPECT_EQ(box.owner, dialog);
            EXPECT_FALSE(box.dialogEnabled);
        }
    }
    // A failed restart leaves the settings file as it was.
    EXPECT_EQ(SettingsFile(), settings);

    // The new values are in memory all the same.
    CanDllInfo info{};
    // Although the file is unchanged, the library reports the channel chosen in the dialog (index
    // 0, "Virtual C1").
    library.get<int32_t(__stdcall*)(CanDllInfo*)>("CAN_DLL_Info")(&info);
    EXPECT_STREQ(info.channelName, "Virtual C1");
    library.get<ExitFunction>("CAN_Exit")();
}

} // namespace
