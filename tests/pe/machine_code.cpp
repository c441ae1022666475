/*
 * Loads the objdump disassembly of a DLL's .text section into a map from address to instruction,
 * plus the set of addresses where a symbol line starts a function. returnsFrom then walks every
 * path from an entry address, following fall-through, conditional branches and direct jumps, and
 * gathers the operand of each ret reached. A missing instruction, an indirect jump or running off
 * the end of the section stops the walk with a problem text. The constructor's result must be
 * checked through error_ before any walk.
 */
#include "tests/pe/machine_code.h"

#include "tests/pe/pe_file.h"

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <sstream>
#include <string_view>
#include <vector>

namespace pe {
namespace {

// Prefixes are skipped so that "rep stos" counts as stos, and "bnd jmp" or "notrack jmp" still
// count as jumps during the walk.
bool isPrefix(const std::string& word)
{
    return word == "rep" || word == "repz" || word == "repe" || word == "bnd" ||
           word == "notrack" || word == "data16";
}

// "  6440185f:\tret    $0x4" and the like; false for any other line.
bool parseLine(const std::string& line, std::uint32_t& address, Instruction& instruction)
{
    // The hex number must end exactly at ":\t" (strtoul skips the leading blanks), so symbol and
    // heading lines fail here. For example, "  6440185f:\tret    $0x4" gives address 0x6440185f,
    // mnemonic "ret", operands "$0x4".
    const std::size_t colon = line.find(":\t");
    if (colon == std::string::npos) {
        return false;
    }
    char* end = nullptr;
    const unsigned long value = std::strtoul(line.c_str(), &end, 16);
    if (end != line.c_str() + colon) {
        return false;
    }
    address = static_cast<std::uint32_t>(value);
    std::istringstream words(line.substr(colon + 2));
    std::string word;
    while (words >> word && isPrefix(word)) {
    }
    instruction.mnemonic = word;
    // Operands are the rest of the line after the mnemonic, empty for a bare "ret".
    std::getline(words >> std::ws, instruction.operands);
    return !instruction.mnemonic.empty();
}

// "6a0440a0 <_ncdGetChannelMask@12>:", the start of a function.
bool parseSymbol(const std::string& line, std::uint32_t& address)
{
    // Instruction lines fail this test because their number is followed by ':' rather than " <";
    // the constructor tries parseLine first anyway.
    char* end = nullptr;
    const unsigned long value = std::strtoul(line.c_str(), &end, 16);
    if (end == line.c_str() || std::string_view(end).substr(0, 2) != " <" ||
        !line.ends_with(">:")) {
        return false;
    }
    address = static_cast<std::uint32_t>(value);
    return true;
}

// The target of a direct jump: "64401892 <_CAN_Read_Msg@4+0x1e>".
bool directTarget(const std::string& operands, std::uint32_t& target)
{
    // Only an operand that starts with a hex address, followed by nothing or a space, is direct;
    // "*%eax" or "*0x6440a000" fail, and the walk reports them.
    char* end = nullptr;
    const unsigned long value = std::strtoul(operands.c_str(), &end, 16);
    if (end == operands.c_str() || (*end != '\0' && *end != ' ')) {
        return false;
    }
    target = static_cast<std::uint32_t>(value);
    return true;
}

// Eight zero-padded lowercase digits, the form objdump prints addresses in, so a problem text can
// be matched against the disassembly.
std::string hex(std::uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%08x", value);
    return text;
}

} // namespace

MachineCode::MachineCode(const std::string& objdump, const std::string& dll)
{
    // The disassembly is limited to .text and leaves out the raw instruction bytes, so each
    // instruction line holds only address, mnemonic and operands.
    const std::vector<std::string> lines =
        OutputOf(Quoted(objdump) + " -d --no-show-raw-insn -j .text " + Quoted(dll), error_);
    for (const std::string& line : lines) {
        std::uint32_t address = 0;
        Instruction instruction;
        if (parseLine(line, address, instruction)) {
            instructions_[address] = instruction;
        } else if (parseSymbol(line, address)) {
            functionStarts_.insert(address);
        }
    }
    // A run that reports no error but yields no instructions is still a failure.
    if (error_.empty() && instructions_.empty()) {
        error_ = "no instructions in what " + objdump + " wrote of " + dll;
    }
}

// Depth-first over pending addresses; seen keeps each instruction from being walked twice, so
// loops end, and the first problem stops everything.
MachineCode::Returns MachineCode::returnsFrom(std::uint32_t entry) const
{
    Returns result;
    std::vector<std::uint32_t> pending{entry};
    std::set<std::uint32_t> seen;
    while (!pending.empty() && result.problem.empty()) {
        std::uint32_t address = pending.back();
        pending.pop_back();
        // Walks one straight run of code until it reaches an address already seen or an
        // instruction that ends the run.
        while (seen.insert(address).second) {
            const auto at = instructions_.find(address);
            if (at == instructions_.end()) {
                result.problem = "no instruction starts at " + hex(address);
                break;
            }
            const Instruction& instruction = at->second;
            const std::string& mnemonic = instruction.mnemonic;
            if (mnemonic == "ret" || mnemonic == "retl") {
                const std::string& operand = instruction.operands;
                // "$0x4" is read from after the '$' with base 0, giving 4, and a bare ret gives 0;
                // the set keeps each distinct count once.
                result.bytesRemoved.insert(
                    operand.empty() ? 0
                                    : static_cast<int>(std::strtol(
                                          operand.c_str() + (operand[0] == '$'), nullptr, 0)));
                break;
            }
            if (mnemonic == "ud2" || mnemonic == "hlt" || mnemonic == "int3") {
                break; // this path never returns
            }
            // parseLine never yields an empty mnemonic, so mnemonic[0] is safe; conditional jumps
            // and the loop family queue their target and also fall through, while jmp only queues
            // its target.
            const bool jump = mnemonic == "jmp" || mnemonic == "jmpl";
            const bool branch = !jump && (mnemonic[0] == 'j' || mnemonic.rfind("loop", 0) == 0);
            if (jump || branch) {
                std::uint32_t target = 0;
                if (!directTarget(instruction.operands, target)) {
                    result.problem = "cannot follow '" + mnemonic + " " + instruction.operands +
                                     "' at " + hex(address);
                    break;
                }
                pending.push_back(target);
                if (jump) {
                    break;
                }
            }
            // The next entry of the ordered map is the instruction at the next address; calls are
            // not followed, so the walk continues after them.
            const auto next = std::next(at);
            if (next == instructions_.end()) {
                result.problem = "code runs off the end of .text after " + hex(address);
                break;
            }
            // Reaching the first instruction of another function means the previous call did not
            // return, so the run ends here.
            if (functionStarts_.count(next->first) != 0) {
                break; // after a call that never returns
            }
            address = next->first;
        }
    }
    return result;
}

} // namespace pe
