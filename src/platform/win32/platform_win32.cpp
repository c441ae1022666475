// The platform as Windows provides it: profile functions for the settings
// file, message boxes, and modal dialogs from the module's templates.
#include "src/platform/platform.h"

#include <windows.h>

namespace morvantis::platform {

bool FindFile(const char* fileName, char (&path)[kMaxPath])
{
    // A null search path makes Windows use its default search order.
    const DWORD length = SearchPathA(nullptr, fileName, nullptr, kMaxPath, path, nullptr);
    // A result of kMaxPath or more is the size the path would need.
    return length != 0 && length < kMaxPath;
}

void ReadProfileValue(const char* section, const char* key, const char* defaultText, char* buffer,
                      std::size_t size, const char* path)
{
    // The result is not checked: the buffer holds either the value or the default, cut to size - 1
    // characters.
    GetPrivateProfileStringA(section, key, defaultText, buffer, static_cast<DWORD>(size), path);
}

void WriteProfileValue(const char* section, const char* key, const char* value, const char* path)
{
    WritePrivateProfileStringA(section, key, value, path);
}

void ShowMessageBox(void* owner, const char* text, const char* caption)
{
    // MessageBoxA blocks until the box is dismissed, and MB_OK gives it only the one button.
    MessageBoxA(static_cast<HWND>(owner), text, caption, MB_OK);
}

namespace {

// A thin wrapper around the dialog's HWND. Each call finds the child control by its id, and the
// list calls act on a combo box.
class Win32DialogControls final : public DialogControls {
public:
    explicit Win32DialogControls(HWND dialog) : dialog_(dialog) {}

    void setText(int id, const char* text) override { SetDlgItemTextA(dialog_, id, text); }

    void getText(int id, char* buffer, std::size_t size) override
    {
        GetDlgItemTextA(dialog_, id, buffer, static_cast<int>(size));
    }

    void resetList(int id) override { send(id, CB_RESETCONTENT, 0, 0); }

    void addListEntry(int id, const char* text) override
    {
        send(id, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text));
    }

    void selectListEntry(int id, std::int32_t index) override
    {
        // An index of -1 becomes CB_SETCURSEL's "clear the selection".
        send(id, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
    }

    std::int32_t selectedListEntry(int id) override
    {
        // CB_GETCURSEL gives CB_ERR (-1) when nothing is selected, the same "none" value the host
        // port uses.
        return static_cast<std::int32_t>(send(id, CB_GETCURSEL, 0, 0));
    }

    // EndDialog only marks the dialog. DialogBoxParamA returns this result once the procedure has
    // returned.
    void endDialog(std::int32_t result) override { EndDialog(dialog_, result); }

    void* window() override { return dialog_; }

private:
    LRESULT send(int id, UINT message, WPARAM wParam, LPARAM lParam)
    {
        return SendMessageA(GetDlgItem(dialog_, id), message, wParam, lParam);
    }

    HWND dialog_;
};

// The handlers travel with the dialog: DialogBoxParamA hands them to
// WM_INITDIALOG, which keeps them in the dialog's user data.
INT_PTR CALLBACK ModalDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    // It is built anew for every message; it holds nothing but the handle.
    Win32DialogControls controls(dialog);
    if (message == WM_INITDIALOG) {
        const auto* handlers = reinterpret_cast<const DialogHandlers*>(lParam);
        // The handlers are stored before init runs, so that every later message can find them.
        SetWindowLongPtrA(dialog, DWLP_USER, lParam);
        // Init's result is what WM_INITDIALOG returns; a nonzero value lets Windows set the
        // default focus.
        return handlers->init(controls);
    }
    const auto* handlers =
        reinterpret_cast<const DialogHandlers*>(GetWindowLongPtrA(dialog, DWLP_USER));
    // Until WM_INITDIALOG stores the handlers the user data is zero, so commands arriving before
    // it are skipped.
    if (message == WM_COMMAND && handlers != nullptr) {
        // LOWORD is the control's id; the notification code in the high word is dropped, so combo
        // box notifications reach the handler too.
        handlers->command(controls, LOWORD(wParam));
    }
    // Returning 0 leaves every message, WM_COMMAND included, to the default dialog handling as
    // well.
    return 0;
}

} // namespace

std::int32_t RunModalDialog(void* module, void* owner, const char* templateName,
                            const DialogHandlers& handlers)
{
    // The handlers' address is only used during this modal call, while the reference is alive.
    // DialogBoxParamA's -1 on failure is the platform's failure value.
    return static_cast<std::int32_t>(DialogBoxParamA(static_cast<HINSTANCE>(module), templateName,
                                                     static_cast<HWND>(owner), ModalDialogProc,
                                                     reinterpret_cast<LPARAM>(&handlers)));
}

} // namespace morvantis::platform
