/*
 * Runs llvm-readobj and objdump on a PE file through the shell, parses their text output into the
 * fields of File, and parses a VS_VERSIONINFO resource's bytes into a tree of VersionNode. The
 * constructor feeds both tools' lines to readReadobj and then readObjdump. Both OutputOf calls
 * share the one error_ string; a failing exit status is recorded only while error_ is still empty.
 * Any lines the tools did write are parsed even after a failure. parseVersion works on the raw
 * bytes that File::resource returns, by recursing through parseNode.
 */
#include "tests/pe/pe_file.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace pe {
namespace {

// Reads a little-endian 16-bit value. It gives 0 past the end of the data, and parseNode then sees
// a length below 6 and reports the node as damaged.
std::uint16_t read16(const std::vector<std::uint8_t>& bytes, std::size_t offset)
{
    if (offset + 2 > bytes.size()) {
        return 0;
    }
    return static_cast<std::uint16_t>(bytes[offset] | bytes[offset + 1] << 8);
}

// Rounds up to a multiple of 4: 13 gives 16, and 16 stays 16.
std::size_t align4(std::size_t offset)
{
    return (offset + 3) & ~std::size_t{3};
}

} // namespace

// Closes the quote around each embedded single quote, escapes it and reopens: it's becomes
// 'it'\''s', so the shell passes the text as one word.
std::string Quoted(const std::string& text)
{
    std::string result = "'";
    for (const char c : text) {
        result += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return result + "'";
}

std::vector<std::string> OutputOf(const std::string& command, std::string& error)
{
    std::vector<std::string> lines;
    // Standard error is merged into the output so that a tool's complaint ends up in the lines,
    // and its last line in the error message.
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        error = "cannot run " + command;
        return lines;
    }
    std::string line;
    char buffer[512];
    // fgets gives at most 511 characters at a time, so a longer line arrives in pieces that
    // collect in line until its newline comes.
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        line += buffer;
        if (line.back() == '\n') {
            line.pop_back();
            lines.push_back(line);
            line.clear();
        }
    }
    // pclose gives the command's wait status; zero means success.
    const int status = pclose(pipe);
    if (status != 0 && error.empty()) {
        error = command + " failed (status " + std::to_string(status) + ")" +
                (lines.empty() ? "" : ": " + lines.back());
    }
    return lines;
}

namespace {

// Trims only blanks and tabs; an all-blank line gives an empty view.
std::string_view trimmed(std::string_view text)
{
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool startsWith(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

// The value after "Key: " in a line that starts with it (after blanks).
bool field(std::string_view line, std::string_view key, std::string_view& value)
{
    line = trimmed(line);
    // The key must be followed directly by a colon, so "Name" does not match a line "Names: x".
    if (!startsWith(line, key) || line.substr(key.size(), 1) != ":") {
        return false;
    }
    value = trimmed(line.substr(key.size() + 1));
    return true;
}

// A number as llvm-readobj writes it: decimal, or hexadecimal with 0x.
std::uint32_t number(std::string_view text)
{
    // The copy supplies a terminating NUL for strtoul. Base 0 accepts a 0x prefix, and parsing
    // stops at the first non-digit, so "0x14C)" gives 0x14C; text without digits gives 0.
    const std::string digits(text);
    return static_cast<std::uint32_t>(std::strtoul(digits.c_str(), nullptr, 0));
}

// The number in the last parentheses: "IMAGE_FILE_MACHINE_I386 (0x14C)".
std::uint32_t inParentheses(std::string_view text)
{
    const std::size_t open = text.rfind('(');
    return open == std::string_view::npos ? 0 : number(text.substr(open + 1));
}

// "Type: VERSION (ID 16) [": 16; 0xFFFFFFFF for a name.
std::uint32_t resourceId(std::string_view value)
{
    // 0xFFFFFFFF can never equal a 16-bit type or id in File::resource, so named entries are never
    // returned by it.
    const std::size_t id = value.find("(ID ");
    return id == std::string_view::npos ? 0xFFFFFFFFu : number(value.substr(id + 4));
}

// "0010: 03000000 200A0000 31050000  |....|": the bytes, in order.
void appendHexBytes(std::string_view line, std::vector<std::uint8_t>& bytes)
{
    // Only the text between ": " and the '|' is parsed. Blanks are skipped and each remaining pair
    // of characters is one byte, so "03000000 200A" gives 03 00 00 00 20 0A.
    const std::size_t colon = line.find(": ");
    const std::size_t bar = line.find('|');
    if (colon == std::string_view::npos || bar == std::string_view::npos || bar < colon) {
        return;
    }
    std::string_view hex = line.substr(colon + 2, bar - colon - 2);
    for (std::size_t at = 0; at + 1 < hex.size(); ++at) {
        if (hex[at] == ' ') {
            continue;
        }
        const std::string pair(hex.substr(at, 2));
        bytes.push_back(static_cast<std::uint8_t>(std::strtoul(pair.c_str(), nullptr, 16)));
        ++at;
    }
}

} // namespace

File::File(const std::string& readobj, const std::string& objdump, const std::string& path)
{
    readReadobj(OutputOf(Quoted(readobj) +
                             " --file-headers --coff-exports --coff-imports --coff-resources " +
                             Quoted(path),
                         error_));
    readObjdump(OutputOf(Quoted(objdump) + " -p " + Quoted(path), error_));
    // A machine of 0 with no tool error means the output held no ImageFileHeader block.
    if (error_.empty() && machine_ == 0) {
        error_ = "no file header in what " + readobj + " wrote of " + path;
    }
}

// An unindented line opens a block. "Export {" and "Import {" push a new entry at once, so the
// indented fields that follow can fill back().
void File::readReadobj(const std::vector<std::string>& lines)
{
    // The block a line is in: the last line without indentation.
    std::string_view block;
    // Holds the last Type and Name seen. Each "Data (" copies them into a new entry, so several
    // data blocks under one type and name become entries in output order.
    Resource resource{0, 0, {}};
    bool inData = false;
    for (const std::string& text : lines) {
        const std::string_view line = text;
        std::string_view value;
        if (!line.empty() && line[0] != ' ') {
            block = trimmed(line);
            if (block == "Export {") {
                exports_.push_back(Export{});
            } else if (block == "Import {") {
                imports_.push_back(ImportedDll{});
            }
            continue;
        }
        if (block == "ImageFileHeader {") {
            if (field(line, "Machine", value)) {
                machine_ = static_cast<std::uint16_t>(inParentheses(value));
            } else if (startsWith(trimmed(line), "Characteristics [")) {
                // "Characteristics [ (0x2106)", the flags on lines of their own
                characteristics_ = static_cast<std::uint16_t>(inParentheses(line));
            }
        } else if (block == "ImageOptionalHeader {") {
            if (field(line, "Magic", value)) {
                optionalMagic_ = static_cast<std::uint16_t>(number(value));
            } else if (field(line, "ImageBase", value)) {
                imageBase_ = number(value);
            }
        } else if (block == "Export {") {
            if (field(line, "Ordinal", value)) {
                exports_.back().ordinal = number(value);
            } else if (field(line, "Name", value)) {
                exports_.back().name = value;
            } else if (field(line, "RVA", value)) {
                exports_.back().rva = number(value);
            }
        } else if (block == "Import {") {
            // "Symbol: ncdOpenDriver (0)" by name (with its hint), and
            // "Symbol:  (5)" by ordinal.
            if (field(line, "Name", value)) {
                imports_.back().name = value;
            } else if (field(line, "Symbol", value)) {
                // The symbol name is whatever comes before the last '('. "ncdOpenDriver (0)"
                // yields the name, while "(5)" leaves it empty and records ordinal 5.
                const std::string_view name = trimmed(value.substr(0, value.rfind('(')));
                if (name.empty()) {
                    imports_.back().byOrdinal.push_back(inParentheses(value));
                } else {
                    imports_.back().byName.emplace_back(name);
                }
            }
        } else if (block == "Resources [") {
            if (field(line, "Type", value)) {
                resource.type = resourceId(value);
            } else if (field(line, "Name", value)) {
                resource.id = resourceId(value);
            } else if (trimmed(line) == "Data (") {
                inData = true;
                resources_.push_back(Resource{resource.type, resource.id, {}});
            } else if (inData && trimmed(line) == ")") {
                inData = false;
            } else if (inData) {
                appendHexBytes(line, resources_.back().data);
            }
        }
    }
}

// exportTables is set from "The Export Tables" onwards. nameTable is set from the name table
// heading until the first line not starting with "\t[", which clears both flags.
void File::readObjdump(const std::vector<std::string>& lines)
{
    bool exportTables = false;
    bool nameTable = false;
    for (const std::string& text : lines) {
        const std::string_view line = text;
        if (startsWith(line, "The Export Tables")) {
            exportTables = true;
        } else if (exportTables && startsWith(line, "Name \t")) {
            // "Name \t\t\t\t0000a348 morvantis.dll"
            const std::string_view rest = trimmed(line.substr(5));
            // After the 5-character "Name " the rest is "0000a348 morvantis.dll"; the text past
            // its first blank is the name. std::min turns a missing blank into an empty name.
            exportName_ = trimmed(rest.substr(std::min(rest.find(' '), rest.size())));
        } else if (exportTables && startsWith(line, "Ordinal Base")) {
            // "Ordinal Base" is 12 characters; the number follows it.
            ordinalBase_ = number(trimmed(line.substr(12)));
        } else if (exportTables && startsWith(line, "[Ordinal/Name Pointer] Table")) {
            nameTable = true;
        } else if (nameTable && startsWith(line, "\t[")) {
            // "\t[   0] CAN_Bitrate"
            exportNameTable_.emplace_back(trimmed(line.substr(line.find(']') + 1)));
        } else if (nameTable) {
            nameTable = exportTables = false;
        }
    }
}

// Returns the first matching entry, which is the first language in the tool's order.
std::vector<std::uint8_t> File::resource(std::uint16_t type, std::uint16_t id) const
{
    for (const Resource& each : resources_) {
        if (each.type == type && each.id == id) {
            return each.data;
        }
    }
    return {};
}

// Returns the first child with that key, or nullptr when there is none.
const VersionNode* VersionNode::child(const std::string& name) const
{
    for (const VersionNode& node : children) {
        if (node.key == name) {
            return &node;
        }
    }
    return nullptr;
}

std::string VersionNode::textValue() const
{
    std::string result;
    // Decodes little-endian UTF-16 units up to the first NUL; any unit of 0x80 or above becomes
    // '?'. An odd trailing byte is ignored.
    for (std::size_t i = 0; i + 1 < value.size(); i += 2) {
        const auto unit = static_cast<std::uint16_t>(value[i] | value[i + 1] << 8);
        if (unit == 0) {
            break;
        }
        result += unit < 0x80 ? static_cast<char>(unit) : '?';
    }
    return result;
}

namespace {

// Parses the node at `offset` of `data`; its end in `end`.
VersionNode parseNode(const std::vector<std::uint8_t>& data, std::size_t offset, std::size_t& end,
                      std::string& error, int depth)
{
    VersionNode node;
    // The layout is: length, value length, type (1 means text), a NUL-terminated UTF-16 key,
    // padding to 4, the value, padding to 4, then the children up to offset + length.
    const std::size_t length = read16(data, offset);
    const std::size_t valueLength = read16(data, offset + 2);
    node.text = read16(data, offset + 4) == 1;
    end = offset + length;
    // The depth limit bounds the recursion. Setting end to the data's size makes every enclosing
    // loop stop at once.
    if (length < 6 || end > data.size() || depth > 8) {
        error = "damaged version resource node at offset " + std::to_string(offset);
        end = data.size();
        return node;
    }
    std::size_t at = offset + 6;
    for (std::uint16_t unit; at + 2 <= end && (unit = read16(data, at)) != 0; at += 2) {
        node.key += unit < 0x80 ? static_cast<char>(unit) : '?';
    }
    // The +2 steps over the key's terminating NUL before aligning.
    at = align4(at + 2);
    // For text the value length counts UTF-16 units, so 3 units take 6 bytes.
    const std::size_t valueBytes = node.text ? 2 * valueLength : valueLength;
    if (at + valueBytes > end) {
        error = "version resource value beyond its node: " + node.key;
        return node;
    }
    node.value.assign(data.begin() + static_cast<long>(at),
                      data.begin() + static_cast<long>(at + valueBytes));
    at = align4(at + valueBytes);
    // Parses children until the node's end or the first error anywhere in the tree.
    while (at < end && error.empty()) {
        std::size_t childEnd = 0;
        node.children.push_back(parseNode(data, at, childEnd, error, depth + 1));
        if (childEnd > end) {
            error = "version resource node beyond its parent: " + node.children.back().key;
        }
        // Children start 4-aligned: a child ending at 0x7E puts the next one at 0x80.
        at = align4(childEnd);
    }
    return node;
}

} // namespace

// The root node sits at offset 0. Its end is not checked against the size of the data.
VersionNode parseVersion(const std::vector<std::uint8_t>& data, std::string& error)
{
    std::size_t end = 0;
    return parseNode(data, 0, end, error, 0);
}

} // namespace pe
