// The platform in portable C++: the settings file through our own INI
// reader and writer, message boxes to a handler, the setup dialog in
// memory.
#include "src/platform/platform.h"

#include "src/platform/host/host_port.h"
#include "src/platform/host/ini_file.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace morvantis::host {
namespace {

// The default handler ignores the owner and writes one line: caption "Setup" with text "x" prints
// "[Setup] x".
void PrintMessageBox(const MessageBoxCall& call)
{
    std::fprintf(stderr, "[%s] %s\n", call.caption.c_str(), call.text.c_str());
}

// The port's hooks, as tests and tools set them.
struct Hooks {
    MessageBoxHandler messageBoxHandler = PrintMessageBox;
    DialogUser dialogUser;
    bool profileWritesFail = false;
};
// This is one object shared by the whole port. ResetHostPort overwrites it with a fresh Hooks,
// which puts back all three defaults at once.
Hooks hooks;

// Windows names use backslashes; here they separate directories too.
std::string HostPath(const char* path)
{
    // ".\\MORVANTIS.INI" becomes "./MORVANTIS.INI". No other character is touched.
    std::string result(path);
    for (char& c : result) {
        if (c == '\\') {
            c = '/';
        }
    }
    return result;
}

void CopyTruncated(const std::string& text, char* buffer, std::size_t size)
{
    // A zero size writes nothing, not even the terminating NUL.
    if (size == 0) {
        return;
    }
    // Up to the first NUL, as a C string would hold it.
    const std::size_t length = std::min(std::strlen(text.c_str()), size - 1);
    std::memcpy(buffer, text.data(), length);
    buffer[length] = '\0';
}

} // namespace

void SetMessageBoxHandler(MessageBoxHandler handler)
{
    // An empty handler puts the default back, so ShowMessageBox always has something to call.
    hooks.messageBoxHandler = handler ? std::move(handler) : MessageBoxHandler(PrintMessageBox);
}

void SetDialogUser(DialogUser user)
{
    hooks.dialogUser = std::move(user);
}

void FailProfileWrites(bool fail)
{
    hooks.profileWritesFail = fail;
}

void ResetHostPort()
{
    hooks = Hooks{};
}

void InMemoryDialog::setText(int id, const char* text)
{
    texts_[id] = text;
}

void InMemoryDialog::getText(int id, char* buffer, std::size_t size)
{
    // operator[] creates an empty text for an id that was never set, so such an edit reads back as
    // "".
    CopyTruncated(texts_[id], buffer, size);
}

void InMemoryDialog::resetList(int id)
{
    lists_[id] = List{};
}

void InMemoryDialog::addListEntry(int id, const char* text)
{
    lists_[id].entries.emplace_back(text);
}

void InMemoryDialog::selectListEntry(int id, std::int32_t index)
{
    List& list = lists_[id];
    // An index of -1 or one past the last entry clears the selection to -1, the value
    // selectedListEntry then reports as "none".
    const bool inList = index >= 0 && static_cast<std::size_t>(index) < list.entries.size();
    list.selection = inList ? index : -1;
}

std::int32_t InMemoryDialog::selectedListEntry(int id)
{
    return lists_[id].selection;
}

void InMemoryDialog::endDialog(std::int32_t result)
{
    // This only records the result; the dialog user keeps control until it returns, and
    // RunModalDialog reads these fields after that.
    ended_ = true;
    result_ = result;
}

void InMemoryDialog::press(std::int32_t command)
{
    // The command handler runs synchronously, so after an OK press that ends the dialog, ended()
    // is already true.
    handlers_.command(*this, command);
}

} // namespace morvantis::host

namespace morvantis::platform {

bool FindFile(const char* fileName, char (&path)[kMaxPath])
{
    // The error_code overloads turn filesystem failures into a false result instead of an
    // exception.
    std::error_code error;
    const std::filesystem::path found = host::HostPath(fileName);
    // Only the name as given, relative to the current directory, is looked at; no other place is
    // searched.
    if (!std::filesystem::is_regular_file(found, error)) {
        return false;
    }
    const std::string full = std::filesystem::absolute(found, error).lexically_normal().string();
    // The path needs room for its NUL: 259 characters fit, 260 do not.
    if (error || full.size() >= kMaxPath) {
        return false;
    }
    std::memcpy(path, full.c_str(), full.size() + 1);
    return true;
}

void ReadProfileValue(const char* section, const char* key, const char* defaultText, char* buffer,
                      std::size_t size, const char* path)
{
    std::optional<std::string> value;
    // A missing or unreadable file leaves value empty, so the default text is used.
    if (const auto text = host::ReadTextFile(host::HostPath(path))) {
        value = host::IniText(*text).get(section, key);
    }
    host::CopyTruncated(value ? *value : std::string(defaultText), buffer, size);
}

void WriteProfileValue(const char* section, const char* key, const char* value, const char* path)
{
    if (host::hooks.profileWritesFail) {
        return;
    }
    const std::string file = host::HostPath(path);
    std::error_code error;
    // exists tells a missing file, which starts from empty text, apart from one that is present
    // but could not be read.
    const bool exists = std::filesystem::exists(file, error);
    const std::optional<std::string> text = host::ReadTextFile(file);
    if (exists && !text) {
        return; // there, but not readable: rewriting it would lose the rest
    }
    host::IniText ini(text.value_or(std::string()));
    ini.set(section, key, value);
    // The result is ignored: when the write fails, the temporary copy is removed and the file
    // stays as it was.
    host::ReplaceTextFile(file, ini.text());
}

void ShowMessageBox(void* owner, const char* text, const char* caption)
{
    host::hooks.messageBoxHandler(host::MessageBoxCall{owner, text, caption});
}

std::int32_t RunModalDialog(void* /*module*/, void* /*owner*/, const char* /*templateName*/,
                            const DialogHandlers& handlers)
{
    // With no dialog user, init is never called.
    if (!host::hooks.dialogUser) {
        return -1;
    }
    host::InMemoryDialog dialog(handlers);
    handlers.init(dialog);
    host::hooks.dialogUser(dialog);
    // A user that returns without ending the dialog gets -1, the same as no user at all.
    return dialog.ended() ? dialog.result() : -1;
}

} // namespace morvantis::platform
