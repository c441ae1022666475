/*
 * Implements the native tests' fixture and helpers. SetUp puts the library state, the host port
 * and the simulated bench back to a fresh start, routes every message box into `boxes`, and moves
 * the process into a new temporary directory. TearDown restores the previous working directory and
 * then deletes that directory. calls() and callsOf() read the simulator's call log by index until
 * simGetCall reports no entry, and describe() renders each entry as one line. The settings-file
 * helpers read and write MORVANTIS.INI in the temporary directory byte for byte.
 */
#include "tests/native/fixture.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace morvantis::testing {
namespace {

// Uppercase hex with a "0x" prefix, such as 4 giving "0x4"; the longest, "0xFFFFFFFF", is 10
// characters plus the terminator, so it fits in 16.
std::string hex(std::uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", value);
    return text;
}

} // namespace

std::string describe(const SimCall& call)
{
    // Reads the log's unsigned words as signed, so a handle of -1 prints as "-1" and not as
    // 4294967295.
    const auto s = [](std::uint32_t v) { return std::to_string(static_cast<std::int32_t>(v)); };
    std::string args;
    switch (call.op) {
    // Returns early because its result is a mask, so it is printed in hex: "GET_CHANNEL_MASK(2, 0,
    // 0) = 0x4". Every other op falls through to a decimal result.
    case SIM_GET_CHANNEL_MASK:
        args = s(call.arg[0]) + ", " + s(call.arg[1]) + ", " + s(call.arg[2]);
        return std::string(sim::OpName(call.op)) + "(" + args + ") = " + hex(call.result);
    case SIM_OPEN_PORT:
        // arg[0] and arg[3] are printed after "->", as the handle and mask the driver hands back,
        // giving "OPEN_PORT(MORVANTIS, 0x4, 0x4, 1024 -> 0, 0x4)".
        args = std::string(call.name) + ", " + hex(call.arg[1]) + ", " + hex(call.arg[2]) + ", " +
               s(call.arg[4]) + " -> " + s(call.arg[0]) + ", " + hex(call.arg[3]);
        break;
    case SIM_CLOSE_PORT:
    case SIM_RECEIVE:
        args = s(call.arg[0]);
        break;
    case SIM_SET_BITRATE:
    case SIM_SET_OUTPUT:
        args = s(call.arg[0]) + ", " + hex(call.arg[1]) + ", " + s(call.arg[2]);
        break;
    case SIM_SET_ACCEPTANCE:
        args = s(call.arg[0]) + ", " + hex(call.arg[1]) + ", " + hex(call.arg[2]) + "/" +
               hex(call.arg[3]);
        break;
    case SIM_SET_MODE:
        args = s(call.arg[0]) + ", " + hex(call.arg[1]) + ", " + s(call.arg[2]) + ", " +
               s(call.arg[3]);
        break;
    case SIM_ACTIVATE:
    case SIM_TRANSMIT:
        args = s(call.arg[0]) + ", " + hex(call.arg[1]);
        break;
    // Ops with no case, such as OPEN_DRIVER, print with empty parentheses: "OPEN_DRIVER() = 0".
    default:
        break;
    }
    // The result is cast to signed, but a 16-bit status stays positive: 0xFFFF prints as "65535".
    return std::string(sim::OpName(call.op)) + "(" + args + ") = " + s(call.result);
}

void LibraryTest::SetUp()
{
    libraryState = LibraryState{};
    host::ResetHostPort();
    simReset();
    host::SetMessageBoxHandler([this](const host::MessageBoxCall& box) { boxes.push_back(box); });

    previousDirectory_ = std::filesystem::current_path();
    std::string pattern = (std::filesystem::temp_directory_path() / "morvantis-test-XXXXXX");
    // mkdtemp fills in the trailing XXXXXX in place, so it needs the string's writable buffer. If
    // it fails, ASSERT ends SetUp before the working directory changes.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    directory = pattern;
    // Relative paths used during the test then resolve inside the test's own directory.
    std::filesystem::current_path(directory);
}

void LibraryTest::TearDown()
{
    host::ResetHostPort();
    // The old directory is restored first, so the process is not standing in the directory that
    // remove_all deletes.
    std::filesystem::current_path(previousDirectory_);
    std::filesystem::remove_all(directory);
}

std::vector<std::string> LibraryTest::calls() const
{
    std::vector<std::string> lines;
    SimCall call;
    // The loop stops at the first index for which simGetCall returns false.
    for (std::int32_t i = 0; simGetCall(i, &call); ++i) {
        lines.push_back(describe(call));
    }
    return lines;
}

std::vector<SimCall> LibraryTest::callsOf(SimOp op) const
{
    std::vector<SimCall> found;
    SimCall call;
    for (std::int32_t i = 0; simGetCall(i, &call); ++i) {
        if (call.op == op) {
            found.push_back(call);
        }
    }
    return found;
}

void LibraryTest::writeSettingsFile(const std::string& text) const
{
    // The temporary stream is flushed and closed at the end of the statement. Binary mode leaves
    // line endings untranslated.
    std::ofstream(settingsFile(), std::ios::binary) << text;
}

std::string LibraryTest::readSettingsFile() const
{
    std::ifstream file(settingsFile(), std::ios::binary);
    std::ostringstream content;
    // A file that cannot be opened yields an empty string.
    content << file.rdbuf();
    return content.str();
}

std::string TestName(const std::string& name)
{
    std::string result;
    for (const char c : name) {
        // The cast avoids passing a negative char to isalnum. For example, "driver refused with 5"
        // becomes "driver_refused_with_5".
        result += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    return result;
}

std::string TestName(std::int64_t number)
{
    // The tables' numbers are 32-bit: negating one cannot overflow.
    return number < 0 ? "Minus" + std::to_string(-number) : std::to_string(number);
}

} // namespace morvantis::testing
