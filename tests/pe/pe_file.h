// A 32-bit Windows PE file for the static checks, as llvm-readobj and
// objdump read it: headers, export and import directories and resources;
// and its version resource parsed, which neither tool does.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pe {

struct Export {
    std::string name; // empty for an export by ordinal only
    std::uint32_t ordinal;
    std::uint32_t rva;
};

struct ImportedDll {
    std::string name;
    std::vector<std::string> byName;
    std::vector<std::uint32_t> byOrdinal;
};

// One node of a version resource (VS_VERSIONINFO and its blocks).
struct VersionNode {
    std::string key;
    std::vector<std::uint8_t> value;
    bool text = false; // value is UTF-16 text
    std::vector<VersionNode> children;

    const VersionNode* child(const std::string& name) const;
    // The value as text, without its terminating NULs (ASCII only).
    std::string textValue() const;
};

// What llvm-readobj (headers, exports, imports, resources) and objdump -p
// (the export directory's own name and the order of its name table, which
// llvm-readobj does not show) report of one file.
class File {
public:
    File(const std::string& readobj, const std::string& objdump, const std::string& path);

    // Empty when both tools described the file.
    const std::string& error() const { return error_; }

    std::uint16_t machine() const { return machine_; }
    std::uint16_t characteristics() const { return characteristics_; }
    std::uint16_t optionalMagic() const { return optionalMagic_; }
    std::uint32_t imageBase() const { return imageBase_; }

    // The export directory: the module name, the ordinal base and every
    // entry of the address table with its name, if any.
    const std::string& exportName() const { return exportName_; }
    std::uint32_t ordinalBase() const { return ordinalBase_; }
    const std::vector<Export>& exports() const { return exports_; }
    // The names of the name table in their stored order.
    const std::vector<std::string>& exportNameTable() const { return exportNameTable_; }

    const std::vector<ImportedDll>& imports() const { return imports_; }

    // The data of the resource of `type` and `id`, first language; empty
    // when there is none.
    std::vector<std::uint8_t> resource(std::uint16_t type, std::uint16_t id) const;

private:
    struct Resource {
        std::uint32_t type;
        std::uint32_t id;
        std::vector<std::uint8_t> data;
    };

    void readReadobj(const std::vector<std::string>& lines);
    void readObjdump(const std::vector<std::string>& lines);

    std::string error_;
    std::uint16_t machine_ = 0;
    std::uint16_t characteristics_ = 0;
    std::uint16_t optionalMagic_ = 0;
    std::uint32_t imageBase_ = 0;
    std::string exportName_;
    std::uint32_t ordinalBase_ = 0;
    std::vector<Export> exports_;
    std::vector<std::string> exportNameTable_;
    std::vector<ImportedDll> imports_;
    std::vector<Resource> resources_; // in the tool's order: first language first
};

// The lines `command` writes, standard error included; `error` is set when
// it cannot be run or fails.
std::vector<std::string> OutputOf(const std::string& command, std::string& error);
// `text` quoted for the shell.
std::string Quoted(const std::string& text);

// Parses a VS_VERSIONINFO resource; `error` is set when it is damaged.
VersionNode parseVersion(const std::vector<std::uint8_t>& data, std::string& error);

} // namespace pe
