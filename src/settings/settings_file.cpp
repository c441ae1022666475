#include "src/settings/settings_file.h"

#include "src/platform/platform.h"
#include "src/settings/conversion.h"

#include <cstdio>
#include <cstring>

namespace morvantis {
namespace {

constexpr const char* kSection = "MORVANTIS";
constexpr std::size_t kValueSize = 80;

enum class Format { Decimal, Hex };

struct Key {
    const char* name;
    std::int32_t CanSettings::*field;
    Format format;
};

// The order in which the keys are written and read.
constexpr Key kKeys[] = {
    {"CHANNEL_INDEX", &CanSettings::channelIndex, Format::Decimal},
    {"BITRATE", &CanSettings::bitrate, Format::Decimal},
    {"GLOBALMASKSTD", &CanSettings::globalMaskStd, Format::Hex},
    {"GLOBALCODESTD", &CanSettings::globalCodeStd, Format::Hex},
    {"GLOBALMASKXTD", &CanSettings::globalMaskXtd, Format::Hex},
    {"GLOBALCODEXTD", &CanSettings::globalCodeXtd, Format::Hex},
};

void FormatValue(const Key& key, std::int32_t value, char (&text)[kValueSize])
{
    if (key.format == Format::Decimal) {
        std::snprintf(text, sizeof text, "%d", static_cast<int>(value));
    } else {
        std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
    }
}

// The file's path: where the platform finds `fileName`, otherwise the name
// as given, relative to the current directory. False when the name is too
// long to name a file at all, so that nothing is read or written.
bool ResolvePath(const char* fileName, char (&path)[platform::kMaxPath])
{
    if (platform::FindFile(fileName, path)) {
        return true;
    }
    const std::size_t length = std::strlen(fileName);
    if (length >= sizeof path) {
        return false;
    }
    std::memcpy(path, fileName, length + 1);
    return true;
}

} // namespace

CanSettings LoadSettings(const char* fileName, const CanSettings& defaults)
{
    CanSettings settings = defaults;
    char path[platform::kMaxPath];
    if (!ResolvePath(fileName, path)) {
        return settings;
    }
    char defaultText[kValueSize];
    char value[kValueSize];
    for (const Key& key : kKeys) {
        std::int32_t& field = settings.*key.field;
        FormatValue(key, field, defaultText);
        platform::ReadProfileValue(kSection, key.name, defaultText, value, sizeof value, path);
        field = key.format == Format::Decimal ? ParseDecimal(value) : ParseHexPattern(value);
    }
    return settings;
}

void SaveSettings(const char* fileName, const CanSettings& settings)
{
    char path[platform::kMaxPath];
    if (!ResolvePath(fileName, path)) {
        return;
    }
    char value[kValueSize];
    for (const Key& key : kKeys) {
        FormatValue(key, settings.*key.field, value);
        platform::WriteProfileValue(kSection, key.name, value, path);
    }
}

} // namespace morvantis
