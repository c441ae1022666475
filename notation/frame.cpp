/*
 * Reads and writes frames in can-utils' text forms. ParseFrame splits at '#', reads the
 * identifier, whose digit count picks its kind, and then either a remote suffix or data byte
 * pairs. The writers fill caller buffers and return their ends; the string versions size a buffer
 * with the Max functions, then cut it to what was written. Log lines combine WriteTime with
 * cansend's text, and ParseLogLine reverses that, pointing its channel into the line read. Error
 * frames are built as extended frames with the error flag and go through the same writers.
 */
#include "notation/frame.h"

#include <cstring>

namespace notation {
namespace {

constexpr std::size_t kMaxLength = 8;
// cansend's notation of one frame: an 8-digit identifier, '#', 16 data digits.
constexpr std::size_t kMaxCansendText = kExtendedIdDigits + 1 + 2 * kMaxLength;

bool ParseIdentifier(std::string_view digits, Frame& frame, std::string& error)
{
    // The digit count alone sets the kind: "00000123" is extended despite its small value.
    const bool extended = digits.size() == kExtendedIdDigits;
    if (!extended && digits.size() != kStandardIdDigits) {
        error = "the identifier needs 3 hex digits (standard) or 8 (extended)";
        return false;
    }
    std::uint32_t value = 0;
    if (!ParseHex(digits, digits.size(), value)) {
        error = "the identifier is not hexadecimal";
        return false;
    }
    // Three hex digits reach FFF, so "800" to "FFF" pass ParseHex but fail here.
    if (!FitsId(value, extended)) {
        error = extended ? "an extended identifier is at most 1FFFFFFF"
                         : "a standard identifier is at most 7FF";
        return false;
    }
    frame.extended = extended;
    frame.id = value;
    return true;
}

bool ParseRemote(std::string_view rest, Frame& frame, std::string& error)
{
    frame.remote = true;
    if (rest.empty()) {
        return true;
    }
    // "R" leaves length 0 and "R3" sets it to 3; a remote frame never gets data bytes.
    if (rest.size() == 1 && rest[0] >= '0' && rest[0] <= '8') {
        frame.length = static_cast<std::uint8_t>(rest[0] - '0');
        return true;
    }
    error = "a remote frame takes one data length code digit, 0 to 8";
    return false;
}

bool ParseData(std::string_view text, Frame& frame, std::string& error)
{
    std::size_t i = 0;
    while (i < text.size()) {
        // Dots are skipped anywhere, repeated or at either end: "11..22." reads as "1122".
        if (text[i] == '.') {
            ++i;
            continue;
        }
        std::uint32_t value = 0;
        // An odd digit count fails here: in "112", the last '2' has no partner.
        if (i + 1 >= text.size() || !ParseHex(text.substr(i, 2), 2, value)) {
            error = "data are hex byte pairs, optionally separated by '.'";
            return false;
        }
        // Checked after the pair is read, so a ninth valid pair reports the length limit rather
        // than bad hex.
        if (frame.length == kMaxLength) {
            error = "a frame carries at most 8 data bytes";
            return false;
        }
        frame.data[frame.length++] = static_cast<std::uint8_t>(value);
        i += 2;
    }
    return true;
}

// Writes no terminator; callers size `out` with the Max functions.
char* WriteText(char* out, std::string_view text)
{
    std::memcpy(out, text.data(), text.size());
    return out + text.size();
}

// ID#DATA, ID#R or ID#R3, as cansend reads it and candump -L writes it.
char* WriteCansendText(char* out, const Frame& frame)
{
    out = WriteId(out, frame.id, frame.extended);
    *out++ = '#';
    if (frame.remote) {
        *out++ = 'R';
        // A length of 0 writes no digit, so "R0" comes back out as "R".
        if (frame.length != 0) {
            *out++ = static_cast<char>('0' + frame.length);
        }
        return out;
    }
    // Bounded by the array too, so a length field above 8 cannot read past the data.
    for (std::size_t i = 0; i < frame.length && i < frame.data.size(); ++i) {
        out = WriteHex(out, frame.data[i], 2);
    }
    return out;
}

Frame ErrorFrame(std::uint32_t errorClass)
{
    Frame frame;
    // Example: class 4 gives 0x20000004, written "20000004". That is wider than 29 bits, so
    // ParseFrame turns the text back away.
    frame.id = kErrorFrameFlag | errorClass;
    frame.extended = true;
    return frame;
}

Frame ErrorFrame(std::uint32_t errorClass, const std::array<std::uint8_t, 8>& data)
{
    Frame frame = ErrorFrame(errorClass);
    frame.length = static_cast<std::uint8_t>(data.size());
    frame.data = data;
    return frame;
}

} // namespace

std::optional<Frame> ParseFrame(std::string_view text, std::string& error)
{
    const std::size_t hash = text.find('#');
    if (hash == std::string_view::npos) {
        error = "a frame is written <id>#<data> or <id>#R";
        return std::nullopt;
    }
    Frame frame;
    if (!ParseIdentifier(text.substr(0, hash), frame, error)) {
        return std::nullopt;
    }
    const std::string_view rest = text.substr(hash + 1);
    // Lower-case 'r' marks a remote frame too.
    const bool remote = !rest.empty() && (rest[0] == 'R' || rest[0] == 'r');
    const bool parsed =
        remote ? ParseRemote(rest.substr(1), frame, error) : ParseData(rest, frame, error);
    if (!parsed) {
        return std::nullopt;
    }
    return frame;
}

std::string CansendText(const Frame& frame)
{
    // Holds the longest cansend text; the string is built from the written range, so no terminator
    // is needed.
    char text[kMaxCansendText];
    return std::string(text, WriteCansendText(text, frame));
}

std::uint32_t DriverId(const Frame& frame)
{
    return DriverId(frame.id, frame.extended);
}

bool SetDriverId(Frame& frame, std::uint32_t driverId)
{
    const SplitId split = SplitDriverId(driverId);
    frame.id = split.id;
    frame.extended = split.extended;
    // The fields are set even for a too-wide identifier; the result only reports whether a bus can
    // carry it.
    return FitsId(split.id, split.extended);
}

std::size_t CandumpLine(char* out, std::string_view channel, std::string_view direction,
                        const Frame& frame)
{
    // Example: "  vcan0  123   [3]  11 22 33", with the direction column between channel and
    // identifier when given.
    char* p = WriteText(out, "  ");
    p = WriteText(p, channel);
    if (!direction.empty()) {
        p = WriteText(p, "  ");
        p = WriteText(p, direction);
    }
    p = WriteText(p, "  ");
    p = WriteId(p, frame.id, frame.extended);
    p = WriteText(p, "   [");
    // Up to three digits of length, as MaxCandumpLine allows, so a length field above 9 is still
    // printed whole.
    if (frame.length >= 100) {
        *p++ = static_cast<char>('0' + frame.length / 100);
    }
    if (frame.length >= 10) {
        *p++ = static_cast<char>('0' + frame.length / 10 % 10);
    }
    *p++ = static_cast<char>('0' + frame.length % 10);
    *p++ = ']';
    if (frame.remote) {
        p = WriteText(p, "  remote request");
        return static_cast<std::size_t>(p - out);
    }
    // This space and each byte's own space give the two spaces after ']' that candump prints
    // before the data.
    if (frame.length != 0) {
        *p++ = ' ';
    }
    for (std::size_t i = 0; i < frame.length && i < frame.data.size(); ++i) {
        *p++ = ' ';
        p = WriteHex(p, frame.data[i], 2);
    }
    return static_cast<std::size_t>(p - out);
}

std::string CandumpLine(std::string_view channel, std::string_view direction, const Frame& frame)
{
    // Allocated at the longest possible size, then cut to the count written.
    std::string line(MaxCandumpLine(channel.size(), direction.size()), '\0');
    line.resize(CandumpLine(line.data(), channel, direction, frame));
    return line;
}

std::size_t WriteLogLine(char* out, std::int64_t micros, std::string_view channel,
                         const Frame& frame)
{
    char* p = out;
    *p++ = '(';
    p = WriteTime(p, micros);
    p = WriteText(p, ") ");
    p = WriteText(p, channel);
    *p++ = ' ';
    p = WriteCansendText(p, frame);
    *p++ = '\n';
    return static_cast<std::size_t>(p - out);
}

std::optional<LogLine> ParseLogLine(std::string_view line, std::string& error)
{
    // Drops a carriage return, so logs with CRLF line ends read too.
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    const std::size_t close = line.find(')');
    if (line.empty() || line[0] != '(' || close == std::string_view::npos) {
        error = "a log line starts with the time in parentheses, (SECONDS.MICROSECONDS)";
        return std::nullopt;
    }
    // UpToSix also accepts logs whose times have fewer than six fraction digits.
    const std::string_view time = line.substr(1, close - 1);
    LogLine result;
    if (!ParseTime(time, Fraction::UpToSix, result.micros)) {
        error = "the time \"" + std::string(time) + "\" is not SECONDS.MICROSECONDS";
        return std::nullopt;
    }

    std::string_view rest = line.substr(close + 1);
    const auto skipSpaces = [&rest] {
        const std::size_t start = rest.find_first_not_of(' ');
        rest = start == std::string_view::npos ? std::string_view{} : rest.substr(start);
    };
    skipSpaces();
    const std::size_t space = rest.find(' ');
    // A line needs a space after the channel; time and channel alone fail.
    if (rest.empty() || space == std::string_view::npos) {
        error = "a log line has the time, the channel and the frame, separated by spaces";
        return std::nullopt;
    }
    result.channel = rest.substr(0, space);
    // Keeps the separating space; skipSpaces removes it and any more.
    rest = rest.substr(space);
    skipSpaces();
    // python-can writes a direction flag, R or T, after the frame.
    const std::size_t end = rest.find(' ');
    const std::string_view frameText = rest.substr(0, end);
    // After the frame only blanks, "R" or "T" may follow.
    if (end != std::string_view::npos) {
        std::string_view flag = rest.substr(end);
        const std::size_t start = flag.find_first_not_of(' ');
        flag = start == std::string_view::npos ? std::string_view{} : flag.substr(start);
        if (!flag.empty() && flag != "R" && flag != "T") {
            error = "unexpected \"" + std::string(flag) + "\" after the frame";
            return std::nullopt;
        }
    }
    std::string frameError;
    const std::optional<Frame> frame = ParseFrame(frameText, frameError);
    if (!frame) {
        error = "bad frame \"" + std::string(frameText) + "\": " + frameError;
        return std::nullopt;
    }
    result.frame = *frame;
    return result;
}

std::size_t CandumpErrorLine(char* out, std::string_view channel, std::uint32_t errorClass)
{
    // An error frame without data has length 0, giving "[0]", and then the "   ERRORFRAME" suffix.
    const std::size_t used = CandumpLine(out, channel, "", ErrorFrame(errorClass));
    return static_cast<std::size_t>(WriteText(out + used, "   ERRORFRAME") - out);
}

std::size_t WriteLogErrorLine(char* out, std::int64_t micros, std::string_view channel,
                              std::uint32_t errorClass)
{
    return WriteLogLine(out, micros, channel, ErrorFrame(errorClass));
}

std::size_t CandumpErrorLine(char* out, std::string_view channel, std::uint32_t errorClass,
                             const std::array<std::uint8_t, 8>& data)
{
    // With data the length is always 8, and the 13 characters of the suffix are what
    // MaxCandumpErrorLine adds.
    const std::size_t used = CandumpLine(out, channel, "", ErrorFrame(errorClass, data));
    return static_cast<std::size_t>(WriteText(out + used, "   ERRORFRAME") - out);
}

std::size_t WriteLogErrorLine(char* out, std::int64_t micros, std::string_view channel,
                              std::uint32_t errorClass, const std::array<std::uint8_t, 8>& data)
{
    return WriteLogLine(out, micros, channel, ErrorFrame(errorClass, data));
}

} // namespace notation
