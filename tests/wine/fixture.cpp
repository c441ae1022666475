/*
 * Supports the Windows tests. Library keeps morvantis.dll loaded for its lifetime and notes
 * whether the DLL was already present. WorkingDirectory makes a fresh temporary directory,
 * switches into it, and on destruction switches back and deletes it. DriverCalls copies the
 * simulated driver's call log. CaptureMessageBoxes points a module's MessageBoxA import at a
 * recorder that stores each box in CapturedBoxes and returns IDOK, so no dialog waits for a user.
 */
#include "tests/wine/fixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace fixture {
namespace {

// Null strings are stored as empty, and IDOK answers the box as if OK were pressed.
int WINAPI RecordMessageBox(HWND owner, LPCSTR text, LPCSTR caption, UINT type)
{
    CapturedBoxes().push_back(Box{owner, text ? text : "", caption ? caption : "", type});
    return IDOK;
}

} // namespace

// fresh_ is true when morvantis.dll was not in the process before this load. LoadLibrary's
// reference is released in the destructor.
Library::Library()
    : fresh_(GetModuleHandleA("morvantis.dll") == nullptr), module_(LoadLibraryA("morvantis.dll"))
{
    if (module_ == nullptr) {
        ADD_FAILURE() << "LoadLibrary(morvantis.dll) failed";
    }
}

Library::~Library()
{
    if (module_ != nullptr) {
        FreeLibrary(module_);
    }
}

WorkingDirectory::WorkingDirectory()
{
    char buffer[MAX_PATH];
    GetCurrentDirectoryA(MAX_PATH, buffer);
    previous_ = buffer;
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    // Each attempt appends the process id and a counter. An existing name moves on to the next
    // counter; any other error leaves path_ empty and the current directory unchanged.
    for (unsigned attempt = 0; path_.empty(); ++attempt) {
        std::snprintf(buffer, sizeof buffer, "%smorvantis-%lu-%u", temp, GetCurrentProcessId(),
                      attempt);
        if (CreateDirectoryA(buffer, nullptr)) {
            path_ = buffer;
        } else if (GetLastError() != ERROR_ALREADY_EXISTS) {
            ADD_FAILURE() << "cannot create " << buffer;
            return;
        }
    }
    if (!SetCurrentDirectoryA(path_.c_str())) {
        ADD_FAILURE() << "cannot change into " << path_;
    }
}

WorkingDirectory::~WorkingDirectory()
{
    // The previous directory is restored first, since Windows cannot remove the current directory.
    SetCurrentDirectoryA(previous_.c_str());
    if (path_.empty()) {
        return;
    }
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((path_ + "\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            // Only plain files are deleted, so RemoveDirectoryA succeeds only if no subdirectory
            // was left inside.
            if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
                DeleteFileA((path_ + "\\" + found.cFileName).c_str());
            }
        } while (FindNextFileA(search, &found));
        FindClose(search);
    }
    RemoveDirectoryA(path_.c_str());
}

void WorkingDirectory::writeFile(const char* name, const std::string& text) const
{
    // Binary mode writes the text byte for byte, with no newline translation.
    FILE* file = std::fopen((path_ + "\\" + name).c_str(), "wb");
    if (file == nullptr || std::fwrite(text.data(), 1, text.size(), file) != text.size()) {
        ADD_FAILURE() << "cannot write " << name;
    }
    if (file != nullptr) {
        std::fclose(file);
    }
}

bool WorkingDirectory::holds(const char* name) const
{
    // True for any existing entry, whether a file or a directory.
    return GetFileAttributesA((path_ + "\\" + name).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::vector<SimCall> DriverCalls()
{
    std::vector<SimCall> calls;
    SimCall call;
    // simGetCall returns zero past the last recorded call, so the log is copied in order.
    for (int32_t index = 0; simGetCall(index, &call) != 0; ++index) {
        calls.push_back(call);
    }
    return calls;
}

std::vector<SimCall> DriverCalls(SimOp op)
{
    std::vector<SimCall> calls;
    for (const SimCall& call : DriverCalls()) {
        if (call.op == op) {
            calls.push_back(call);
        }
    }
    return calls;
}

// The loop walks the import descriptors of the loaded image. For user32.dll, the name thunks run
// parallel to the address slots. Ordinal imports carry no name and are skipped. The matching slot
// is made writable only while it is overwritten. The function returns false when the module does
// not import MessageBoxA by name.
bool CaptureMessageBoxes(HMODULE module)
{
    auto* base = reinterpret_cast<std::uint8_t*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& directory =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    auto* imports = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + directory.VirtualAddress);
    for (; imports->Name != 0; ++imports) {
        // Compared without case, since import names may be stored in any case.
        if (_stricmp(reinterpret_cast<const char*>(base + imports->Name), "user32.dll") != 0) {
            continue;
        }
        auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + imports->OriginalFirstThunk);
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + imports->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) {
                continue;
            }
            const auto* byName =
                reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char*>(byName->Name), "MessageBoxA") != 0) {
                continue;
            }
            DWORD protection = 0;
            VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE,
                           &protection);
            slots->u1.Function = reinterpret_cast<DWORD_PTR>(&RecordMessageBox);
            VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, protection, &protection);
            return true;
        }
    }
    return false;
}

std::vector<Box>& CapturedBoxes()
{
    // A single list for the whole process, which persists across tests.
    static std::vector<Box> boxes;
    return boxes;
}

} // namespace fixture
